#!/usr/bin/env bash
# A page's confirm() opens a modal message dialog of the desktop over the page's window; its
# text shows as written, markup included; OK answers true and Escape false. alert() opens
# one as well but does not hold the page up. An exit does not wait for an open question.
# Usage: page_dialogs_are_native.sh TEKAMO_BINARY SCREENSHOT_FOLDER GUI_DRIVER
app=$1
shots=$2
driver=$3
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

readonly question='<b>Delete</b> & <i>keep</i>?'

page_answers_are() {
    page_eval main 'JSON.stringify(window.answers)'
    [[ "$answer" == *"\"value\":\"$1\""* ]]
}

dialog_closed() {
    ! app_window_mapped "塔卡墨" "$main"
}

# The page asks its question; `dialog` is the dialog's window once it has the focus.
page_asks() {
    page_eval main "setTimeout(() => window.answers.push(confirm('$question')), 0)"
    dialog=$(wait_for_app_window "塔卡墨" "$main")
    wait_until 30 "the dialog to have the focus" active_window_is "$dialog"
}

# Answers with a key and waits for the page to have all its answers so far.
answer_with() {
    xdotool key "$1"
    wait_until 30 "the page to have the answers $2" page_answers_are "$2"
    wait_until 30 "the dialog to close" dialog_closed
}

start_display
prepare_app_environment
start_driver
main=$(wait_for_app_window "塔卡墨")
wait_for_page main
page_eval main 'window.answers = []'

page_asks
ask_app '{"dialogs":true}'
[[ "$answer" == *"{\"title\":\"塔卡墨\",\"text\":\"$question\",\"modal\":true,\"parent\":\"main\"}"* ]] ||
    fail "the dialog: $answer"
property_contains "$dialog" _NET_WM_STATE _NET_WM_STATE_MODAL || fail "the dialog is not modal"
[[ "$(window_property "$dialog" WM_TRANSIENT_FOR)" == *"$(printf '0x%x' "$main")" ]] ||
    fail "the dialog does not belong to main: $(window_property "$dialog" WM_TRANSIENT_FOR)"
mkdir -p "$shots"
save_screenshot "$shots/page-confirm.png"
answer_with Return '[true]'
page_asks
answer_with Escape '[true,false]'

# A text longer than a dialog can show is cut, so the dialog still opens at once.
page_eval main 'alert("saved " + "x".repeat(100000)); "went on"'
[[ "$answer" == *'"value":"went on"'* ]] || fail "alert held the page up: $answer"
wait_for_app_window "塔卡墨" "$main" >/dev/null
ask_app '{"dialogs":true}'
shown=$(jq -r '.dialogs[0] | "\(.modal) \(.parent) \(.text | length) \(.text[0:7]) \(.text[-1:])"' <<<"$answer")
[[ "$shown" == "true main 1001 saved x …" ]] || fail "the alert: $shown"

# An exit does not wait for a question that is still open.
xdotool key Return
wait_until 30 "the alert to close" dialog_closed
page_asks
stop_app
((app_exit_code == 0)) || fail "the app ended with $app_exit_code while the page asked"
echo "PASS"
