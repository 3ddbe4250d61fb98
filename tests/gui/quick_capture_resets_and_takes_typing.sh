#!/usr/bin/env bash
# Ctrl+Alt+N brings up the quick window over another program: its page drops what was left from
# the last capture and has the keyboard, so the user's typing lands in the text area and is
# detected. Saves pictures of the window in both themes as SCREENSHOT_FOLDER/quick-*.png.
# Usage: quick_capture_resets_and_takes_typing.sh TEKAMO_BINARY SCREENSHOT_FOLDER GUI_DRIVER
app=$1
shots=$2
driver=$3
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

# Crops the quick window out of a fresh picture of the screen into $1.
shoot_quick() {
    save_window_picture "$quick" "$1"
}

# True once two pictures in a row differ by no more than the blinking caret: animations and
# colour fades have ended.
quick_settled() {
    shoot_quick "$work/now.png"
    local changed=100000
    if [[ -f "$work/before.png" ]]; then
        changed=$(compare -metric AE "$work/now.png" "$work/before.png" null: 2>&1) || true
    fi
    mv "$work/now.png" "$work/before.png"
    ((${changed%%.*} <= 40))
}

# Mean brightness of the settled picture, 0..100.
brightness() {
    convert "$work/before.png" -colorspace Gray -format '%[fx:round(100*mean)]' info:
}

start_display
prepare_app_environment
start_driver
wait_for_app_window "塔卡墨" >/dev/null
wait_for_page quick
wait_until 30 "the quick page to start" \
    page_says quick 'document.documentElement.dataset.ready' '"1"'
# What a capture that was never finished leaves behind.
page_eval quick "document.getElementById('input').value = 'left over';
    document.getElementById('status').textContent = 'old message'; true"

xmessage -name tekamo-gui-other "other window" >/dev/null 2>&1 &
started_pids+=($!)
other=$(wait_for_window_of_class '^tekamo-gui-other$')
xdotool windowactivate "$other"
wait_until 30 "the other window to have the focus" active_window_is "$other"

xdotool key --clearmodifiers ctrl+alt+n
quick=$(wait_for_app_window "速记")
wait_until 30 "the quick window to have the focus" active_window_is "$quick"
wait_until 30 "the quick page to reset" page_says quick "[document.getElementById('input').value,
    document.getElementById('status').textContent, document.activeElement.id].join('|')" '"||input"'

xdotool type --delay 20 'https://example.org/notes'
wait_until 30 "the typing to reach the text area" page_says quick \
    "document.getElementById('input').value" '"https://example.org/notes"'
# By the URL colour: the page's language follows the test's locale.
wait_until 30 "the typed text to be detected" page_says quick \
    "document.documentElement.style.getPropertyValue('--quick-color')" '"#2bc4c4"'

mkdir -p "$shots"
rm -f "$work/before.png"
wait_until 30 "the dark quick window to settle" quick_settled
(($(brightness) < 30)) || fail "the dark quick window is bright: $(brightness)"
cp "$work/before.png" "$shots/quick-window-dark.png"

app_command get_settings
cfg=$(jq -c '.reply.value | .theme = "light"' <<<"$answer")
app_command update_settings "{\"cfg\":$cfg}"
wait_until 30 "the quick page to turn light" page_says quick \
    "document.documentElement.dataset.theme" '"light"'
rm -f "$work/before.png"
wait_until 30 "the light quick window to settle" quick_settled
(($(brightness) > 70)) || fail "the light quick window is dark: $(brightness)"
cp "$work/before.png" "$shots/quick-window-light.png"
echo "PASS: $shots/quick-window-dark.png $shots/quick-window-light.png"
