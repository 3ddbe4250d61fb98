#!/usr/bin/env bash
# Under a compositing window manager the frameless windows (sticky notes, the quick window)
# draw a soft shadow in room around their page and tell the window manager so; when the
# compositor goes away the room goes with it and the page stays where it was. Leaves pictures
# of the main, quick and sticky windows in the screenshot folder.
# Usage: frameless_windows_cast_shadows.sh TEKAMO_BINARY SCREENSHOT_FOLDER GUI_DRIVER
app=$1
shots=$2
driver=$3
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

readonly room=12

# "X Y" of a window's upper-left corner on the screen.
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

window_origin_is() {
    [[ "$(window_origin "$1")" == "$2" ]]
}

save_window_picture() {
    local x y size
    read -r x y <<<"$(window_origin "$1")"
    size=$(window_size "$1")
    import -silent -window root -crop "${size}+${x}+${y}" +repage "$2"
}

start_display
xcompmgr >"$work/xcompmgr.log" 2>&1 &
compositor=$!
started_pids+=("$compositor")
prepare_app_environment
seed_item "note one"
start_driver
main=$(wait_for_app_window "塔卡墨")
app_command open_quick
quick=$(wait_for_app_window "速记")
app_command open_sticky_window '{"itemId":1}'
sticky=$(wait_for_app_window "Parvilo 便签")
wait_for_page sticky-1

wait_until 30 "the note to make room for its shadow" \
    window_size_is "$sticky" "$((320 + 2 * room))x$((270 + 2 * room))"
property_is "$sticky" _GTK_FRAME_EXTENTS "_GTK_FRAME_EXTENTS(CARDINAL) = $room, $room, $room, $room" ||
    fail "the note's frame extents: $(window_property "$sticky" _GTK_FRAME_EXTENTS)"
[[ "$(window_size "$quick")" == "$((560 + 2 * room))x$((240 + 2 * room))" ]] ||
    fail "the quick window is $(window_size "$quick") with its shadow"

# Beside the note's right edge the shadow darkens the desktop; well above the note it is bare.
read -r x y <<<"$(window_origin "$sticky")"
page_x=$((x + room))
page_y=$((y + room))
shadow_beside_note() {
    beside=$(grey_at $((page_x + 320 + 2)) $((page_y + 135)))
    bare=$(grey_at $((page_x + 320 + 2)) 2)
    ((beside < bare - 20))
}
wait_until 30 "a shadow beside the note" shadow_beside_note

mkdir -p "$shots"
save_screenshot "$shots/windows-composited.png"
save_window_picture "$main" "$shots/main.png"
save_window_picture "$quick" "$shots/quick.png"
save_window_picture "$sticky" "$shots/sticky.png"

end_process_tree "$compositor"
wait_until 30 "the note to give up the shadow's room" window_size_is "$sticky" 320x270
wait_until 30 "the note's page to stay in place" window_origin_is "$sticky" "$page_x $page_y"
echo "PASS"
