#!/usr/bin/env bash
# Load test of the task API on a large task base. Seeds a SQLite install in a
# temporary HOME with quorvella-seed-tasks (100,000 tasks in 10 lists),
# starts quorvella-server on a free loopback port and runs wrk (keep-alive) on
# each route; prints requests per second, latency and the answer's size per URL.
#   bench/tasks_load.sh [build-dir] [seconds] [connections]
# QV_SEEDED_DB=<file> reuses a database seeded before (it is copied, not changed);
# QV_KEEP_DB=<file> keeps a copy of the freshly seeded database there.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh
build=${1:-build}; secs=${2:-5}; conns=${3:-8}
qv_bench_need wrk sqlite3 curl
[ -x "$build/quorvella-server" ] && [ -x "$build/quorvella-seed-tasks" ] || {
  echo "tasks_load.sh: build quorvella-server and quorvella-seed-tasks in $build first" >&2; exit 1; }

qv_bench_home tasks
qv_bench_seed "$build/quorvella-seed-tasks"
qv_bench_serve "$build/quorvella-server" 18700

list=$(sqlite3 "$db" "SELECT id FROM task_lists ORDER BY sort_order LIMIT 1")
urls=(
  "/api/v2/tasks"
  "/api/v2/tasks/overdue"
  "/api/v2/tasks/search?q=report"
  "/api/v2/tasks/dashboard/summary"
  "/api/v2/tasks/html"
  "/api/v2/tasks?list_id=$list&limit=50"
  "/api/v2/tasks/html?filter=overdue"
)
results=()
for u in "${urls[@]}"; do
  label=${u//$list/L1}
  read -r code size < <(curl -s -o /dev/null -w '%{http_code} %{size_download}\n' "http://127.0.0.1:$port$u")
  if [ "$code" != 200 ]; then
    echo "!! GET $u answered $code" >&2
    results+=("$(printf '%-44s %10s' "$label" "HTTP $code")")
    continue
  fi
  qv_bench_wrk "$u" "$secs" "$conns"
  results+=("$(printf '%-44s %10s %9s %9s %9s %11s %s' "$label" "$rps" "$p50" "$p90" "$p99" "$size" "$errors")")
done

echo
echo "== wrk: $conns connections, ${secs}s per URL, keep-alive"
printf '%-44s %10s %9s %9s %9s %11s\n' URL req/s p50 p90 p99 bytes
printf '%s\n' "${results[@]}"
