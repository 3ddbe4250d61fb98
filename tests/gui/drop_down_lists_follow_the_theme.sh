#!/usr/bin/env bash
# A drop-down list of the main page (the detail's type list) opens its pop-up in the page's
# theme: dark over the dark page, light over the light one. Each open pop-up is kept as
# SCREENSHOT_FOLDER/drop-down-dark.png and drop-down-light.png.
# Usage: drop_down_lists_follow_the_theme.sh TEKAMO_BINARY SCREENSHOT_FOLDER GUI_DRIVER
app=$1
shots=$2
driver=$3
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

type_list_shown() {
    page_eval main '(() => {
        const list = document.querySelector("#detail select");
        if (!list) return "";
        const box = list.getBoundingClientRect();
        return Math.round(box.left + box.width / 2) + " " + Math.round(box.top + box.height / 2);
    })()'
    [[ "$answer" =~ \"value\":\"([0-9]+)\ ([0-9]+)\" ]]
}

# The X id of a shown window of the program other than main: the list's pop-up.
popup_id() {
    local id
    for id in $(xdotool search --onlyvisible --classname '^tekamo' 2>/dev/null); do
        if [[ "$id" != "$main" ]] && (($(xwininfo -id "$id" | awk '/^ *Height:/ {print $2}') > 40)); then
            echo "$id"
            return 0
        fi
    done
    return 1
}

popup_open() {
    popup=$(popup_id)
}

# Mean brightness (0-255) of the pop-up's inside.
popup_brightness() {
    import -silent -window "$popup" "$1"
    convert "$1" -shave 3x3 -colorspace Gray -format '%[fx:int(255*mean)]' info:
}

open_type_list() {
    local theme=$1 x y
    start_driver
    main=$(wait_for_app_window "塔卡墨")
    wait_for_page main
    wait_until 30 "the detail's type list" type_list_shown
    read -r x y <<<"${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
    local info left top
    info=$(xwininfo -id "$main")
    left=$(sed -n 's/^ *Absolute upper-left X: *//p' <<<"$info")
    top=$(sed -n 's/^ *Absolute upper-left Y: *//p' <<<"$info")
    xdotool mousemove $((left + x)) $((top + y)) click 1
    wait_until 30 "the type list's pop-up" popup_open
    # Drawn once it is mapped: wait until two pictures agree.
    wait_until 30 "the pop-up to be drawn" pop_up_drawn
    mkdir -p "$shots"
    cp "$work/popup.png" "$shots/drop-down-$theme.png"
    brightness=$(popup_brightness "$work/popup.png")
    xdotool key Escape
    stop_app
    exec {control_fd}>&-
    rm -f "$work/control"
}

pop_up_drawn() {
    import -silent -window "$popup" "$work/popup.png" 2>/dev/null || return 1
    local colours
    colours=$(convert "$work/popup.png" -format '%k' info:)
    ((colours > 4)) || return 1
    [[ -f "$work/popup-last.png" ]] &&
        [[ "$(compare -metric AE "$work/popup.png" "$work/popup-last.png" null: 2>&1 || true)" == 0 ]]
    local same=$?
    cp "$work/popup.png" "$work/popup-last.png"
    return $same
}

start_display
prepare_app_environment
seed_item 'a note with a type'

open_type_list dark
((brightness < 90)) || fail "over the dark page the pop-up has brightness $brightness"

rm -f "$work/popup-last.png"
seed_settings theme light
open_type_list light
((brightness > 160)) || fail "over the light page the pop-up has brightness $brightness"
echo "PASS"
