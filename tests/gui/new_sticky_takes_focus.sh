#!/usr/bin/env bash
# A sticky note opened from the main page takes the focus at once, and its page has the
# keyboard; opening it again while another window is active brings it back to the front.
# Usage: new_sticky_takes_focus.sh TEKAMO_BINARY SCREENSHOT_FOLDER GUI_DRIVER
app=$1
shots=$2
driver=$3
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

page_has_focus() {
    page_eval sticky-1 'document.hasFocus()'
    [[ "$answer" == *'"value":true'* ]]
}

start_display
prepare_app_environment
seed_item "note one"
start_driver
main=$(wait_for_app_window "塔卡墨")
wait_until 30 "main to have the focus" active_window_is "$main"

app_command open_sticky_window '{"itemId":1}'
sticky=$(wait_for_app_window "Parvilo 便签")
wait_until 30 "the new note to have the focus" active_window_is "$sticky"
wait_until 30 "the note's page to have the keyboard" page_has_focus

xdotool windowactivate "$main"
wait_until 30 "main to have the focus again" active_window_is "$main"
app_command open_sticky_window '{"itemId":1}'
wait_until 30 "the open note to have the focus again" active_window_is "$sticky"
echo "PASS"
