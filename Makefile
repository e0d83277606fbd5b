# The two commands of the README:
#   make run   builds Quorvella and serves it on 127.0.0.1 (SQLite in the default data directory)
#   make test  builds everything and runs every test, on SQLite and on a throwaway PostgreSQL
BUILD ?= build
TYPE ?= RelWithDebInfo
PORT ?=

.PHONY: run test build deps sanitize bench clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) >/dev/null
	@ninja -C $(BUILD)

run: build
	$(BUILD)/quorvella-server $(if $(PORT),--port $(PORT))

test: build
	@scripts/run-tests $(BUILD)

sanitize:
	@$(MAKE) test BUILD=build-sanitize TYPE=Sanitize

bench: build
	@bench/load.sh $(BUILD)

clean:
	rm -rf $(BUILD)
