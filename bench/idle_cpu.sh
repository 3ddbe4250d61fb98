#!/usr/bin/env bash
# The processor time the program spends while nobody uses it, under Xvfb with openbox and a
# stand-in tray host: the main window shown and untouched, hidden to the tray, and minimized;
# beside a bare WebKit window (bench/bare_window.cpp) shown and minimized, in the same run.
# Each figure is the share of one core that the process and every process below it (its WebKit
# web and network processes) used over the window of seconds, from the clock ticks in
# /proc/<pid>/stat, taken once the page has settled.
# Usage: idle_cpu.sh TEKAMO_BINARY
app=$(realpath "$1")
program=$app
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/../tests/gui/harness.sh"

readonly measure_seconds=10
# Longer than the start-up's own motion (the top edge's pulse, the rows sliding in).
readonly settle_seconds=8
readonly ticks_per_second=$(getconf CLK_TCK)
host="/usr/bin/python3 $(dirname "$0")/../tests/gui/status_notifier_host.py"

# Clock ticks (user and system) of the app and its descendants so far.
app_ticks() {
    local pid line fields total=0
    for pid in "$app_pid" $(descendants_of "$app_pid"); do
        read -r line 2>/dev/null <"/proc/$pid/stat" || continue
        read -ra fields <<<"${line##*) }"
        # utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
        total=$((total + fields[11] + fields[12]))
    done
    echo "$total"
}

# Percent of one core over the next measure_seconds.
busy_percent() {
    local before after
    before=$(app_ticks)
    sleep "$measure_seconds"
    after=$(app_ticks)
    awk -v t="$((after - before))" -v hz="$ticks_per_second" -v s="$measure_seconds" \
        'BEGIN {printf "%.2f", t * 100 / hz / s}'
}

report() {
    local figure=$1 value=$2 limit=${3:-} verdict=""
    if [[ -n "$limit" ]]; then
        verdict=$(awk -v v="$value" -v l="$limit" 'BEGIN {print (v <= l) ? "met" : "missed"}')
        limit="<= $limit %"
    fi
    printf '  %-34s %8s %%  %-10s %s\n' "$figure" "$value" "$limit" "$verdict"
}

window_state_is() {
    xprop -id "$1" WM_STATE 2>/dev/null | grep -q "window state: $2"
}

main_hidden() {
    ! xdotool search --onlyvisible --classname '^tekamo$' >/dev/null 2>&1 &&
        ! window_state_is "$main" Normal
}

start_display
prepare_app_environment
dbus-daemon --session --nofork --print-address=3 3>"$work/bus" >/dev/null 2>&1 &
started_pids+=($!)
wait_until 30 "the session bus" test -s "$work/bus"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")
export DBUS_SESSION_BUS_ADDRESS
$host serve "$work/items" >"$work/host.out" 2>"$work/host.log" &
started_pids+=($!)
wait_until 30 "the tray host" grep -q ready "$work/host.out"

export TEKAMO_TRACE_STARTUP=1
start_app
main=$(wait_for_main_window)
wait_until 60 "the first command" app_logged "^startup: first-command-answered "
wait_until 30 "the tray icon to register" test -s "$work/items"
sleep "$settle_seconds"
shown=$(busy_percent)
wait_until 30 "main to have the focus" active_window_is "$main"
xdotool key alt+F4
wait_until 30 "main to be hidden to the tray" main_hidden
sleep 2
hidden=$(busy_percent)
$host secondary "$work/items"
wait_until 30 "main to be shown again" window_state_is "$main" Normal
xdotool windowminimize "$main"
wait_until 30 "main to be minimized" window_state_is "$main" Iconic
sleep 2
minimized=$(busy_percent)
stop_app

bare="$(dirname "$program")/tekamo-bare-window"
if [[ -x "$bare" ]]; then
    "$bare" </dev/null >"$work/app.out" 2>"$work/app.log" &
    app_pid=$!
    started_pids+=("$app_pid")
    wait_until 60 "the bare window's answer" app_logged "^startup: first-command-answered "
    bare_window=$(xdotool search --sync --onlyvisible --name '^bare window$' | head -n 1)
    sleep "$settle_seconds"
    bare_shown=$(busy_percent)
    xdotool windowminimize "$bare_window"
    wait_until 30 "the bare window to be minimized" window_state_is "$bare_window" Iconic
    sleep 2
    bare_minimized=$(busy_percent)
    stop_app
fi

echo "idle processor time of $program over ${measure_seconds}s (share of one core)"
report "main shown, untouched" "$shown" 1
report "main hidden to the tray" "$hidden" 0
report "main minimized" "$minimized" 0
if [[ -x "$bare" ]]; then
    echo " a bare WebKit window (the floor):"
    report "shown, untouched" "$bare_shown"
    report "minimized" "$bare_minimized"
else
    echo " the bare WebKit window ($bare) is not built"
fi
