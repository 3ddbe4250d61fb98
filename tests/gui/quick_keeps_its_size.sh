#!/usr/bin/env bash
# The quick window is 560 x 240 and fixed there, however tall its page has grown before it is
# first shown.
# Usage: quick_keeps_its_size.sh TEKAMO_BINARY SCREENSHOT_FOLDER GUI_DRIVER
app=$1
shots=$2
driver=$3
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

start_display
prepare_app_environment
start_driver
wait_for_app_window "塔卡墨" >/dev/null
wait_for_page quick
page_eval quick 'document.body.style.minHeight = "900px";
    document.documentElement.scrollHeight >= 900'
[[ "$answer" == *'"value":true'* ]] || fail "the quick page did not grow: $answer"

app_command open_quick
quick=$(wait_for_app_window "速记")
[[ "$(window_size "$quick")" == 560x240 ]] || fail "the quick window is $(window_size "$quick")"
hints=$(window_property "$quick" WM_NORMAL_HINTS)
[[ "$hints" == *"minimum size: 560 by 240"* && "$hints" == *"maximum size: 560 by 240"* ]] ||
    fail "the quick window's size limits: $hints"
echo "PASS"
