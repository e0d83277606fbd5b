#!/usr/bin/env bash
# Fuzz run by hand: starts quorvella-server on a free loopback port over a
# seeded SQLite install in a temporary HOME, sends a few thousand mutated
# requests over every route (the server's own route list) with quorvella-fuzz,
# and reports 5xx answers, requests left without an answer or hanging past
# the read timeout, whether the server survived, and its resident memory.
#   bench/fuzz.sh [build-dir] [requests] [seed]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; requests=${2:-3000}; seed=${3:-1}
for tool in "$build/quorvella-server" "$build/quorvella-seed" "$build/quorvella-fuzz"; do
  [ -x "$tool" ] || { echo "fuzz.sh: build $(basename "$tool") in $build first" >&2; exit 1; }
done

home=$(mktemp -d /tmp/qv-fuzz.XXXXXX)
pid=
trap '[ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; [ -n "${QV_FUZZ_KEEP:-}" ] && cp "$home/server.log" "$QV_FUZZ_KEEP"; rm -rf "$home"' EXIT
data="$home/Documents/Quorvella"
mkdir -p "$home/.quorvella" "$data"
printf 'database:\n  type: sqlite\nbackup:\n  enabled: false\napp:\n  check_for_updates: false\n' > "$home/.quorvella/config.yaml"
HOME="$home" "$build/quorvella-seed" --persons 2000 "$data/quorvella.db" >/dev/null
HOME="$home" "$build/quorvella-server" --routes > "$home/routes.txt"

port=18600
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
# Outside services point at a closed local port, so nothing leaves the machine.
HOME="$home" QUORVELLA_RELEASE_API=http://127.0.0.1:9 QUORVELLA_RELEASE_URL=http://127.0.0.1:9/release.json \
  "$build/quorvella-server" --port "$port" >"$home/server.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
echo "== $(wc -l < "$home/routes.txt") routes, $requests requests, seed $seed, server pid $pid"
status=0
"$build/quorvella-fuzz" --port "$port" --routes "$home/routes.txt" --requests "$requests" --seed "$seed" --pid "$pid" ${QV_FUZZ_ARGS:-} || status=$?
if grep -qiE "terminate|segmentation|abort" "$home/server.log"; then
  echo "server log:"; grep -iE "terminate|segmentation|abort" "$home/server.log" | head
  status=1
fi
exit $status
