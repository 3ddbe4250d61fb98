#!/usr/bin/env bash
# A sticky note's see-through button under a compositing window manager: the desktop shows
# through the note, and its shadow stays a shadow (no black box around it), open and folded.
# Leaves pictures of both in the screenshot folder.
# Usage: sticky_see_through_under_a_compositor.sh TEKAMO_BINARY SCREENSHOT_FOLDER GUI_DRIVER
app=$1
shots=$2
driver=$3
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

readonly room=12

window_origin() {
    xwininfo -id "$1" | awk '/Absolute upper-left X:/ { x = $4 } /Absolute upper-left Y:/ { y = $4 }
        END { print x " " y }'
}

# The grey level (0-255) of one pixel of a fresh picture of the screen.
grey_at() {
    import -silent -window root -crop "1x1+$1+$2" -colorspace gray -format '%[fx:int(255*p)]' info:-
}

window_size_is() {
    [[ "$(window_size "$1")" == "$2" ]]
}

click_in_note() {
    page_eval sticky-1 "document.getElementById('$1').click(); true"
}

start_display
xcompmgr >"$work/xcompmgr.log" 2>&1 &
started_pids+=($!)
prepare_app_environment
seed_item "note one"
start_driver
main=$(wait_for_app_window "塔卡墨")
# Only the desktop behind the note.
xdotool windowminimize "$main"
wait_until 30 "main to be minimised" eval "xprop -id $main WM_STATE | grep -q 'window state: Iconic'"
app_command open_sticky_window '{"itemId":1}'
sticky=$(wait_for_app_window "Parvilo 便签")
wait_for_page sticky-1
wait_until 30 "the note to make room for its shadow" \
    window_size_is "$sticky" "$((320 + 2 * room))x$((270 + 2 * room))"

read -r x y <<<"$(window_origin "$sticky")"
page_x=$((x + room))
page_y=$((y + room))
# The empty desktop, a point of the note's body below its text, and the shadow's outer corner.
desktop=$(grey_at 4 4)
body_x=$((page_x + 300))
body_y=$((page_y + 250))
opaque_body=$(grey_at "$body_x" "$body_y")
((opaque_body < desktop - 40)) || fail "the note ($opaque_body) is not darker than the desktop ($desktop)"

# The note shows the desktop through it: lighter than before, never darker.
see_through() {
    local body
    body=$(grey_at "$body_x" "$body_y")
    ((body > opaque_body + 15 && body < desktop))
}
# Near the window's edge the shadow has all but faded out: the desktop, not a black frame.
shadow_clear_at() {
    (($(grey_at "$1" "$2") > desktop - 12))
}

click_in_note btn-alpha
wait_until 30 "the desktop to show through the note" see_through
# Redrawn a few times over (the folding below redraws it again).
for _ in 1 2 3; do
    page_eval sticky-1 "document.body.style.borderColor = 'rgb(0, 0, $((RANDOM % 255)))'; true"
done
see_through || fail "the note went opaque again after being redrawn: $(grey_at "$body_x" "$body_y")"
shadow_clear_at $((x + 1)) $((y + 1)) || fail "a black frame around the note: $(grey_at $((x + 1)) $((y + 1)))"
mkdir -p "$shots"
save_screenshot "$shots/sticky-see-through.png"

click_in_note btn-fold
wait_until 30 "the note to fold" window_size_is "$sticky" "$((320 + 2 * room))x$((44 + 2 * room))"
# Beside the folded header, left of it and below it: the desktop.
wait_until 30 "the shadow beside the folded note to stay clear" \
    shadow_clear_at $((x + 1)) $((page_y + 22))
shadow_clear_at $((page_x + 160)) $((page_y + 44 + room - 1)) ||
    fail "a black frame below the folded note: $(grey_at $((page_x + 160)) $((page_y + 44 + room - 1)))"
save_screenshot "$shots/sticky-see-through-folded.png"
echo "PASS"
