#!/usr/bin/env bash
# Load test of the organization pages on a large base. Seeds an install in a
# temporary HOME with quorvella-seed (100,000 persons) and quorvella-seed-orgs
# (50,000 organizations with categories, types, tags, offices, affiliations
# and one employer of 200 persons with 2,000 interactions), starts
# quorvella-server on a free loopback port and runs wrk (keep-alive) on each
# URL; prints requests per second and latency per URL.
#   bench/organizations_load.sh [build-dir] [seconds] [connections]
# QV_BACKEND=postgresql runs it on a throwaway PostgreSQL server (vacuumed
# after seeding, as autovacuum would do after a bulk of inserts); the default
# is a SQLite file.
# QV_SEEDED_DB=<file> reuses a SQLite database seeded before (it is copied, not changed);
# QV_KEEP_DB=<file> keeps a copy of the freshly seeded SQLite database there.
# QV_PG_DIR=<dir> keeps the PostgreSQL data folder there (seeded once, reused by later runs).
# QV_SERVER=<program> measures another build of quorvella-server (an earlier one, say).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; secs=${2:-5}; conns=${3:-8}
backend=${QV_BACKEND:-sqlite}
server=${QV_SERVER:-$build/quorvella-server}
for tool in wrk sqlite3 curl; do
  command -v "$tool" >/dev/null || { echo "organizations_load.sh: $tool is not installed" >&2; exit 1; }
done
for bin in quorvella-server quorvella-seed quorvella-seed-orgs; do
  [ -x "$build/$bin" ] || { echo "organizations_load.sh: build $bin in $build first" >&2; exit 1; }
done

# A port nobody listens on nor has just left (PostgreSQL cannot bind one in TIME-WAIT).
free_port() {
  local p=$(( $1 + RANDOM % 2000 ))
  while (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || ss -tan 2>/dev/null | grep -q ":$p "; do p=$((p + 1)); done
  echo "$p"
}

home=$(mktemp -d /tmp/qv-orgs-bench.XXXXXX)
pid=; pgdir=; keep_pg=
cleanup() {
  [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  [ -n "$pgdir" ] && { scripts/pg-test-server stop "$pgdir" || true; rm -rf "$pgdir"; }
  [ -n "$keep_pg" ] && { scripts/pg-test-server stop "$keep_pg" || true; }
  rm -rf "$home"
}
trap cleanup EXIT
data="$home/Documents/Quorvella"
mkdir -p "$home/.quorvella" "$data"
env_vars=(HOME="$home" BACKUP_ENABLED=false)
if [ "$backend" = postgresql ]; then
  psql=$(command -v psql || ls /usr/lib/postgresql/*/bin/psql | sort -V | tail -1)
  if [ -n "${QV_PG_DIR:-}" ]; then
    keep_pg=$QV_PG_DIR; pg_run=$keep_pg
    [ -d "$keep_pg" ] || { mkdir -p "$keep_pg"; chmod 755 "$keep_pg"; }
  else
    pgdir=$(mktemp -d /tmp/qv-pg.XXXXXX); chmod 755 "$pgdir"; pg_run=$pgdir
  fi
  target=$(scripts/pg-test-server start "$pg_run" "$(free_port 24000)")
  # A buffer cache as a PostgreSQL installation would size it (the test server's default is 128 MB).
  "$psql" "$target" -qc "ALTER SYSTEM SET shared_buffers = '1GB'"
  scripts/pg-test-server stop "$pg_run"
  pgport=$(free_port 24000)
  target=$(scripts/pg-test-server start "$pg_run" "$pgport")
  printf 'app:\n  check_for_updates: false\n' > "$home/.quorvella/config.yaml"
  env_vars+=(DATABASE_TYPE=postgresql DB_HOST=127.0.0.1 DB_PORT="$pgport" DB_NAME=postgres DB_USER=postgres)
  if [ -n "$keep_pg" ] && [ -f "$keep_pg/.seeded" ]; then
    echo "== using the seeded PostgreSQL data in $keep_pg"
  else
    echo "== seeding PostgreSQL"
    env "${env_vars[@]}" "$build/quorvella-seed" "$target"
    env "${env_vars[@]}" "$build/quorvella-seed-orgs" "$target"
    "$psql" "$target" -qc 'VACUUM ANALYZE'
    [ -n "$keep_pg" ] && touch "$keep_pg/.seeded"
  fi
  sql() { "$psql" "$target" -Atqc "$1"; }
  agg="string_agg(tag_id::text, ' ')"
else
  printf 'database:\n  type: sqlite\napp:\n  check_for_updates: false\n' > "$home/.quorvella/config.yaml"
  db="$data/quorvella.db"
  if [ -n "${QV_SEEDED_DB:-}" ] && [ -f "$QV_SEEDED_DB" ]; then
    echo "== using the seeded database $QV_SEEDED_DB"
    cp "$QV_SEEDED_DB" "$db"
  else
    echo "== seeding $db"
    env "${env_vars[@]}" "$build/quorvella-seed" "$db"
    env "${env_vars[@]}" "$build/quorvella-seed-orgs" "$db"
    [ -n "${QV_KEEP_DB:-}" ] && cp "$db" "$QV_KEEP_DB"
  fi
  sql() { sqlite3 "$db" "$1"; }
  agg="group_concat(tag_id, ' ')"
fi

# Two well-used organization tags and the large employer.
read -r t1 t2 < <(sql "SELECT $agg FROM (SELECT tag_id FROM organization_tags \
  GROUP BY tag_id ORDER BY COUNT(*) DESC, tag_id LIMIT 2) top")
org=$(sql "SELECT organization_id FROM person_employment GROUP BY organization_id \
  ORDER BY COUNT(*) DESC LIMIT 1")
[ -n "$t1" ] && [ -n "$t2" ] && [ -n "$org" ] || { echo "organizations_load.sh: the seeded data is incomplete" >&2; exit 1; }
sql "SELECT 'organizations: ' || (SELECT COUNT(*) FROM organizations) || ', employed at {id}: ' || \
  (SELECT COUNT(*) FROM person_employment WHERE organization_id = '$org') || ', their interactions: ' || \
  (SELECT COUNT(*) FROM interactions WHERE person_id IN (SELECT person_id FROM person_employment \
   WHERE organization_id = '$org'))"

port=$(free_port 18700)
env "${env_vars[@]}" "$server" --port "$port" >"$home/server.log" 2>&1 &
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
echo "== $backend, wrk: $conns connections, $threads threads, ${secs}s per URL, keep-alive; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-56s %10s %9s %9s %9s %9s\n' URL req/s avg p50 p90 p99
printf '%s\n' "${results[@]}"
