#!/usr/bin/env bash
# With always on top and translucency when unfocused saved, the main window starts pinned
# (_NET_WM_STATE_ABOVE); it turns 80 % opaque when another window takes the focus, and opaque
# again when it gets the focus back.
# Usage: translucent_when_pinned_and_unfocused.sh TEKAMO_BINARY SCREENSHOT_FOLDER
app=$1
shots=$2
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

# 80 % of 0xffffffff, as GTK writes it for an opacity of 204/255.
readonly eighty_percent='_NET_WM_WINDOW_OPACITY(CARDINAL) = 3435973836'

start_display
prepare_app_environment
seed_settings always_on_top 1 blur_translucent 1 blur_opacity 80
start_app
main=$(wait_for_main_window)
wait_until 30 "main to be pinned on top" property_contains "$main" _NET_WM_STATE _NET_WM_STATE_ABOVE
wait_until 30 "main to have the focus" active_window_is "$main"

# Any other client will do to take the focus away.
xmessage -name tekamo-gui-other "other window" >/dev/null 2>&1 &
started_pids+=($!)
other=$(wait_for_window_of_class '^tekamo-gui-other$')
xdotool windowactivate "$other"
wait_until 30 "the other window to have the focus" active_window_is "$other"
wait_until 30 "main to turn 80 % opaque" \
    property_is "$main" _NET_WM_WINDOW_OPACITY "$eighty_percent"
property_contains "$main" _NET_WM_STATE _NET_WM_STATE_ABOVE || fail "main lost always on top"

xdotool windowactivate "$main"
wait_until 30 "main to have the focus again" active_window_is "$main"
wait_until 30 "main to turn opaque again" property_is "$main" _NET_WM_WINDOW_OPACITY ""
echo "PASS"
