# Shared by the desktop tests and the start-up benchmark (sourced, not run): a private X display
# with a window manager, the app on a data folder of its own, and checks that wait with a bound.
# Everything started here is ended when the sourcing script exits, however it exits.
#
# The sourcing script sets `app` (the tekamo binary) before calling start_app, and may set
# `shots` (a folder): a test that fails leaves a picture of its screen there.

# `app` comes from the sourcing script, which also reads `app_exit_code`.
# shellcheck disable=SC2034,SC2154
set -euo pipefail

# One folder for the display's files, the data folder, the runtime folder and the logs.
work="$(mktemp -d "${TMPDIR:-/tmp}/tekamo-gui.XXXXXX")"
started_pids=()
app_pid=""
own_display=""

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A command that ends the script through `set -e` names itself, so no failure is silent.
trap 'echo "FAIL: \"$BASH_COMMAND\" (line $LINENO) ended with status $?" >&2' ERR

# The ids of every process below `parent`, children first.
descendants_of() {
    local parent=$1 stat_file line fields child
    for stat_file in /proc/[0-9]*/stat; do
        read -r line 2>/dev/null <"$stat_file" || continue
        # The command name in parentheses may hold blanks: the fields start after its last ")".
        read -ra fields <<<"${line##*) }"
        if [[ "${fields[1]}" == "$parent" ]]; then
            child=${stat_file#/proc/}
            child=${child%/stat}
            descendants_of "$child"
            echo "$child"
        fi
    done
}

# A process that has ended but was not yet waited for still has its /proc entry, as a zombie.
alive() {
    local line
    read -r line 2>/dev/null <"/proc/$1/stat" || return 1
    [[ "${line##*) }" != Z* ]]
}

any_alive() {
    local pid
    for pid in "$@"; do
        alive "$pid" && return 0
    done
    return 1
}

# Ends one process and whatever it started: politely first, then for good after five seconds.
end_process_tree() {
    local pid=$1 tree=() i
    if alive "$pid"; then
        mapfile -t tree < <(descendants_of "$pid")
        tree+=("$pid")
        kill -TERM "${tree[@]}" 2>/dev/null || true
        for ((i = 0; i < 50; i++)); do
            any_alive "${tree[@]}" || break
            sleep 0.1
        done
        for i in "${tree[@]}"; do
            if alive "$i"; then kill -KILL "$i" 2>/dev/null || true; fi
        done
    fi
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local status=$? i
    if ((status != 0)) && [[ -n "${shots:-}" && -n "$own_display" ]]; then
        save_screenshot "$shots/$(basename "$0" .sh)-failed.png" 2>/dev/null || true
    fi
    if ((status != 0)) && [[ -s "$work/app.log" ]]; then
        echo "--- the app's standard error:" >&2
        tail -n 40 "$work/app.log" >&2
    fi
    for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
        end_process_tree "${started_pids[i]}"
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Polls `command...` every tenth of a second until it succeeds or `seconds` have passed.
wait_until() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < deadline)) || fail "timed out after ${seconds}s waiting for $what"
        sleep 0.1
    done
}

has_line() {
    (($(wc -l <"$1") > 0))
}

window_manager_running() {
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}

# A fresh Xvfb on the first free display number, and openbox on it. Exports DISPLAY.
start_display() {
    # A session of X only, whatever the caller's session is (global hotkeys need one).
    unset WAYLAND_DISPLAY XDG_SESSION_TYPE
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
        3>"$work/display" >"$work/xvfb.log" 2>&1 &
    started_pids+=($!)
    wait_until 30 "Xvfb to open a display" has_line "$work/display"
    own_display=":$(<"$work/display")"
    export DISPLAY="$own_display"
    # The stock configuration, whatever the user has made of theirs.
    XDG_CONFIG_HOME="$work/openbox-config" openbox --sm-disable >"$work/openbox.log" 2>&1 &
    started_pids+=($!)
    wait_until 30 "openbox to manage the display" window_manager_running
}

# The app's environment: its own data, runtime and desktop folders, so tests never meet each
# other's instance, and nothing of the user's is touched.
prepare_app_environment() {
    export APPDATA="$work/appdata" XDG_RUNTIME_DIR="$work/runtime"
    export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/share"
    mkdir -p "$APPDATA" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
}

# The database as the real start-up creates it (through tekamo-headless beside the app), so
# that rows can be written before the app starts.
create_database() {
    local headless
    headless="$(dirname "$app")/tekamo-headless"
    [[ -x "$headless" ]] || fail "$headless is missing"
    "$headless" </dev/null >/dev/null
    [[ -f "$APPDATA/Tekamo/data.db" ]] || fail "tekamo-headless made no database"
}

# Writes rows of the `settings` table before the app starts. Arguments: key value ...
seed_settings() {
    create_database
    local sql="" key value
    while (($#)); do
        key=$1 value=$2
        shift 2
        sql+="INSERT OR REPLACE INTO settings(k, v) VALUES ('$key', '$value');"
    done
    sqlite3 "$APPDATA/Tekamo/data.db" "$sql"
}

# Starts the app in the background; its standard error goes to $work/app.log.
start_app() {
    "$app" </dev/null >"$work/app.out" 2>"$work/app.log" &
    app_pid=$!
    started_pids+=("$app_pid")
}

# The X id of the app's main window, once it is mapped (the title alone would also match
# other programs' windows, so the class is checked too).
main_window_id() {
    local id
    for id in $(xdotool search --onlyvisible --classname '^tekamo$' 2>/dev/null); do
        if [[ "$(xdotool getwindowname "$id" 2>/dev/null)" == "塔卡墨" ]]; then
            echo "$id"
            return 0
        fi
    done
    return 1
}

# Polls `finder...` (which prints an id and succeeds once it finds one) and prints the first id
# it found. One lookup only: xdotool gives up on a search when any window in the tree goes
# away while it looks, so a second lookup of a mapped window can come back empty.
wait_for_id() {
    local seconds=$1 what=$2 id
    shift 2
    local deadline=$((SECONDS + seconds))
    until id=$("$@"); do
        ((SECONDS < deadline)) || fail "timed out after ${seconds}s waiting for $what"
        sleep 0.1
    done
    echo "$id"
}

wait_for_main_window() {
    wait_for_id 60 "the main window to map" main_window_id
}

# Asks the app to end as a desktop session would (SIGTERM); its exit code lands in
# app_exit_code. Not to be called in a subshell: it waits for the app.
app_ended() {
    ! alive "$app_pid"
}

stop_app() {
    kill -TERM "$app_pid"
    wait_until 30 "the app to end after SIGTERM" app_ended
    local i
    app_exit_code=0
    wait "$app_pid" || app_exit_code=$?
    # Waited for: its id may now belong to someone else, so the clean-up must forget it.
    for i in "${!started_pids[@]}"; do
        [[ "${started_pids[i]}" != "$app_pid" ]] || unset 'started_pids[i]'
    done
    started_pids=("${started_pids[@]}")
    app_pid=""
}

app_logged() {
    grep -q -- "$1" "$work/app.log"
}

# The value of one X property of a window, as xprop prints it ("" when it is not set).
window_property() {
    xprop -id "$1" "$2" 2>/dev/null | grep -v 'not found' || true
}

property_is() {
    [[ "$(window_property "$1" "$2")" == "$3" ]]
}

property_contains() {
    [[ "$(window_property "$1" "$2")" == *"$3"* ]]
}

active_window_is() {
    [[ "$(xdotool getactivewindow 2>/dev/null)" == "$1" ]]
}

# Saves the whole screen as PNG.
save_screenshot() {
    mkdir -p "$(dirname "$1")"
    import -window root "$1"
}

# Crops window $1 out of a fresh picture of the screen into $2.
save_window_picture() {
    local info x y width height
    info=$(xwininfo -id "$1")
    x=$(sed -n 's/^ *Absolute upper-left X: *//p' <<<"$info")
    y=$(sed -n 's/^ *Absolute upper-left Y: *//p' <<<"$info")
    width=$(sed -n 's/^ *Width: *//p' <<<"$info")
    height=$(sed -n 's/^ *Height: *//p' <<<"$info")
    save_screenshot "$work/screen.png"
    convert "$work/screen.png" -crop "${width}x${height}+${x}+${y}" +repage "$2"
}

# --- The app with a control line (tekamo-gui-driver, the sourcing script's `driver`) ---------
# Requests go in through a pipe; every answer is one line of $work/app.out with the request's id.

app_ready() {
    grep -q '^{"ready":true}$' "$work/app.out"
}

# Starts the driver in place of the app and waits until its start-up sequence has returned.
start_driver() {
    [[ -x "${driver:-}" ]] || fail "tekamo-gui-driver is missing: ${driver:-}"
    mkfifo "$work/control"
    "$driver" <"$work/control" >"$work/app.out" 2>"$work/app.log" &
    app_pid=$!
    started_pids+=("$app_pid")
    exec {control_fd}>"$work/control"
    # A request to an app that has ended must fail the test, not end the script unannounced.
    trap '' PIPE
    wait_until 60 "the app to start" app_ready
}

last_request=0
answer=""

answered() {
    answer=$(grep -m 1 "^{\"id\":$1," "$work/app.out") || return 1
}

# Sends one request (a JSON object, without its id) and waits for its answer line, which is
# left in `answer`. Not to be called in a subshell: the ids would repeat.
ask_app() {
    local request=$1
    last_request=$((last_request + 1))
    printf '{"id":%d,%s\n' "$last_request" "${request#\{}" 1>&"$control_fd" 2>/dev/null ||
        fail "the app has ended before $request"
    wait_until 30 "the answer to $request" answered "$last_request"
}

# Runs a command as `window`'s page would; fails unless it succeeds.
app_command() {
    local command=$1 args=${2:-"{}"} window=${3:-main}
    ask_app "{\"cmd\":\"$command\",\"args\":$args,\"window\":\"$window\"}"
    [[ "$answer" == *'"reply":{"ok":true'* ]] || fail "$command: $answer"
}

# Runs script in a window's page; the answer line (its "value" or "error") is left in `answer`.
page_eval() {
    local window=$1 script=$2 quoted
    quoted=$(jq -Rn --arg s "$script" '$s')
    ask_app "{\"eval\":$quoted,\"window\":\"$window\"}"
}

# True when `script`, evaluated in the page of window $1, answers the JSON value $3.
page_says() {
    page_eval "$1" "$2"
    [[ "$answer" == *"\"value\":$3"* ]]
}

# The page itself, not the blank document a view shows before its page starts loading.
page_complete() {
    page_eval "$1" 'location.protocol !== "about:" && document.readyState'
    [[ "$answer" == *'"value":"complete"'* ]]
}

wait_for_page() {
    wait_until 30 "the $1 page to load" page_complete "$1"
}

# Adds an item to the database before the app starts; its id is 1, 2, ... in order.
seed_item() {
    [[ -f "$APPDATA/Tekamo/data.db" ]] || create_database
    sqlite3 "$APPDATA/Tekamo/data.db" "INSERT INTO items(type, title, content, created_at,
        updated_at) VALUES ('text', '$1', '$1', '2024-01-01 00:00:00', '2024-01-01 00:00:00')"
}

# The X id of a shown window of the app with this title, other than `except` when given.
app_window_id() {
    local title=$1 except=${2:-} id
    for id in $(xdotool search --onlyvisible --classname '^tekamo' 2>/dev/null); do
        if [[ "$id" != "$except" && "$(xdotool getwindowname "$id" 2>/dev/null)" == "$title" ]]; then
            echo "$id"
            return 0
        fi
    done
    return 1
}

app_window_mapped() {
    app_window_id "$@" >/dev/null
}

# Arguments: title [except]
wait_for_app_window() {
    wait_for_id 30 "the window \"$1\" to map" app_window_id "$@"
}

# The X id of a shown window of this class (a regular expression), once one is mapped.
first_window_of_class() {
    local ids
    ids=$(xdotool search --onlyvisible --classname "$1" 2>/dev/null) && [[ -n "$ids" ]] || return 1
    echo "${ids%%$'\n'*}"
}

wait_for_window_of_class() {
    wait_for_id 30 "a window of class $1 to map" first_window_of_class "$1"
}

# "WIDTHxHEIGHT" of an X window (without a window manager's frame).
window_size() {
    xwininfo -id "$1" | awk '/^ *Width:/ { w = $2 } /^ *Height:/ { h = $2 } END { print w "x" h }'
}
