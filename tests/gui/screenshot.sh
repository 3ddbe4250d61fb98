#!/usr/bin/env bash
# Saves a picture of the screen with the main window showing its page, as
# SCREENSHOT_FOLDER/main-window.png, once the page has painted something.
# Usage: screenshot.sh TEKAMO_BINARY SCREENSHOT_FOLDER
app=$1
shots=$2
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

# The number of colours inside the window on a fresh picture of the screen: a page that has
# painted text has many, an empty window one or two.
painted_colours() {
    save_window_picture "$main" "$work/main-now.png"
    convert "$work/main-now.png" -format '%k' info:
}

page_painted() {
    (($(painted_colours) > 8))
}

start_display
prepare_app_environment
export TEKAMO_TRACE_STARTUP=1
start_app
main=$(wait_for_main_window)
wait_until 60 "the page to be loaded" app_logged '^startup: first-command-answered '
wait_until 60 "the page to be painted" page_painted

mkdir -p "$shots"
cp "$work/screen.png" "$shots/main-window.png"
[[ "$(identify -format '%m %wx%h' "$shots/main-window.png")" == "PNG 1280x800" ]] ||
    fail "the picture is not a PNG of the whole screen"
echo "PASS: $shots/main-window.png"
