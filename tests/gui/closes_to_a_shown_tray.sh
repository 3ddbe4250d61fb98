#!/usr/bin/env bash
# With a panel that shows StatusNotifier items (a stand-in host on a private session bus), the
# app's icon registers with its id, tooltip and icon; closing the main window hides it, the
# icon's middle click brings it back, and the menu entries chosen through the panel's menu
# protocol run their actions, "退出" ending the app with 0. The icon and its menu speak the
# interface language, and follow it at once when it changes.
# Usage: closes_to_a_shown_tray.sh TEKAMO_BINARY SCREENSHOT_FOLDER GUI_DRIVER
app=$1
shots=$2
driver=$3
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

host="/usr/bin/python3 $(dirname "$0")/status_notifier_host.py"

window_state_is() {
    xprop -id "$1" WM_STATE 2>/dev/null | grep -q "window state: $2"
}

# Unmapped by the app and withdrawn by the window manager: a show that comes before the window
# manager has finished the hide can be lost on the way.
tray_title_is() {
    [[ "$($host props "$work/items")" == *"\"Title\": \"$1\""* ]]
}

main_hidden() {
    ! xdotool search --onlyvisible --classname '^tekamo$' >/dev/null 2>&1 &&
        ! window_state_is "$main" Normal
}

item_registered() {
    [[ -s "$work/items" ]]
}

start_display
prepare_app_environment
seed_settings language zh
dbus-daemon --session --nofork --print-address=3 3>"$work/bus" >/dev/null 2>&1 &
started_pids+=($!)
wait_until 30 "the session bus" has_line "$work/bus"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")
export DBUS_SESSION_BUS_ADDRESS
$host serve "$work/items" >"$work/host.out" 2>"$work/host.log" &
started_pids+=($!)
wait_until 30 "the tray host" grep -q ready "$work/host.out"

start_driver
main=$(wait_for_app_window "塔卡墨")
wait_until 30 "the tray icon to register" item_registered
props=$($host props "$work/items")
expected="{\"Id\": \"main-tray\", \"Title\": \"塔卡墨\", \"IconName\": \"com.tekamo.desktop\", \
\"IconThemePath\": \"$XDG_DATA_HOME/icons\", \"Status\": \"Active\"}"
[[ "$props" == "$expected" ]] || fail "tray icon: $props"
[[ -s "$XDG_DATA_HOME/icons/hicolor/48x48/apps/com.tekamo.desktop.png" ]] ||
    fail "the icon is not in the theme folder"

wait_until 30 "main to have the focus" active_window_is "$main"
xdotool key alt+F4
wait_until 30 "main to be hidden to the tray" main_hidden
alive "$app_pid" || fail "closing main ended the app"

$host secondary "$work/items"
wait_until 30 "main to be shown by the middle click" window_state_is "$main" Normal
wait_until 30 "main to have the focus again" active_window_is "$main"

$host click "$work/items" "快速记录"
wait_for_app_window "速记" >/dev/null

app_command get_settings
cfg=$(jq -c '.reply.value | .language = "en"' <<<"$answer")
app_command update_settings "{\"cfg\":$cfg}"
wait_until 30 "the tray to speak English" tray_title_is "Parvilo"
$host click "$work/items" "Open Main Window"
wait_until 30 "main to be shown by the English menu" window_state_is "$main" Normal

$host click "$work/items" "Quit"
wait_until 30 "the app to end" app_ended
code=0
wait "$app_pid" || code=$?
((code == 0)) || fail "the app ended with $code"
echo "PASS"
