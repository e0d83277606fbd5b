#!/usr/bin/env bash
# The calendar at scale against the fake Google: quorvella-calendar-bench adds
# persons, fills the fake's calendar with meetings of the last 30 days, serves
# the application in-process and prints the times of the 30-day sync (twice),
# the automatic interactions and the median answers of the calendar views.
#   bench/calendar_sync.sh [build-dir] [sqlite|postgresql] [events] [persons]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; backend=${2:-sqlite}; events=${3:-10000}; persons=${4:-5000}
source bench/server_env.sh
qv_inprocess_bench "$(basename "$0")" "$build" quorvella-calendar-bench "$backend" --events "$events" --persons "$persons"
