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
build=${1:-build}; secs=${2:-5}; conns=${3:-8}
for tool in wrk sqlite3 curl; do
  command -v "$tool" >/dev/null || { echo "tasks_load.sh: $tool is not installed" >&2; exit 1; }
done
[ -x "$build/quorvella-server" ] && [ -x "$build/quorvella-seed-tasks" ] || {
  echo "tasks_load.sh: build quorvella-server and quorvella-seed-tasks in $build first" >&2; exit 1; }

home=$(mktemp -d /tmp/qv-tasks-bench.XXXXXX)
pid=
trap '[ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; rm -rf "$home"' EXIT
data="$home/Documents/Quorvella"
mkdir -p "$home/.quorvella" "$data"
printf 'database:\n  type: sqlite\n' > "$home/.quorvella/config.yaml"
db="$data/quorvella.db"

if [ -n "${QV_SEEDED_DB:-}" ] && [ -f "$QV_SEEDED_DB" ]; then
  echo "== using the seeded database $QV_SEEDED_DB"
  cp "$QV_SEEDED_DB" "$db"
else
  echo "== seeding $db"
  HOME="$home" "$build/quorvella-seed-tasks" "$db"
  [ -n "${QV_KEEP_DB:-}" ] && cp "$db" "$QV_KEEP_DB"
fi

port=18700
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
HOME="$home" "$build/quorvella-server" --port "$port" >"$home/server.log" 2>&1 &
pid=$!
for _ in $(seq 300); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || { cat "$home/server.log" >&2; exit 1; }
  sleep 0.1
done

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
threads=$(( conns < $(nproc) ? conns : $(nproc) ))
results=()
for u in "${urls[@]}"; do
  label=${u//$list/L1}
  read -r code size < <(curl -s -o /dev/null -w '%{http_code} %{size_download}\n' "http://127.0.0.1:$port$u")
  if [ "$code" != 200 ]; then
    echo "!! GET $u answered $code" >&2
    results+=("$(printf '%-44s %10s' "$label" "HTTP $code")")
    continue
  fi
  out=$(wrk -t "$threads" -c "$conns" -d "${secs}s" --latency "http://127.0.0.1:$port$u")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr -s ' ' | paste -sd ';' - || true)
  results+=("$(printf '%-44s %10s %9s %9s %9s %11s %s' "$label" "$rps" "$p50" "$p90" "$p99" "$size" "$errors")")
done

echo
echo "== wrk: $conns connections, $threads threads, ${secs}s per URL, keep-alive"
printf '%-44s %10s %9s %9s %9s %11s\n' URL req/s p50 p90 p99 bytes
printf '%s\n' "${results[@]}"
