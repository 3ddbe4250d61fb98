#!/usr/bin/env bash
# A picture that another program owns on the clipboard (xclip serving a PNG, as a screenshot tool
# does) is saved as an image item by Ctrl+V in the quick window, although the page's own paste
# event carries no data for it. Text pasted there still lands in the text area.
# Usage: quick_pastes_a_clipboard_picture.sh TEKAMO_BINARY SCREENSHOT_FOLDER GUI_DRIVER
app=$1
shots=$2
driver=$3
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

# Not in a subshell (see ask_app): the count is compared here.
has_image_items() {
    app_command list_items '{"typeFilter":"image"}'
    [[ "$(jq -r '.reply.value.total' <<<"$answer")" == "$1" ]]
}

# Serves $1 as the clipboard with MIME type $2 until the next owner takes over.
own_clipboard() {
    xclip -quiet -selection clipboard -t "$2" -i "$1" >/dev/null 2>&1 &
    started_pids+=($!)
    wait_until 30 "xclip to own the clipboard" clipboard_offers "$2"
}

clipboard_offers() {
    xclip -selection clipboard -t TARGETS -o 2>/dev/null | grep -qx "$1"
}

summon_quick() {
    xdotool key --clearmodifiers ctrl+alt+n
    quick=$(wait_for_app_window "速记")
    wait_until 30 "the quick window to have the focus" active_window_is "$quick"
    wait_until 30 "the quick page to reset" page_says quick "[document.getElementById('input').value,
        document.activeElement.id].join('|')" '"|input"'
}

start_display
prepare_app_environment
start_driver
wait_for_app_window "塔卡墨" >/dev/null
wait_for_page quick
wait_until 30 "the quick page to start" \
    page_says quick 'document.documentElement.dataset.ready' '"1"'
# The window stays up after a save, so its message can be read.
app_command get_settings
cfg=$(jq -c '.reply.value | .quick_hide_after_save = false' <<<"$answer")
app_command update_settings "{\"cfg\":$cfg}"
has_image_items 0 || fail "the data folder is not empty"

convert -size 12x8 xc:'#3366cc' "$work/shot.png"
own_clipboard "$work/shot.png" image/png
summon_quick
xdotool key --clearmodifiers ctrl+v
wait_until 30 "the pasted picture to be saved" has_image_items 1
wait_until 30 "the quick page to say it is saved" page_says quick \
    "document.getElementById('status').className" '"status ok"'
app_command list_items '{"typeFilter":"image"}'
[[ "$(jq -r '.reply.value.items[0].title' <<<"$answer")" == "图片 12×8" ]] ||
    fail "the saved picture: $answer"
page_says quick "document.getElementById('input').value" '""' ||
    fail "the picture left text behind: $answer"

printf 'pasted words' >"$work/words.txt"
own_clipboard "$work/words.txt" UTF8_STRING
xdotool key --clearmodifiers ctrl+v
wait_until 30 "the pasted text to reach the text area" page_says quick \
    "document.getElementById('input').value" '"pasted words"'
has_image_items 1 || fail "a text paste saved a picture"
echo "PASS"
