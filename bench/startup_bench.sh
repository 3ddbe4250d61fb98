#!/usr/bin/env bash
# Start-up time and memory of the desktop program on data folders of 10,000 and 100,000 items
# (and 1,000,000 with TEKAMO_BENCH_MILLION=1), under Xvfb with openbox, beside a bare WebKit
# window (bench/bare_window.cpp) that loads a page of the main page's size and answers one
# message, started the same way in the same run. Each start runs with TEKAMO_TRACE_STARTUP=1,
# which prints the milliseconds from process start to each milestone; the medians are printed
# beside their targets. Memory is the PSS of the app and every process below it (the WebKit
# processes), once idle.
# Usage: startup_bench.sh TEKAMO_BINARY [STARTS]
app=$(realpath "$1")
program=$app
starts=${2:-5}
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/../tests/gui/harness.sh"

readonly idle_seconds=3
readonly milestones=(main-window-mapped main-page-loaded first-command-answered)
sizes=(10000 100000)
if [[ "${TEKAMO_BENCH_MILLION:-}" == 1 ]]; then
    sizes+=(1000000)
fi
pages="$(dirname "$0")/../src"
page_bytes=$(cat "$pages"/index.html "$pages"/*.js "$pages"/style.css "$pages"/locales/*.js | wc -c)

# The real start-up creates the database; the items go straight into its table, in the mix of a
# notebook of copied fragments (about one in eight a key, account, wallet or card).
make_items() {
    local items=$1
    create_database
    sqlite3 "$APPDATA/Tekamo/data.db" "
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $items)
        INSERT INTO items(type, title, content, meta, secret, created_at, updated_at)
        SELECT kind, 'note ' || i,
               CASE kind
                   WHEN 'card' THEN '4111 1111 1111 ' || (1000 + i % 9000)
                   WHEN 'account' THEN 'user' || i || '@example.com ' || hex(randomblob(6))
                   ELSE 'copied text number ' || i || ': ' || hex(randomblob(16 + i % 160))
                        || CASE WHEN i % 10 = 0 THEN ' 数据' ELSE '' END
               END,
               '{}', kind IN ('api', 'account', 'wallet', 'card'),
               strftime('%Y-%m-%dT%H:%M:%S.000Z', 'now', '-' || i || ' minutes'),
               strftime('%Y-%m-%dT%H:%M:%S.000Z', 'now', '-' || i || ' minutes')
        FROM (SELECT i, CASE WHEN i % 100 < 58 THEN 'text' WHEN i % 100 < 78 THEN 'url'
                             WHEN i % 100 < 88 THEN 'prompt' WHEN i % 100 < 93 THEN 'api'
                             WHEN i % 100 < 97 THEN 'account' WHEN i % 100 < 99 THEN 'wallet'
                             ELSE 'card' END AS kind FROM n);"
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

# One start: waits for every milestone, lets the app idle, notes its memory and ends it. The
# figures go to files named after `label`.
measure_one_start() {
    local label=$1
    start_app
    local milestone
    for milestone in "${milestones[@]}"; do
        wait_until 120 "$milestone" app_logged "^startup: $milestone "
    done
    sleep "$idle_seconds"
    local pss
    pss=$(app_pss_kb)
    stop_app
    ((app_exit_code == 0)) || fail "the app ended with $app_exit_code"
    for milestone in "${milestones[@]}" start-up-done; do
        milestone_ms "$milestone" >>"$work/$label.$milestone.ms"
    done
    echo "$pss" >>"$work/$label.idle.kb"
}

# "figure  value unit  target  met/missed" in aligned columns; no limit, no target.
report() {
    local figure=$1 value=$2 unit=$3 limit=${4:-} verdict=""
    if [[ -n "$limit" ]]; then
        verdict=$(awk -v v="$value" -v l="$limit" 'BEGIN {print (v <= l) ? "met" : "missed"}')
        limit="<= $limit $unit"
    fi
    printf '  %-34s %8s %-3s %-14s %s\n' "$figure" "$value" "$unit" "$limit" "$verdict"
}

report_starts() {
    local label=$1 first_limit=${2:-} memory_limit=${3:-}
    report "main window mapped" "$(median <"$work/$label.main-window-mapped.ms")" ms 250
    if [[ -s "$work/$label.start-up-done.ms" ]]; then
        # On a thread of its own, beside the loop.
        report "start-up sequence done" "$(median <"$work/$label.start-up-done.ms")" ms
    fi
    report "main page loaded" "$(median <"$work/$label.main-page-loaded.ms")" ms
    report "first command answered" "$(median <"$work/$label.first-command-answered.ms")" ms \
        "$first_limit"
    report "idle memory (PSS with WebKit)" \
        "$(awk '{print $1 * 1024 / 1e6}' "$work/$label.idle.kb" | median)" MB "$memory_limit"
}

start_display
prepare_app_environment
export TEKAMO_TRACE_STARTUP=1
for items in "${sizes[@]}"; do
    export APPDATA="$work/appdata-$items"
    mkdir -p "$APPDATA"
    make_items "$items"
    # The first start after the machine has been idle reads the program and the engine from
    # disk; it is not counted.
    if [[ "$items" == "${sizes[0]}" ]]; then
        measure_one_start warm-up
    fi
    for ((run = 1; run <= starts; run++)); do
        measure_one_start "items-$items"
    done
done
bare="$(dirname "$program")/tekamo-bare-window"
eval "harness_$(declare -f start_app)"
if [[ -x "$bare" ]]; then
    start_app() {
        "$bare" "$page_bytes" </dev/null >"$work/app.out" 2>"$work/app.log" &
        app_pid=$!
        started_pids+=("$app_pid")
    }
    for ((run = 1; run <= starts; run++)); do
        measure_one_start bare
    done
fi

echo "startup of $program: median of $starts starts (from process start)"
printf '  %-34s %12s %-14s %s\n' figure median target ""
declare -A first_limits=([100000]=800 [1000000]=1000)
for items in "${sizes[@]}"; do
    echo " $items items:"
    memory_limit=""
    ((items == 10000)) && memory_limit=250
    report_starts "items-$items" "${first_limits[$items]:-}" "$memory_limit"
done
if [[ -x "$bare" ]]; then
    echo " a bare WebKit window loading a page of $page_bytes bytes (the floor):"
    report_starts bare
else
    echo " the bare WebKit window ($bare) is not built"
fi
start_app() {
    harness_start_app
}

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
