#!/usr/bin/env bash
# The tray menu's items do what they say when chosen, and closing the main window in a session
# that shows no tray minimises it instead of hiding it where nobody could find it again.
# Usage: tray_menu_runs_its_items.sh TEKAMO_BINARY SCREENSHOT_FOLDER GUI_DRIVER
app=$1
shots=$2
driver=$3
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

window_state_is() {
    xprop -id "$1" WM_STATE 2>/dev/null | grep -q "window state: $2"
}

choose() {
    ask_app "{\"tray\":\"$1\"}"
    [[ "$answer" == *'"chosen":true'* ]] || fail "tray item $1: $answer"
}

start_display
prepare_app_environment
seed_settings language zh
# No session bus, so no StatusNotifier host, whatever the machine runs; and no system tray on
# the private display.
unset DBUS_SESSION_BUS_ADDRESS
start_driver
main=$(wait_for_app_window "塔卡墨")
wait_until 30 "main to have the focus" active_window_is "$main"

ask_app '{"tray_items":true}'
[[ "$answer" == *'"items":["打开主窗口","快速记录","立即清理图片缓存","退出"]'* ]] ||
    fail "tray menu: $answer"

xdotool key alt+F4
wait_until 30 "main to be minimised on close" window_state_is "$main" Iconic
alive "$app_pid" || fail "closing main ended the app"

choose "打开主窗口"
wait_until 30 "main to be shown again" window_state_is "$main" Normal
wait_until 30 "main to have the focus again" active_window_is "$main"

wait_for_page quick
page_eval quick "import('./bridge.js').then((bridge) => bridge.listen('quick-shown', () => {
    window.seen = (window.seen || 0) + 1;
})).then(() => { window.listening = true; })"
wait_until 30 "the quick page to listen" page_says quick 'window.listening' true
choose "快速记录"
quick=$(wait_for_app_window "速记")
wait_until 30 "the quick window to have the focus" active_window_is "$quick"
wait_until 30 "the quick page to be told" page_says quick 'window.seen' 1

xdotool windowminimize "$main"
wait_until 30 "main to be minimised" window_state_is "$main" Iconic
choose "立即清理图片缓存"
wait_until 30 "main to come forward for the clean-up" window_state_is "$main" Normal

choose "退出"
wait_until 30 "the app to end" app_ended
code=0
wait "$app_pid" || code=$?
((code == 0)) || fail "the app ended with $code"
echo "PASS"
