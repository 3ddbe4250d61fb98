#!/usr/bin/env bash
# A row's title tooltip goes when the row does: the pointer rests on the title of the last row
# until its tooltip shows, the item is deleted through the program, and the tooltip window
# goes away without the pointer moving.
# Usage: tooltip_leaves_with_its_row.sh TEKAMO_BINARY SCREENSHOT_FOLDER GUI_DRIVER
app=$1
shots=$2
driver=$3
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

# The middle of the last row's title, in the page's pixels.
last_title_shown() {
    page_eval main '(() => {
        const rows = document.querySelectorAll("#list-items .item");
        if (rows.length !== 2 || rows[1].dataset.id !== "1") return "";
        const box = rows[1].querySelector(".title").getBoundingClientRect();
        return Math.round(box.left + box.width / 2) + " " + Math.round(box.top + box.height / 2);
    })()'
    [[ "$answer" =~ \"value\":\"([0-9]+)\ ([0-9]+)\" ]]
}

# A shown window of the program that the window manager is told is a tooltip.
tooltip_id() {
    local id
    for id in $(xdotool search --onlyvisible --classname '^tekamo' 2>/dev/null); do
        if property_contains "$id" _NET_WM_WINDOW_TYPE _NET_WM_WINDOW_TYPE_TOOLTIP; then
            echo "$id"
            return 0
        fi
    done
    return 1
}

tooltip_shown() {
    tooltip_id >/dev/null
}

tooltip_gone() {
    ! tooltip_shown
}

rows_left() {
    page_says main 'document.querySelectorAll("#list-items .item").length' "$1"
}

start_display
prepare_app_environment
# Newest first: the first item is the lower row.
seed_item "deleted under the pointer"
seed_item "stays"
start_driver
main=$(wait_for_app_window "塔卡墨")
wait_for_page main
wait_until 30 "the two rows" last_title_shown
read -r x y <<<"${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
info=$(xwininfo -id "$main")
left=$(sed -n 's/^ *Absolute upper-left X: *//p' <<<"$info")
top=$(sed -n 's/^ *Absolute upper-left Y: *//p' <<<"$info")
xdotool mousemove $((left + x)) $((top + y))
wait_until 30 "the title's tooltip" tooltip_shown

app_command delete_item '{"id":1}'
wait_until 30 "the row to go" rows_left 1
wait_until 30 "the tooltip to go with its row" tooltip_gone
echo "PASS"
