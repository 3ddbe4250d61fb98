#!/usr/bin/env bash
# `cmake --install` into a DESTDIR puts the program, its desktop entry and its icons where a
# desktop looks for them, and the installed program starts on its own (its main window maps and
# shows its page).
# Usage: installed_program_starts.sh TEKAMO_BINARY SCREENSHOT_FOLDER
built=$1
shots=$2
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

build_dir=$(dirname "$built")
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build_dir/CMakeCache.txt")
[[ -n "$prefix" ]] || fail "no install prefix in $build_dir/CMakeCache.txt"
dest="$work/dest"
DESTDIR="$dest" cmake --install "$build_dir" >"$work/install.log" 2>&1 ||
    fail "cmake --install failed: $(cat "$work/install.log")"
root="$dest$prefix"

[[ -x "$root/bin/tekamo" ]] || fail "no program at $root/bin/tekamo"
entry="$root/share/applications/com.tekamo.desktop"
[[ -f "$entry" ]] || fail "no desktop entry at $entry"
for line in "Type=Application" "Exec=$prefix/bin/tekamo" "Icon=com.tekamo.desktop" \
    "Name=Parvilo" "Name[zh_CN]=塔卡墨" "Comment=Parvilo - notebook for copied text" \
    "Comment[zh_CN]=塔卡墨 - 摩卡簿"; do
    grep -qxF "$line" "$entry" || fail "the desktop entry lacks \"$line\": $(cat "$entry")"
done
for size in 16 24 32 48 64 128 256; do
    icon="$root/share/icons/hicolor/${size}x${size}/apps/com.tekamo.desktop.png"
    [[ "$(identify -format '%m %wx%h' "$icon" 2>/dev/null)" == "PNG ${size}x${size}" ]] ||
        fail "no ${size}x${size} PNG icon at $icon"
done
[[ -s "$root/share/icons/hicolor/scalable/apps/com.tekamo.desktop.svg" ]] || fail "no scalable icon"

# The installed copy runs by itself: nothing of the build tree is needed.
app="$root/bin/tekamo"
start_display
prepare_app_environment
export TEKAMO_TRACE_STARTUP=1
start_app
main=$(wait_for_main_window)
# Its page has loaded from the program and asked the program something: the web engine works.
wait_until 60 "the page to be answered" app_logged '^startup: first-command-answered '
# A page that has painted text has many colours, an empty window one or two.
page_painted() {
    local geometry
    geometry=$(xwininfo -id "$main" | awk '/Absolute upper-left X:/ { x = $4 }
        /Absolute upper-left Y:/ { y = $4 } /^ *Width:/ { w = $2 } /^ *Height:/ { h = $2 }
        END { print w "x" h "+" x "+" y }')
    (($(import -silent -window root -crop "$geometry" -format '%k' info:) > 8))
}
wait_until 60 "the page to be painted" page_painted
[[ "$(readlink "/proc/$app_pid/exe")" == "$app" ]] || fail "the running program is not the installed one"
mkdir -p "$shots"
save_screenshot "$shots/installed-program.png"
stop_app
((app_exit_code == 0)) || fail "the installed program ended with $app_exit_code"
echo "PASS: $main"
