#!/usr/bin/env bash
# Start-up time and memory of the desktop program on a data folder with 10,000 items, under
# Xvfb with openbox. Each start runs with TEKAMO_TRACE_STARTUP=1, which prints the milliseconds
# from process start to each milestone; the medians are printed beside their targets. Memory
# is the PSS of the app and every process below it (the WebKit processes), once idle.
# Usage: startup_bench.sh TEKAMO_BINARY [STARTS]
app=$(realpath "$1")
starts=${2:-5}
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/../tests/gui/harness.sh"

readonly items=10000
readonly idle_seconds=3
readonly milestones=(main-window-mapped main-page-loaded first-command-answered)

# The real start-up creates the database; the items go straight into its table.
make_items() {
    create_database
    sqlite3 "$APPDATA/Tekamo/data.db" "
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $items)
        INSERT INTO items(type, title, content, created_at, updated_at)
        SELECT 'text', 'note ' || i,
               'copied text number ' || i || ': ' || hex(randomblob(24)),
               strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || i || ' minutes'),
               strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || i || ' minutes')
        FROM n;"
    local count
    count=$(sqlite3 "$APPDATA/Tekamo/data.db" "SELECT count(*) FROM items")
    ((count == items)) || fail "the database has $count items"
}

# Kilobytes of PSS of the app and its descendants.
app_pss_kb() {
    local pid total=0 kb
    for pid in "$app_pid" $(descendants_of "$app_pid"); do
        kb=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
        total=$((total + ${kb:-0}))
    done
    echo "$total"
}

milestone_ms() {
    sed -n "s/^startup: $1 \\([0-9.]*\\) ms$/\\1/p" "$work/app.log"
}

median() {
    sort -n | awk '{v[NR] = $1} END {
        if (NR == 0) { print "n/a"; exit }
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.1f", m
    }'
}

# One start: waits for every milestone, lets the app idle, notes its memory and ends it.
measure_one_start() {
    start_app
    local milestone
    for milestone in "${milestones[@]}"; do
        wait_until 60 "$milestone" app_logged "^startup: $milestone "
    done
    sleep "$idle_seconds"
    local pss
    pss=$(app_pss_kb)
    stop_app
    ((app_exit_code == 0)) || fail "the app ended with $app_exit_code"
    for milestone in "${milestones[@]}"; do
        milestone_ms "$milestone" >>"$work/$milestone.ms"
    done
    echo "$pss" >>"$work/idle.kb"
}

# "figure  value unit  target  met/missed" in aligned columns; no limit, no target.
report() {
    local figure=$1 value=$2 unit=$3 limit=${4:-} verdict=""
    if [[ -n "$limit" ]]; then
        verdict=$(awk -v v="$value" -v l="$limit" 'BEGIN {print (v <= l) ? "met" : "missed"}')
        limit="<= $limit $unit"
    fi
    printf '  %-32s %8s %-3s %-14s %s\n' "$figure" "$value" "$unit" "$limit" "$verdict"
}

start_display
prepare_app_environment
make_items
export TEKAMO_TRACE_STARTUP=1
for ((run = 1; run <= starts; run++)); do
    measure_one_start
done

echo "startup of $app: $items items, median of $starts starts (from process start)"
printf '  %-32s %12s %-14s %s\n' figure median target ""
report "main window mapped" "$(median <"$work/main-window-mapped.ms")" ms 250
report "main page loaded" "$(median <"$work/main-page-loaded.ms")" ms
report "first command answered" "$(median <"$work/first-command-answered.ms")" ms 1000
echo "memory: PSS of the app and its WebKit processes, ${idle_seconds}s after start-up, median"
report "idle, main shown, quick hidden" "$(awk '{print $1 * 1024 / 1e6}' "$work/idle.kb" | median)" \
    MB 250

# Sticky windows: the same program, driven by SIGUSR1 to open one note at a time as the main
# page's command would; memory is read after each one has settled.
sticky_app="$(dirname "$app")/tekamo-sticky-bench"
if [[ -x "$sticky_app" ]]; then
    app="$sticky_app"
    start_app
    wait_until 60 "the sticky bench to start" app_logged "^bench: ready"
    sleep "$idle_seconds"
    previous=$(app_pss_kb)
    for sticky in 1 2 3; do
        kill -USR1 "$app_pid"
        wait_until 30 "sticky window $sticky" app_logged "^bench: sticky-opened $sticky ok"
        sleep "$idle_seconds"
        now=$(app_pss_kb)
        report "sticky window $sticky, added" "$(awk -v a="$now" -v b="$previous" \
            'BEGIN {printf "%.1f", (a - b) * 1024 / 1e6}')" MB 40
        previous=$now
    done
    stop_app
else
    echo "  sticky: $sticky_app is not built"
fi
