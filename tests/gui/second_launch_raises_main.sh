#!/usr/bin/env bash
# A second launch hands over to the running app and exits 0; the running app brings its
# minimised main window back.
# Usage: second_launch_raises_main.sh TEKAMO_BINARY SCREENSHOT_FOLDER
app=$1
shots=$2
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

window_state_is() {
    xprop -id "$1" WM_STATE 2>/dev/null | grep -q "window state: $2"
}

start_display
prepare_app_environment
start_app
main=$(wait_for_main_window)

xdotool windowminimize "$main"
wait_until 30 "main to be minimised" window_state_is "$main" Iconic

second_code=0
timeout 30 "$app" </dev/null >"$work/second.out" 2>"$work/second.log" || second_code=$?
((second_code == 0)) || fail "the second launch ended with $second_code: $(cat "$work/second.log")"

wait_until 30 "main to be shown again" window_state_is "$main" Normal
wait_until 30 "main to have the focus" active_window_is "$main"
alive "$app_pid" || fail "the first instance ended"
shown_windows() {
    windows=$(xdotool search --onlyvisible --classname '^tekamo$' 2>/dev/null | wc -l)
}
wait_until 30 "a count of the app's shown windows" shown_windows
((windows == 1)) || fail "$windows windows of the app are shown"
echo "PASS"
