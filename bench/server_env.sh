# Shared by the load scripts (sourced, not run): a seeded install in a
# temporary HOME (SQLite, or a throwaway PostgreSQL server), the server on a
# free loopback port, and one wrk row per URL.
#
#   qv_seeded_install NAME BUILD [SEEDER] [BACKEND]
#                                  sets home, data and db (the SQLite file, or
#                                  the PostgreSQL conninfo): seeds it with
#                                  SEEDER (default quorvella-seed, 100,000
#                                  persons); BACKEND sqlite (default) or
#                                  postgresql. SQLite: copies QV_SEEDED_DB when
#                                  given, keeps a copy at QV_KEEP_DB.
#                                  PostgreSQL: vacuumed after seeding, as
#                                  autovacuum would do after a bulk of inserts.
#                                  Stops the servers and removes home on exit
#   qv_sql SQL                     runs SQL on the install's database, prints
#                                  the rows (one value per line)
#   qv_start_server BUILD PORT     starts quorvella-server (without scheduled
#                                  backups) on the first free port from PORT;
#                                  sets port and pid
#   qv_wrk_row LABEL URL           wrk on URL (conns, threads and secs set by
#                                  the caller); one row: req/s, avg, p50, p90,
#                                  p99 and any errors, or the HTTP status

qv_need() {
  local name=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is not installed" >&2; exit 1; }
  done
}

# A port nobody listens on nor has just left (PostgreSQL cannot bind one in TIME-WAIT).
qv_free_port() {
  local p=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || ss -tan 2>/dev/null | grep -q ":$p "; do p=$((p + 1)); done
  echo "$p"
}

qv_cleanup() {
  [ -n "${pid:-}" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  [ -n "${pgdir:-}" ] && { scripts/pg-test-server stop "$pgdir" || true; rm -rf "$pgdir" "$pgdir.initdb.log"; }
  rm -rf "$home"
}

qv_seeded_install() {
  local name=$1 build=$2 seeder=${3:-quorvella-seed}
  backend=${4:-sqlite}
  qv_need "$name" wrk curl
  [ "$backend" = sqlite ] && qv_need "$name" sqlite3
  [ -x "$build/quorvella-server" ] && [ -x "$build/$seeder" ] || {
    echo "$name: build quorvella-server and $seeder in $build first" >&2; exit 1; }
  # The sqlite3 shell gets the schema's text functions and collation (its
  # triggers and name indexes use them).
  if [ -f "$build/libqv_sqlite_unicode.so" ]; then
    qv_sqlite_ext="$(cd "$build" && pwd)/libqv_sqlite_unicode.so"
    sqlite3() { command sqlite3 -cmd ".load $qv_sqlite_ext" "$@"; }
  fi
  home=$(mktemp -d "/tmp/qv-${name%.sh}.XXXXXX")
  pid=; pgdir=; qv_server_env=()
  trap qv_cleanup EXIT
  data="$home/Documents/Quorvella"
  mkdir -p "$home/.quorvella" "$data"
  printf 'database:\n  type: sqlite\n' > "$home/.quorvella/config.yaml"
  if [ "$backend" = postgresql ]; then
    pgdir=$(mktemp -d /tmp/qv-pg.XXXXXX); chmod 755 "$pgdir"
    local pgport
    pgport=$(qv_free_port $((24000 + RANDOM % 2000)))
    db=$(scripts/pg-test-server start "$pgdir" "$pgport")
    psql=$(command -v psql || ls /usr/lib/postgresql/*/bin/psql | sort -V | tail -1)
    qv_server_env=(DATABASE_TYPE=postgresql DB_HOST=127.0.0.1 DB_PORT="$pgport" DB_NAME=postgres DB_USER=postgres)
    echo "== seeding PostgreSQL on port $pgport"
    HOME="$home" "$build/$seeder" "$db"
    "$psql" "$db" -qc 'VACUUM ANALYZE'
    return 0
  fi
  db="$data/quorvella.db"
  if [ -n "${QV_SEEDED_DB:-}" ] && [ -f "$QV_SEEDED_DB" ]; then
    echo "== using the seeded database $QV_SEEDED_DB"
    cp "$QV_SEEDED_DB" "$db"
  else
    echo "== seeding $db"
    HOME="$home" "$build/$seeder" "$db"
    [ -n "${QV_KEEP_DB:-}" ] && cp "$db" "$QV_KEEP_DB"
  fi
  return 0
}

qv_sql() {
  if [ "${backend:-sqlite}" = postgresql ]; then
    "$psql" "$db" -AtXc "$1"
  else
    sqlite3 "$db" "$1"
  fi
}

qv_start_server() {
  local build=$1
  port=$2
  port=$(qv_free_port "$port")
  # No scheduled backup: zipping the whole database at start would run beside the measurements.
  env "${qv_server_env[@]}" BACKUP_ENABLED=false HOME="$home" "$build/quorvella-server" --port "$port" \
    >"$home/server.log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$home/server.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "quorvella-server did not answer /health" >&2
  exit 1
}

qv_wrk_row() {
  local label=$1 u=$2 code out rps avg p50 p90 p99 errors
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$u")
  if [ "$code" != 200 ]; then
    echo "!! GET $u answered $code" >&2
    printf '%-50s %10s\n' "$label" "HTTP $code"
    return
  fi
  out=$(wrk -t "$threads" -c "$conns" -d "${secs}s" --latency "http://127.0.0.1:$port$u")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  avg=$(awk '$1 == "Latency" {print $2; exit}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr -s ' ' | paste -sd ';' - || true)
  printf '%-50s %10s %9s %9s %9s %9s %s\n' "$label" "$rps" "$avg" "$p50" "$p90" "$p99" "$errors"
}

# qv_inprocess_bench NAME BUILD TOOL BACKEND [TOOL ARGS…]: runs a benchmark
# program that serves the application in-process against the fake Google, in a
# temporary HOME, on a fresh SQLite file or a throwaway PostgreSQL server, and
# prints its figures without the start-up banner.
qv_inprocess_bench() {
  local name=$1 build tool=$3 backend=$4 root=$PWD target
  build=$(cd "$2" && pwd)
  shift 4
  [ -x "$build/$tool" ] || { echo "$name: build $tool in $build first" >&2; exit 1; }
  home=$(mktemp -d "/tmp/qv-${name%.sh}.XXXXXX")
  pid=; pgdir=
  trap qv_cleanup EXIT
  mkdir -p "$home/.quorvella"
  printf 'database:\n  type: sqlite\n' > "$home/.quorvella/config.yaml"
  if [ "$backend" = postgresql ]; then
    pgdir=$(mktemp -d /tmp/qv-pg.XXXXXX); chmod 755 "$pgdir"
    target=$(scripts/pg-test-server start "$pgdir" "$(qv_free_port 56532)")
  else
    target="$home/bench.db"
  fi
  (cd "$home" && HOME="$home" QUORVELLA_BASE_DIR="$root" "$build/$tool" "$@" "$target") \
    2>&1 | grep -v '^\[' | grep -v -e '^=\+$' -e 'Quorvella Starting' -e '^  ' -e 'Running in' || true
}
