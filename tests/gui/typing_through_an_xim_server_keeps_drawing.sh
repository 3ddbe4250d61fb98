#!/usr/bin/env bash
# GTK's X input method with a running input-method server that serves the program's Chinese
# locale: the program keeps the server (no fallback to GTK's own input method), the typing goes
# through it, and the windows keep drawing once a text field has the keyboard.
# Usage: typing_through_an_xim_server_keeps_drawing.sh TEKAMO_BINARY SCREENSHOT_FOLDER GUI_DRIVER
app=$1
shots=$2
driver=$3
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"
# shellcheck source=tests/gui/xim_typing_checks.bash
source "$(dirname "$0")/xim_typing_checks.bash"

# The server answers a client only in a locale it runs in itself, so both run in a Chinese
# locale made here: the system may lack one.
mkdir "$work/locale"
# localedef's warnings about the source end in a non-zero status; the made locale is what counts.
localedef -i zh_CN -f UTF-8 "$work/locale/zh_CN.UTF-8" >"$work/localedef.log" 2>&1 ||
    [[ -f "$work/locale/zh_CN.UTF-8/LC_CTYPE" ]] || fail "cannot make the zh_CN.UTF-8 locale"
in_chinese=(env -u LC_ALL -u LC_CTYPE LOCPATH="$work/locale" LANG=zh_CN.UTF-8)
export XMODIFIERS=@im=uim
printf '#!/bin/sh\nexec %s GTK_IM_MODULE=xim %q "$@"\n' "$(printf '%q ' "${in_chinese[@]}")" \
    "$driver" >"$work/driver-in-chinese"
chmod +x "$work/driver-in-chinese"
driver="$work/driver-in-chinese"

xim_server_ready() {
    [[ "$(xprop -root XIM_SERVERS 2>/dev/null)" == *"@server=uim"* ]]
}

start_display
prepare_app_environment
"${in_chinese[@]}" uim-xim >"$work/uim-xim.log" 2>&1 &
started_pids+=($!)
wait_until 30 "the input-method server to register" xim_server_ready
check_windows_keep_drawing
! app_logged "simple input method" || fail "the program left the running input-method server"
mkdir -p "$shots"
cp "$work/now.png" "$shots/locked-through-xim-server.png"
echo "PASS: $shots/locked-through-xim-server.png"
