#!/usr/bin/env bash
# Load test of the organization pages on a large base. Seeds a SQLite install
# in a temporary HOME with quorvella-seed (100,000 persons) and
# quorvella-seed-orgs (50,000 organizations with categories, types, tags,
# offices, affiliations and one employer of 200 persons with 2,000
# interactions), starts quorvella-server on a free loopback port and runs wrk
# (keep-alive) on each URL; prints requests per second and latency per URL.
#   bench/organizations_load.sh [build-dir] [seconds] [connections]
# QV_SEEDED_DB=<file> reuses a database seeded before (it is copied, not changed);
# QV_KEEP_DB=<file> keeps a copy of the freshly seeded database there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; secs=${2:-5}; conns=${3:-8}
for tool in wrk sqlite3 curl; do
  command -v "$tool" >/dev/null || { echo "organizations_load.sh: $tool is not installed" >&2; exit 1; }
done
for bin in quorvella-server quorvella-seed quorvella-seed-orgs; do
  [ -x "$build/$bin" ] || { echo "organizations_load.sh: build $bin in $build first" >&2; exit 1; }
done

home=$(mktemp -d /tmp/qv-orgs-bench.XXXXXX)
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
  HOME="$home" "$build/quorvella-seed" "$db"
  HOME="$home" "$build/quorvella-seed-orgs" "$db"
  [ -n "${QV_KEEP_DB:-}" ] && cp "$db" "$QV_KEEP_DB"
fi

# Two well-used organization tags and the large employer.
read -r t1 t2 < <(sqlite3 "$db" "SELECT group_concat(tag_id, ' ') FROM (SELECT tag_id FROM organization_tags \
  GROUP BY tag_id ORDER BY COUNT(*) DESC, tag_id LIMIT 2)")
org=$(sqlite3 "$db" "SELECT organization_id FROM person_employment GROUP BY organization_id \
  ORDER BY COUNT(*) DESC LIMIT 1")
[ -n "$t1" ] && [ -n "$t2" ] && [ -n "$org" ] || { echo "organizations_load.sh: the seeded data is incomplete" >&2; exit 1; }
sqlite3 "$db" "SELECT 'organizations: ' || (SELECT COUNT(*) FROM organizations) || ', employed at {id}: ' || \
  (SELECT COUNT(*) FROM person_employment WHERE organization_id = '$org') || ', their interactions: ' || \
  (SELECT COUNT(*) FROM interactions WHERE person_id IN (SELECT person_id FROM person_employment \
   WHERE organization_id = '$org'))"

port=18700
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
HOME="$home" "$build/quorvella-server" --port "$port" >"$home/server.log" 2>&1 &
pid=$!
for _ in $(seq 300); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || { cat "$home/server.log" >&2; exit 1; }
  sleep 0.1
done

urls=(
  "/organizations?page=2&sort_by=name"
  "/organizations?q=tech"
  "/organizations/table?tag_ids=$t1,$t2&tag_logic=and"
  "/organizations/$org"
  "/api/organizations/$org/interactions"
)
threads=$(( conns < $(nproc) ? conns : $(nproc) ))
echo "== T1=$t1 T2=$t2 organization=$org"
results=()
for u in "${urls[@]}"; do
  label=${u//$t1/T1}; label=${label//$t2/T2}; label=${label//$org/{id\}}
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$u")
  if [ "$code" != 200 ]; then
    echo "!! GET $u answered $code" >&2
    results+=("$(printf '%-56s %10s' "$label" "HTTP $code")")
    continue
  fi
  out=$(wrk -t "$threads" -c "$conns" -d "${secs}s" --latency "http://127.0.0.1:$port$u")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  avg=$(awk '$1 == "Latency" {print $2; exit}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr -s ' ' | paste -sd ';' - || true)
  results+=("$(printf '%-56s %10s %9s %9s %9s %9s %s' "$label" "$rps" "$avg" "$p50" "$p90" "$p99" "$errors")")
done

echo
echo "== wrk: $conns connections, $threads threads, ${secs}s per URL, keep-alive; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-56s %10s %9s %9s %9s %9s\n' URL req/s avg p50 p90 p99
printf '%s\n' "${results[@]}"
