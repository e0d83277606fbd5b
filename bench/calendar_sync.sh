#!/usr/bin/env bash
# The calendar at scale against the fake Google: quorvella-calendar-bench adds
# persons, fills the fake's calendar with meetings of the last 30 days, serves
# the application in-process and prints the times of the 30-day sync (twice),
# the automatic interactions and the median answers of the calendar views.
#   bench/calendar_sync.sh [build-dir] [sqlite|postgresql] [events] [persons]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; backend=${2:-sqlite}; events=${3:-10000}; persons=${4:-5000}
root=$PWD
build=$(cd "$build" && pwd)
[ -x "$build/quorvella-calendar-bench" ] || { echo "calendar_sync.sh: build quorvella-calendar-bench in $build first" >&2; exit 1; }

home=$(mktemp -d /tmp/qv-calendar-bench.XXXXXX)
pgdir=
cleanup() {
  [ -n "$pgdir" ] && { scripts/pg-test-server stop "$pgdir" || true; rm -rf "$pgdir"; }
  rm -rf "$home"
}
trap cleanup EXIT
mkdir -p "$home/.quorvella"
printf 'database:\n  type: sqlite\n' > "$home/.quorvella/config.yaml"

if [ "$backend" = postgresql ]; then
  pgdir=$(mktemp -d /tmp/qv-pg.XXXXXX); chmod 755 "$pgdir"
  port=56532
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  target=$(scripts/pg-test-server start "$pgdir" "$port")
else
  target="$home/bench.db"
fi
(cd "$home" && HOME="$home" QUORVELLA_BASE_DIR="$root" "$build/quorvella-calendar-bench" --events "$events" --persons "$persons" "$target") \
  2>&1 | grep -v '^\[' | grep -v -e '^=\+$' -e 'Quorvella Starting' -e '^  ' -e 'Running in' || true
