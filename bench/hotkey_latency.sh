#!/usr/bin/env bash
# Hotkey latency of the desktop program under Xvfb with openbox: from the moment xdotool is told
# to press Ctrl+Alt+N (while another program has the focus) until the quick window is mapped
# (its page visible), focused (its page has the focus) and its page has received "quick-shown".
# The page notes each of the three with its own clock (the same wall clock as the script's).
# Baseline in the same run: the same window brought up by the open_quick command through the
# control line, as the main page would, with no key grab in between.
# xdotool sends the chord's key events with no pause between them (KEY_DELAY_MS, default 0;
# its own default of 12 ms paces the three presses 6 ms apart, which would count here).
# Usage: hotkey_latency.sh GUI_DRIVER [PRESSES]
driver=$(realpath "$1")
presses=${2:-20}
key_delay=${KEY_DELAY_MS:-0}
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/../tests/gui/harness.sh"

readonly probe="window.bench = { told: 0, visible: 0, focused: 0 };
import('./bridge.js').then((bridge) => bridge.listen('quick-shown', () => {
    window.bench.told = Date.now();
})).then(() => { window.bench.listening = true; });
document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') { window.bench.visible = Date.now(); }
});
window.addEventListener('focus', () => { window.bench.focused = Date.now(); });"

page_value() {
    page_eval quick "$1"
    value=$(jq -r '.value' <<<"$answer")
}

quick_page_is() {
    page_value "$1"
    [[ "$value" == "$2" ]]
}

# The last of the three marks, once all three are set.
all_marked() {
    page_value 'window.bench.told && window.bench.visible && window.bench.focused
        ? Math.max(window.bench.told, window.bench.visible, window.bench.focused) : 0'
    ((value > 0))
}

# Quick hidden, its page hidden and without focus, another program active, marks cleared.
reset_quick() {
    app_command hide_quick '{}' quick
    wait_until 30 "the quick page to be hidden" quick_page_is 'document.visibilityState' hidden
    xdotool windowactivate "$other"
    wait_until 30 "the other window to have the focus" active_window_is "$other"
    wait_until 30 "the quick page to lose the focus" quick_page_is 'document.hasFocus()' false
    page_eval quick 'window.bench.told = window.bench.visible = window.bench.focused = 0'
}

# Prints the milliseconds from just before `action` until the last mark, then until each mark.
time_one() {
    local action=$1 start
    reset_quick
    start=$(date +%s%3N)
    "$action"
    wait_until 30 "the quick window's three marks" all_marked
    local last=$value
    page_value "[window.bench.told, window.bench.visible, window.bench.focused]
        .map((mark) => mark - $start).join(' ')"
    echo "$((last - start)) $value"
}

press_hotkey() {
    xdotool key --delay "$key_delay" ctrl+alt+n
}

open_by_command() {
    app_command open_quick
}

median() {
    sort -n | awk '{v[NR] = $1} END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.1f", m
    }'
}

start_display
prepare_app_environment
start_driver
wait_for_app_window "塔卡墨" >/dev/null
wait_for_page quick
page_eval quick "$probe"
wait_until 30 "the quick page to listen" quick_page_is 'window.bench.listening' true

xmessage -name tekamo-gui-other "other window" >/dev/null 2>&1 &
started_pids+=($!)
other=$(wait_for_window_of_class '^tekamo-gui-other$')

for ((i = 0; i < presses; i++)); do
    time_one press_hotkey >>"$work/hotkey.ms"
    time_one open_by_command >>"$work/command.ms"
done

column_median() {
    awk -v c="$1" '{print $c}' "$2" | median
}

echo "hotkey latency of $driver: median of $presses presses"
printf '  %-40s %8s %-3s %s\n' figure median "" target
hotkey=$(column_median 1 "$work/hotkey.ms")
printf '  %-40s %8s %-3s %s %s\n' "Ctrl+Alt+N: mapped, focused and told" "$hotkey" ms "<= 50 ms" \
    "$(awk -v v="$hotkey" 'BEGIN {print (v <= 50) ? "met" : "missed"}')"
printf '  %-40s %8s %-3s\n' "  page told (quick-shown)" "$(column_median 2 "$work/hotkey.ms")" ms \
    "  page visible (mapped)" "$(column_median 3 "$work/hotkey.ms")" ms \
    "  page focused" "$(column_median 4 "$work/hotkey.ms")" ms
printf '  %-40s %8s %-3s\n' "baseline: open_quick, the same three" \
    "$(column_median 1 "$work/command.ms")" ms \
    "  page told (quick-shown)" "$(column_median 2 "$work/command.ms")" ms
