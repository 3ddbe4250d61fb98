#!/usr/bin/env bash
# GTK's X input method with no input-method server (a Chinese locale, or GTK_IM_MODULE=xim):
# the program says on standard error that it types through GTK's own input method, and its
# windows keep drawing once a text field has the keyboard: the search shows what is typed and
# its results, quick capture opened a second time shows its page, and "lock now" shows the lock.
# Usage: typing_keeps_drawing_under_xim.sh TEKAMO_BINARY SCREENSHOT_FOLDER GUI_DRIVER
app=$1
shots=$2
driver=$3
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"
# shellcheck source=tests/gui/xim_typing_checks.bash
source "$(dirname "$0")/xim_typing_checks.bash"

# Only the program runs in the Chinese locale (installed or not, GTK_IM_MODULE decides): the
# tools here would complain about a locale the system lacks.
unset XMODIFIERS
printf '#!/bin/sh\nexec env -u LC_ALL -u LC_CTYPE LANG=zh_CN.UTF-8 GTK_IM_MODULE=xim "%s" "$@"\n' \
    "$driver" >"$work/driver-in-chinese"
chmod +x "$work/driver-in-chinese"
driver="$work/driver-in-chinese"

start_display
prepare_app_environment
check_windows_keep_drawing
app_logged "simple input method" || fail "no word on standard error about the input method"
mkdir -p "$shots"
cp "$work/now.png" "$shots/locked-under-xim.png"
echo "PASS: $shots/locked-under-xim.png"
