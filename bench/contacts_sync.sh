#!/usr/bin/env bash
# The Google Contacts sync at scale against the fake Google: quorvella-seed fills a
# database with 100,000 persons, then quorvella-contacts-bench fills the fake's
# contacts (25,000 by default), serves the application in-process and prints the
# time of one sync run and /people latencies during it.
#   bench/contacts_sync.sh [build-dir] [sqlite|postgresql] [contacts]
# QV_SEEDED_DB=<file> reuses a SQLite database seeded before (it is copied, not changed).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; backend=${2:-sqlite}; contacts=${3:-25000}
root=$PWD
build=$(cd "$build" && pwd)
for tool in quorvella-seed quorvella-contacts-bench; do
  [ -x "$build/$tool" ] || { echo "contacts_sync.sh: build $tool in $build first" >&2; exit 1; }
done

home=$(mktemp -d /tmp/qv-contacts-bench.XXXXXX)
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
echo "== synchronising $contacts contacts"
(cd "$home" && HOME="$home" QUORVELLA_BASE_DIR="$root" "$build/quorvella-contacts-bench" --contacts "$contacts" "$target") \
  2>&1 | grep -v '^\[' | grep -v -e '^=\+$' -e 'Quorvella Starting' -e '^  ' -e 'Running in' || true
