#!/usr/bin/env bash
# The main window with a few items of every kind, once in the dark theme (the default) and
# once with the light theme stored in the settings: each picture of the window is kept as
# SCREENSHOT_FOLDER/main-dark.png and main-light.png once the page has settled, and its
# status bar must be dark, then light.
# Usage: main_window_themes.sh TEKAMO_BINARY SCREENSHOT_FOLDER
app=$1
shots=$2
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

seed_items() {
    create_database
    "$(dirname "$app")/tekamo-headless" >/dev/null <<'EOF'
{"cmd":"create_item","args":{"content":"周五下午三点在三楼会议室评审第二季度路线图，记得带上预算表。"}}
{"cmd":"create_item","args":{"content":"username: alice@example.com\npassword: Correct-Horse-Battery-9"}}
{"cmd":"create_item","args":{"content":"4111 1111 1111 1111 12/29 CVV 123"}}
{"cmd":"create_item","args":{"content":"https://docs.example.org/guide/getting-started"}}
{"cmd":"create_item","args":{"content":"0x52908400098527886E0F7030069857D2E4169EE7"}}
{"cmd":"create_item","args":{"content":"OPENAI_API_KEY=sk-test-7f3c9a1e5b2d8f4a6c0e9b3d7a1f5c2e\nOPENAI_BASE_URL=https://api.example.com/v1"}}
{"cmd":"update_item","args":{"id":6,"patch":{"note":"staging key, rotate monthly"}}}
{"cmd":"create_item","args":{"content":"You are a senior code reviewer. Review the following diff for correctness, readability and security issues, and answer in a numbered list."}}
{"cmd":"set_pinned","args":{"id":7,"pinned":true}}
EOF
}

# The main window's own area on a fresh picture of the screen, saved as $1.
window_picture() {
    save_window_picture "$main" "$1"
}

# Settled: two pictures in a row are the same below the accent line that pulses on top.
page_settled() {
    window_picture "$work/now.png"
    convert "$work/now.png" -gravity North -chop 0x4 +repage "$work/now-body.png"
    local differing=1
    if [[ -f "$work/last-body.png" ]]; then
        differing=$(compare -metric AE "$work/now-body.png" "$work/last-body.png" null: 2>&1 ||
            true)
    fi
    mv "$work/now-body.png" "$work/last-body.png"
    [[ "$differing" == "0" ]] && (($(convert "$work/now.png" -format '%k' info:) > 64))
}

# Mean brightness (0-255) of the window's bottom strip, the status bar.
status_bar_brightness() {
    convert "$1" -gravity South -crop 0x22+0+2 +repage -colorspace Gray \
        -format '%[fx:int(255*mean)]' info:
}

shoot() {
    local theme=$1
    rm -f "$work/last-body.png"
    start_app
    main=$(wait_for_main_window)
    wait_until 60 "the page to be loaded" app_logged '^startup: first-command-answered '
    wait_until 60 "the $theme page to settle" page_settled
    mkdir -p "$shots"
    cp "$work/now.png" "$shots/main-$theme.png"
    stop_app
}

start_display
prepare_app_environment
export TEKAMO_TRACE_STARTUP=1
seed_items

shoot dark
brightness=$(status_bar_brightness "$shots/main-dark.png")
((brightness < 60)) || fail "the dark window's status bar has brightness $brightness"

seed_settings theme light
shoot light
brightness=$(status_bar_brightness "$shots/main-light.png")
((brightness > 190)) || fail "the light window's status bar has brightness $brightness"

echo "PASS: $shots/main-dark.png $shots/main-light.png"
