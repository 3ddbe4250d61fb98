# Sourced by the desktop tests of typing under GTK's X input method, after harness.sh: the
# checks that the windows keep drawing once a text field has the keyboard. The sourcing script
# has started the display and prepared the app's environment; `driver` runs the program in
# the Chinese locale with GTK_IM_MODULE=xim.

# Pixels that differ between two pictures of one window.
pixels_changed() {
    local changed
    changed=$(compare -metric AE "$1" "$2" null: 2>&1) || true
    echo "${changed%%.*}"
}

# Window $1 shows more than `$3` changed pixels against picture $2: it has drawn again.
window_redrawn() {
    save_window_picture "$1" "$work/now.png"
    (($(pixels_changed "$work/now.png" "$2") > $3))
}

# Two pictures of window $1 in a row (the last one kept as $2) differ by no more than the
# blinking caret: whatever it animates has ended.
window_settled() {
    save_window_picture "$1" "$work/now.png"
    local changed=100000
    [[ ! -f "$2" ]] || changed=$(pixels_changed "$work/now.png" "$2")
    mv "$work/now.png" "$2"
    ((changed <= 40))
}

# Window $1 looks like picture $2 again, give or take the blinking caret.
window_looks_like() {
    save_window_picture "$1" "$work/now.png"
    (($(pixels_changed "$work/now.png" "$2") <= 200))
}

# The search shows what is typed and its results, quick capture opened a second time shows its
# page, and "lock now" shows the lock. The last picture of the lock is left in $work/now.png.
check_windows_keep_drawing() {
    seed_item "alpha fragment"
    seed_item "beta fragment"
    start_driver
    main=$(wait_for_app_window "塔卡墨")
    wait_for_page main
    wait_until 30 "the list to show both items" page_says main \
        "document.querySelectorAll('#list-items .item').length" 2

    xdotool windowactivate "$main"
    wait_until 30 "the main window to have the focus" active_window_is "$main"
    wait_until 30 "the main window to settle" window_settled "$main" "$work/main-before.png"
    xdotool key --clearmodifiers ctrl+f
    xdotool type --delay 20 'beta'
    wait_until 30 "the search to hold the typing" page_says main \
        "document.getElementById('search').value" '"beta"'
    wait_until 30 "the list to keep one result" page_says main \
        "document.querySelectorAll('#list-items .item').length" 1
    wait_until 30 "the typed search and its result to be drawn" \
        window_redrawn "$main" "$work/main-before.png" 1000

    xdotool key --clearmodifiers ctrl+alt+n
    quick=$(wait_for_app_window "速记")
    wait_until 30 "the quick window to have the focus" active_window_is "$quick"
    wait_for_page quick
    wait_until 30 "the quick page to start" \
        page_says quick 'document.documentElement.dataset.ready' '"1"'
    wait_until 30 "the quick window to settle" window_settled "$quick" "$work/quick-first.png"
    xdotool type --delay 20 'note'
    wait_until 30 "the typing to reach the quick page" page_says quick \
        "document.getElementById('input').value" '"note"'
    app_command hide_quick '{}' quick
    xdotool key --clearmodifiers ctrl+alt+n
    wait_until 30 "the quick window to come back" app_window_mapped "速记"
    wait_until 30 "the quick page to reset" page_says quick \
        "document.getElementById('input').value" '""'
    wait_until 30 "the quick window opened again to show its page" \
        window_looks_like "$quick" "$work/quick-first.png"
    app_command hide_quick '{}' quick

    app_command enable_encryption '{"pass":"correct horse battery","remember":false}'
    page_eval main "location.reload(); true"
    wait_for_page main
    wait_until 30 "the list to come back" page_says main \
        "document.querySelectorAll('#list-items .item').length" 2
    page_eval main "document.getElementById('btn-settings').click(); true"
    wait_until 30 "the settings to offer locking" page_says main \
        "!!document.getElementById('sec-lock')" true
    save_window_picture "$main" "$work/main-settings.png"
    page_eval main "document.getElementById('sec-lock').click(); true"
    wait_until 30 "the page to show its lock" page_says main \
        "document.getElementById('lock').hidden" false
    wait_until 30 "the lock screen to be drawn" \
        window_redrawn "$main" "$work/main-settings.png" 5000
}
