#!/usr/bin/env bash
# Every window of the app carries the program icon at several sizes, dialogs included; the
# main window asks for the dark title bar, the quick and sticky windows follow the system.
# Usage: windows_carry_icon_and_theme.sh TEKAMO_BINARY SCREENSHOT_FOLDER GUI_DRIVER
app=$1
shots=$2
driver=$3
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

# The sizes of the images in a window's _NET_WM_ICON, as "16x16 24x24 ...".
icon_sizes() {
    xprop -notype -id "$1" 32c _NET_WM_ICON |
        awk -F' = ' 'NR == 1 { n = split($2, v, ", "); i = 1
            while (i < n) { w = v[i]; h = v[i + 1]; printf "%sx%s ", w, h; i += 2 + w * h } }'
}

has_program_icon() {
    local sizes
    sizes=$(icon_sizes "$1")
    [[ "$sizes" == *"16x16 "* && "$sizes" == *"32x32 "* && "$sizes" == *"256x256 "* ]]
}

start_display
prepare_app_environment
seed_item "note one"
start_driver
declare -A windows
windows[main]=$(wait_for_app_window "塔卡墨")
app_command open_quick
windows[quick]=$(wait_for_app_window "速记")
app_command open_sticky_window '{"itemId":1}'
windows[sticky]=$(wait_for_app_window "Parvilo 便签")
# The window maps before its page exists; a script sent earlier would reach nothing.
wait_for_page main
page_eval main 'setTimeout(() => alert("hello"), 0)'
windows[dialog]=$(wait_for_app_window "塔卡墨" "${windows[main]}")

for name in main quick sticky dialog; do
    has_program_icon "${windows[$name]}" ||
        fail "$name has no program icon: $(icon_sizes "${windows[$name]}")"
done
property_is "${windows[main]}" _GTK_THEME_VARIANT '_GTK_THEME_VARIANT(UTF8_STRING) = "dark"' ||
    fail "main: $(window_property "${windows[main]}" _GTK_THEME_VARIANT)"
for name in quick sticky; do
    [[ "$(window_property "${windows[$name]}" _GTK_THEME_VARIANT)" != *'"dark"'* ]] ||
        fail "$name: $(window_property "${windows[$name]}" _GTK_THEME_VARIANT)"
done
echo "PASS"
