#!/usr/bin/env bash
# Gmail synchronisation at scale against the fake Google: quorvella-seed fills a
# database with 100,000 persons (one address each; the benchmark adds a second
# address to every other person, 150,000 in all), then quorvella-gmail-bench
# fills the fake's mailbox, serves the application in-process and prints the
# time of a full sync of 10,000 messages, /people latencies before and during it,
# and the time of an incremental sync of 100 new messages.
#   bench/gmail_sync.sh [build-dir] [sqlite|postgresql] [messages]
# QV_SEEDED_DB=<file> reuses a SQLite database seeded before (it is copied, not changed).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; backend=${2:-sqlite}; messages=${3:-10000}
root=$PWD
build=$(cd "$build" && pwd)
for tool in quorvella-seed quorvella-gmail-bench; do
  [ -x "$build/$tool" ] || { echo "gmail_sync.sh: build $tool in $build first" >&2; exit 1; }
done

home=$(mktemp -d /tmp/qv-gmail-bench.XXXXXX)
pgdir=
cleanup() {
  [ -n "$pgdir" ] && { scripts/pg-test-server stop "$pgdir" || true; rm -rf "$pgdir"; }
  rm -rf "$home"
}
trap cleanup EXIT
# An installed program (no first-run redirect) in a HOME of its own.
mkdir -p "$home/.quorvella"
printf 'database:\n  type: sqlite\n' > "$home/.quorvella/config.yaml"

if [ "$backend" = postgresql ]; then
  pgdir=$(mktemp -d /tmp/qv-pg.XXXXXX); chmod 755 "$pgdir"
  port=56432
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  target=$(scripts/pg-test-server start "$pgdir" "$port")
else
  target="$home/bench.db"
  if [ -n "${QV_SEEDED_DB:-}" ] && [ -f "$QV_SEEDED_DB" ]; then cp "$QV_SEEDED_DB" "$target"; fi
fi
if [ ! -f "$home/bench.db" ] || [ "$backend" = postgresql ]; then
  echo "== seeding ($backend)"
  HOME="$home" "$build/quorvella-seed" "$target"
fi
echo "== synchronising $messages messages"
(cd "$home" && HOME="$home" QUORVELLA_BASE_DIR="$root" "$build/quorvella-gmail-bench" --messages "$messages" "$target") \
  2>&1 | grep -v '^\[' | grep -v -e '^=\+$' -e 'Quorvella Starting' -e '^  ' -e 'Running in' || true
