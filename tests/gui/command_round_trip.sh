#!/usr/bin/env bash
# The main page's first command travels through the native channel and back: the start-up
# trace marks the window, the page and the answer, once each.
# Usage: command_round_trip.sh TEKAMO_BINARY SCREENSHOT_FOLDER
app=$1
shots=$2
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

start_display
prepare_app_environment
export TEKAMO_TRACE_STARTUP=1
start_app
wait_for_main_window >/dev/null
wait_until 60 "the page's first command to be answered" app_logged '^startup: first-command-answered '
wait_until 60 "the page to finish loading" app_logged '^startup: main-page-loaded '

milestones=$(sed -n 's/^startup: \([a-z-]*\) [0-9.]* ms$/\1/p' "$work/app.log" | sort)
expected=$'first-command-answered\nmain-page-loaded\nmain-window-mapped\nstart-up-begun\nstart-up-done'
[[ "$milestones" == "$expected" ]] || fail "start-up trace: $(cat "$work/app.log")"
echo "PASS"
