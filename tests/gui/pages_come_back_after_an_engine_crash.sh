#!/usr/bin/env bash
# The engine's page process ends under the program (as a crash in the engine would): every
# window's page is loaded again in a fresh process and answers, instead of staying blank; the
# program keeps running and says what happened.
# Usage: pages_come_back_after_an_engine_crash.sh TEKAMO_BINARY SCREENSHOT_FOLDER GUI_DRIVER
app=$1
shots=$2
driver=$3
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

# The pid of the engine's page process, one of the program's descendants.
page_process() {
    local pid
    for pid in $(descendants_of "$app_pid"); do
        if grep -q WebKitWebProcess "/proc/$pid/cmdline" 2>/dev/null; then
            echo "$pid"
            return 0
        fi
    done
    return 1
}

# A page that has started since the mark was set: its mark is gone.
page_is_fresh() {
    page_says "$1" 'window.beforeCrash === undefined && document.readyState' '"complete"'
}

start_display
prepare_app_environment
seed_item "kept through the crash"
start_driver
wait_for_app_window "塔卡墨" >/dev/null
wait_for_page main
wait_for_page quick
for window in main quick; do
    page_eval "$window" 'window.beforeCrash = true'
done
crashed=$(page_process) || fail "no page process among $(descendants_of "$app_pid")"

kill -KILL "$crashed"
for window in main quick; do
    wait_until 30 "the $window page to load again" page_is_fresh "$window"
done
wait_until 30 "the main page to list the item again" page_says main \
    "document.querySelector('#list-items .item .title')?.textContent" '"kept through the crash"'
alive "$app_pid" || fail "the program ended with its page process"
grep -q 'the page of window "main" crashed; loading it again' "$work/app.log" ||
    fail "no word of the restart: $(cat "$work/app.log")"
app_command list_items '{"query":"","offset":0,"limit":5}'
echo "PASS"
