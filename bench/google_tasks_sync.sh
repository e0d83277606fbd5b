#!/usr/bin/env bash
# Google Tasks at scale against the fake Google: quorvella-tasks-bench fills
# the fake with task lists, serves the application in-process and prints the
# times of the first pull, an unchanged pull, a pull after a tenth of the tasks
# were completed, and the median answer of the task page's Google Tasks panel.
#   bench/google_tasks_sync.sh [build-dir] [sqlite|postgresql] [lists] [tasks per list]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; backend=${2:-sqlite}; lists=${3:-20}; tasks=${4:-500}
root=$PWD
build=$(cd "$build" && pwd)
[ -x "$build/quorvella-tasks-bench" ] || { echo "google_tasks_sync.sh: build quorvella-tasks-bench in $build first" >&2; exit 1; }

home=$(mktemp -d /tmp/qv-tasks-bench.XXXXXX)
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
(cd "$home" && HOME="$home" QUORVELLA_BASE_DIR="$root" "$build/quorvella-tasks-bench" --lists "$lists" --tasks "$tasks" "$target") \
  2>&1 | grep -v '^\[' | grep -v -e '^=\+$' -e 'Quorvella Starting' -e '^  ' -e 'Running in' || true
