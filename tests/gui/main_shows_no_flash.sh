#!/usr/bin/env bash
# From the moment the main window maps until its page paints, the window shows the page's own
# dark background and nothing else: no light toolkit backdrop, no white, no black.
# Usage: main_shows_no_flash.sh TEKAMO_BINARY SCREENSHOT_FOLDER
app=$1
shots=$2
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

# The main page's --bg, as ImageMagick names a colour.
readonly backdrop='srgb(15,18,24)'

start_display
prepare_app_environment
start_app

# Samples the window as fast as pictures can be taken: every one before the page's first
# paint (a picture of many colours) must be of the backdrop alone.
blank_samples=0
deadline=$((SECONDS + 60))
while ((SECONDS < deadline)); do
    main=$(main_window_id) || continue
    sample=$(import -silent -window "$main" -format '%k %[pixel:p{0,0}]' info:- 2>/dev/null) ||
        continue
    read -r colours first <<<"$sample"
    if ((colours > 8)); then
        echo "PASS: $blank_samples samples before the page painted"
        exit 0
    fi
    if ((colours != 1)) || [[ "$first" != "$backdrop" ]]; then
        mkdir -p "$shots"
        import -silent -window "$main" "$shots/main-flash.png" 2>/dev/null || true
        fail "before its page painted, main showed $colours colours, one of them $first"
    fi
    blank_samples=$((blank_samples + 1))
done
fail "the page did not paint within a minute"
