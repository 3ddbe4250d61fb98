#!/usr/bin/env bash
# On an empty data folder the app creates its database, maps its main window unpinned and
# opaque, and ends with 0 when the session asks it to (SIGTERM).
# Usage: starts_on_empty_data.sh TEKAMO_BINARY SCREENSHOT_FOLDER
app=$1
shots=$2
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

start_display
prepare_app_environment
start_app
main=$(wait_for_main_window)

property_is "$main" WM_CLASS 'WM_CLASS(STRING) = "tekamo", "Tekamo"' ||
    fail "WM_CLASS is $(window_property "$main" WM_CLASS)"
# The window maps before the start-up sequence opens the database.
database_made() {
    [[ -f "$APPDATA/Tekamo/data.db" ]]
}
wait_until 30 "a database in the empty data folder" database_made
! property_contains "$main" _NET_WM_STATE _NET_WM_STATE_ABOVE || fail "main is pinned by default"
[[ -z "$(window_property "$main" _NET_WM_WINDOW_OPACITY)" ]] ||
    fail "main is translucent: $(window_property "$main" _NET_WM_WINDOW_OPACITY)"

stop_app
((app_exit_code == 0)) || fail "exit code after SIGTERM is $app_exit_code"
echo "PASS"
