#!/usr/bin/env bash
# A sensitive copy is offered with the password-manager hint, so clipboard histories skip it,
# and the clipboard is emptied once `clipboard_clear_secs` have passed; a plain copy carries no
# hint and stays.
# Usage: sensitive_copy_is_cleared.sh TEKAMO_BINARY SCREENSHOT_FOLDER GUI_DRIVER
app=$1
shots=$2
driver=$3
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

clipboard_text_is() {
    ask_app '{"clipboard":true}'
    [[ "$answer" == *"\"text\":$1,"* ]]
}

start_display
prepare_app_environment
seed_settings clipboard_clear_secs 1
start_driver

app_command copy_text '{"text":"plain words","sensitive":false}'
ask_app '{"clipboard":true}'
[[ "$answer" == *'"text":"plain words","password_hint":null'* ]] || fail "plain copy: $answer"
[[ "$answer" != *'x-kde-passwordManagerHint'* ]] || fail "plain copy has the hint: $answer"

app_command copy_text '{"text":"sk-test-0123456789abcdef","sensitive":true}'
ask_app '{"clipboard":true}'
[[ "$answer" == *'"x-kde-passwordManagerHint"'* ]] || fail "no hint target: $answer"
[[ "$answer" == *'"text":"sk-test-0123456789abcdef","password_hint":"secret"'* ]] ||
    fail "sensitive copy: $answer"
wait_until 30 "the sensitive copy to be cleared" clipboard_text_is '""'
echo "PASS"
