#!/usr/bin/env bash
# The desktop program under Xvfb (with a compositor) through random use for a while: pastes,
# searches, details, sticky notes opened, folded, made see-through and closed, language and
# theme, vault lock and unlock, quick capture by hotkey, a move of the data folder. Page actions
# go through the pages' own bridge, so every answer crosses the real command channel. Fails when
# the program dies, when a GTK or WebKit call came from another thread, or when it leaves a
# crash report; otherwise ends it as a session would and expects a clean exit.
# Usage: soak.sh GUI_DRIVER [SECONDS] [SEED]
driver=$1
seconds=${2:-240}
seed=${3:-$RANDOM}
app="$(dirname "$driver")/tekamo"
shots="$(dirname "$driver")/gui-screenshots"
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/../gui/harness.sh"

RANDOM=$seed
echo "soak: seed $seed, ${seconds}s"

# Runs an async page action and waits until it has settled; its outcome is not judged (a
# locked vault refuses, a closed note is gone), only that the program lives through it.
page_action() {
    local window=$1 body=$2
    page_eval "$window" "window.soakState = 'busy';
        (async () => { const bridge = await import('./bridge.js'); ${body} })()
        .then(() => { window.soakState = 'done'; }, () => { window.soakState = 'done'; }); true"
    [[ "$answer" == *'"value":true'* ]] || return 0  # the window went away meanwhile
    wait_until 60 "$window to finish: $body" page_settled "$window"
}

page_settled() {
    page_eval "$1" 'window.soakState'
    [[ "$answer" != *'"value":"busy"'* ]]
}

program_alive() {
    alive "$app_pid" || fail "the program died (seed $seed): $(tail -n 20 "$work/app.log")"
}

random_of() {
    local choices=("$@")
    echo "${choices[RANDOM % ${#choices[@]}]}"
}

readonly texts=("4111 1111 1111 1111" "https://example.com/a?b=c" "plain words $RANDOM"
    "sk-abcdefghijklmnopqrstuvwx" "0x52908400098527886E0F7030069857D2E4169EE7"
    "user: someone@example.com password: hunter2")

act_paste() {
    printf '%s' "$(random_of "${texts[@]}")" | xclip -selection clipboard -i
    page_action main "await bridge.invoke('paste_new', {});"
}

act_search() {
    page_eval main "import('./items.js').then((items) => items.setQuery('$(random_of "" 1111 example words sk)')); true"
}

act_open_detail() {
    page_eval main "(() => { const rows = document.querySelectorAll('#list-items [data-id]');
        if (rows.length) rows[Math.floor(Math.random() * rows.length)].click(); return true; })()"
}

act_sticky() {
    local id=$((RANDOM % 6 + 1)) label
    label="sticky-$id"
    case $((RANDOM % 4)) in
        0 | 1) page_action main "await bridge.invoke('open_sticky_window', {itemId: $id});" ;;
        2) page_eval "$label" "document.getElementById('$(random_of btn-alpha btn-fold)')?.click(); true" ;;
        3) page_eval "$label" "document.getElementById('btn-close')?.click(); true" ;;
    esac
}

act_language_and_theme() {
    page_eval main "Promise.all([import('./i18n.js'), import('./theme.js')]).then(([i18n, theme]) => {
        i18n.setLanguage('$(random_of zh en auto)');
        theme.applyTheme('$(random_of dark light system)', { store: true }); }); true"
}

act_lock_and_unlock() {
    page_action main "await bridge.invoke('lock_vault', {});
        await bridge.invoke('unlock_vault', {pass: 'soak passphrase 1'});"
}

act_quick_capture() {
    xdotool key --clearmodifiers ctrl+alt+n
    wait_until 30 "the quick window" app_window_mapped "速记"
    page_action quick "await bridge.invoke('create_item', {content: 'quick $RANDOM'}).catch(() => {});"
    xdotool key --clearmodifiers Escape
}

moves=0
act_move_data() {
    moves=$((moves + 1))
    page_action main "await bridge.invoke('change_data_dir', {path: '$work/data-$moves'});"
}

readonly actions=(act_paste act_paste act_search act_search act_open_detail act_open_detail
    act_sticky act_sticky act_sticky act_language_and_theme act_lock_and_unlock act_quick_capture
    act_move_data)

start_display
xcompmgr >"$work/xcompmgr.log" 2>&1 &
started_pids+=($!)
prepare_app_environment
for i in 1 2 3 4 5 6; do seed_item "item $i"; done
start_driver
wait_for_app_window "塔卡墨" >/dev/null
wait_for_page main
wait_for_page quick
page_action main "await bridge.invoke('enable_encryption', {pass: 'soak passphrase 1'});"

count=0
deadline=$((SECONDS + seconds))
while ((SECONDS < deadline)); do
    action=$(random_of "${actions[@]}")
    "$action"
    count=$((count + 1))
    program_alive
done
echo "soak: $count actions"

! app_logged "called off the event-loop thread" ||
    fail "a GTK or WebKit call off the event-loop thread: $(grep 'off the event-loop' "$work/app.log")"
mkdir -p "$shots"
save_screenshot "$shots/soak-end.png"
stop_app
((app_exit_code == 0)) || fail "the program ended with $app_exit_code (seed $seed)"
[[ ! -e "$APPDATA/Tekamo/crash.flag" ]] || fail "a crash report: $(cat "$APPDATA/Tekamo/crash.flag")"
echo "PASS: soak of $count actions (seed $seed)"
