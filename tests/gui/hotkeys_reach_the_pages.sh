#!/usr/bin/env bash
# The global hotkeys as another program's user presses them: Ctrl+Alt+N and Ctrl+Shift+Q (a
# combination with Shift, whose key then produces "Q") each bring up the quick window with the
# focus, and its page is told ("quick-shown"); Ctrl+Alt+M brings back a minimised main window
# with the focus, and its page is asked to focus its search box.
# Usage: hotkeys_reach_the_pages.sh TEKAMO_BINARY SCREENSHOT_FOLDER GUI_DRIVER
app=$1
shots=$2
driver=$3
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

# Counts the event in the window's page, through the page bridge as the page's own code would.
count_event_in_page() {
    local window=$1 event=$2
    page_eval "$window" "import('./bridge.js').then((bridge) => bridge.listen('$event', () => {
        window.seen = (window.seen || 0) + 1;
    })).then(() => { window.listening = true; })"
    wait_until 30 "the $window page to listen for $event" page_says "$window" 'window.listening' true
}

window_state_is() {
    xprop -id "$1" WM_STATE 2>/dev/null | grep -q "window state: $2"
}

start_display
prepare_app_environment
start_driver
main=$(wait_for_app_window "塔卡墨")
wait_for_page quick
wait_for_page main
count_event_in_page quick quick-shown
count_event_in_page main focus-search

# Another program has the focus when the keys are pressed.
xmessage -name tekamo-gui-other "other window" >/dev/null 2>&1 &
started_pids+=($!)
other=$(wait_for_window_of_class '^tekamo-gui-other$')
xdotool windowactivate "$other"
wait_until 30 "the other window to have the focus" active_window_is "$other"

quick_hidden() {
    ! app_window_mapped "速记"
}

# Each quick hotkey in turn, from the other program, with the quick window hidden before.
shown=0
for keys in ctrl+alt+n ctrl+shift+q; do
    xdotool windowactivate "$other"
    wait_until 30 "the other window to have the focus" active_window_is "$other"
    xdotool key --clearmodifiers "$keys"
    quick=$(wait_for_app_window "速记")
    shown=$((shown + 1))
    wait_until 30 "the quick window to have the focus after $keys" active_window_is "$quick"
    wait_until 30 "the quick page to be told after $keys" page_says quick 'window.seen' "$shown"
    app_command hide_quick '{}' quick
    wait_until 30 "the quick window to hide" quick_hidden
done

xdotool windowminimize "$main"
wait_until 30 "main to be minimised" window_state_is "$main" Iconic
xdotool key --clearmodifiers ctrl+alt+m
wait_until 30 "main to be shown again" window_state_is "$main" Normal
wait_until 30 "main to have the focus" active_window_is "$main"
wait_until 30 "the main page to be asked to focus its search" page_says main 'window.seen' 1
page_says quick 'window.seen' 2 || fail "the quick page was told too often: $answer"
echo "PASS"
