# Shared steps of the load scripts (sourced, not run): a SQLite install in a
# temporary HOME, its database seeded or copied, the server on a free loopback
# port, and one wrk run read into figures.

# qv_bench_need TOOL...: stops when a tool is not installed.
qv_bench_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$(basename "$0"): $tool is not installed" >&2; exit 1; }
  done
}

# qv_bench_home NAME: sets home, data and db (the install's database file);
# the server and the HOME are removed at exit.
qv_bench_home() {
  home=$(mktemp -d "/tmp/qv-$1-bench.XXXXXX")
  pid=
  trap '[ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; rm -rf "$home"' EXIT
  data="$home/Documents/Quorvella"
  mkdir -p "$home/.quorvella" "$data"
  printf 'database:\n  type: sqlite\n' > "$home/.quorvella/config.yaml"
  db="$data/quorvella.db"
}

# qv_bench_seed SEEDER: fills $db with the seeder, or copies QV_SEEDED_DB when
# given; QV_KEEP_DB keeps a copy of a freshly seeded database.
qv_bench_seed() {
  if [ -n "${QV_SEEDED_DB:-}" ] && [ -f "$QV_SEEDED_DB" ]; then
    echo "== using the seeded database $QV_SEEDED_DB"
    cp "$QV_SEEDED_DB" "$db"
  else
    echo "== seeding $db"
    HOME="$home" "$1" "$db"
    [ -n "${QV_KEEP_DB:-}" ] && cp "$db" "$QV_KEEP_DB"
  fi
  return 0
}

# qv_bench_serve SERVER FIRST_PORT: starts the server on the first free port
# from FIRST_PORT (sets port and pid) and waits until it answers.
qv_bench_serve() {
  port=$2
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  HOME="$home" "$1" --port "$port" >"$home/server.log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$home/server.log" >&2; exit 1; }
    sleep 0.1
  done
}

# qv_bench_wrk URL SECONDS CONNECTIONS: one keep-alive wrk run on the server;
# sets rps, avg, p50, p90, p99 and errors (non-2xx answers, socket errors).
qv_bench_wrk() {
  local threads out
  threads=$(( $3 < $(nproc) ? $3 : $(nproc) ))
  out=$(wrk -t "$threads" -c "$3" -d "$2s" --latency "http://127.0.0.1:$port$1")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  avg=$(awk '$1 == "Latency" {print $2; exit}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr -s ' ' | paste -sd ';' - || true)
}
