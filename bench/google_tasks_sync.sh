#!/usr/bin/env bash
# Google Tasks at scale against the fake Google: quorvella-tasks-bench fills
# the fake with task lists, serves the application in-process and prints the
# times of the first pull, an unchanged pull, a pull after a tenth of the tasks
# were completed, and the median answer of the task page's Google Tasks panel.
#   bench/google_tasks_sync.sh [build-dir] [sqlite|postgresql] [lists] [tasks per list]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; backend=${2:-sqlite}; lists=${3:-20}; tasks=${4:-500}
source bench/server_env.sh
qv_inprocess_bench "$(basename "$0")" "$build" quorvella-tasks-bench "$backend" --lists "$lists" --tasks "$tasks"
