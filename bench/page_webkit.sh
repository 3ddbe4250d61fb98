#!/usr/bin/env bash
# Search to rows painted in the program's own WebKit main window, under Xvfb with openbox, on a
# copy of a data folder (bench/page_bench.mjs makes one of 100,000 items and runs this after its
# Chromium figures, so both stand side by side). The page notes with its own clock
# (performance.now()) when each list_items request leaves it through the native channel, when the
# answer is back, and the frame after the rows changed (requestAnimationFrame, then a task); the
# script reads the marks through the control line of tekamo-gui-driver, and prints where the time
# went: the round trip, the page's script until the rows are in the document, and the frame.
# Beside it, the same search timed to the window's first draw of its page after the rows are in
# the document: the moment the program hands the engine's picture to the display (the driver
# logs each draw on the page's own clock). Then a pin, from the click to the frame after the list
# the page reloads, split the same way.
# The search box waits for the typing to pause (SEARCH_PAUSE_MS in src/items.js) before it asks:
# that pause is not counted, as in the Chromium figure.
# Usage: page_webkit.sh GUI_DRIVER DATA_FOLDER [RUNS]
driver=$(realpath "$1")
app=$driver
data=$(realpath "$2")
runs=${3:-24}
readonly warmup=4
readonly terms=(server deploy token market)
readonly target_ms=50
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/../tests/gui/harness.sh"

readonly probe="(() => {
  const marks = { sent: [], back: [], results: [] };
  window.bench = marks;
  const channel = window.webkit.messageHandlers.tekamo;
  const post = channel.postMessage.bind(channel);
  channel.postMessage = (message) => {
    const listing = message && message.cmd === 'list_items';
    if (listing) {
      marks.sent.push(performance.now());
      marks.sentAt = performance.timeOrigin + performance.now();
    }
    const answer = post(message);
    return listing ? answer.then((reply) => { marks.back.push(performance.now()); return reply; })
                   : answer;
  };
  marks.search = (text) => {
    marks.sent = []; marks.back = [];
    const rows = document.getElementById('list-items');
    const watcher = new MutationObserver(() => {
      watcher.disconnect();
      const rendered = performance.now();
      marks.renderedAt = performance.timeOrigin + rendered;
      requestAnimationFrame(() => setTimeout(() => {
        const end = performance.now();
        marks.results.push([end - marks.sent[0], end - marks.back[0],
                            marks.back[0] - marks.sent[0], rendered - marks.back[0],
                            end - rendered]);
      }, 0));
    });
    watcher.observe(rows, { childList: true });
    const box = document.getElementById('search');
    box.value = text;
    box.dispatchEvent(new Event('input', { bubbles: true }));
  };
  return true;
})()"

page_value() {
    page_eval main "$1"
    value=$(jq -r '.value' <<<"$answer")
}

results_reach() {
    page_value 'window.bench.results.length'
    ((value >= $1))
}

page_ready() {
    page_value 'document.documentElement.dataset.ready === "1"'
    [[ "$value" == true ]]
}

median() {
    sort -n | awk '{v[NR] = $1} END {printf "%.1f", v[int((NR + 1) / 2)]}'
}

p90() {
    sort -n | awk '{v[NR] = $1} END {i = int(NR * 0.9) + 1; if (i > NR) i = NR; printf "%.1f", v[i]}'
}

start_display
prepare_app_environment
cp -r "$data/." "$APPDATA/"
# On disk before the start: else the first checkpoint's flush waits for the whole copy.
sync "$APPDATA/Tekamo/data.db"
start_driver
wait_for_page main
wait_until 60 "the main page to be ready" page_ready
page_value "$probe"
[[ "$value" == true ]] || fail "the probe did not install: $answer"

# Milliseconds from the request to the window's first draw after the rows were in the document,
# into `drawn` (the driver's answer with the draws is in `answer`; asks run in this shell, which
# counts their ids).
request_to_window_draw() {
    local draws marks
    draws=$(jq -c '.draws' <<<"$answer")
    page_eval main '[window.bench.sentAt, window.bench.renderedAt]'
    marks=$(jq -c '.value' <<<"$answer")
    drawn=$(jq -rn --argjson d "$draws" --argjson m "$marks" \
        '[$d[] | select(. >= $m[1])] | if length > 0 then (.[0] - $m[0]) else "none" end')
}

ask_app '{"draws":"main"}'
: >"$work/window.ms"
for ((run = 0; run < runs; run++)); do
    ask_app '{"draws":"main"}'
    page_eval main "window.bench.search('${terms[run % ${#terms[@]}]}')"
    wait_until 30 "search $run to paint" results_reach $((run + 1))
    ask_app '{"draws":"main"}'
    request_to_window_draw
    ((run < warmup)) || echo "$drawn" >>"$work/window.ms"
done
page_value "window.bench.results.slice($warmup).map((r) => r.join(' ')).join('\n')"
printf '%s\n' "$value" >"$work/search.ms"
page_value 'document.visibilityState'
visibility=$value

# A pin as the user meets it: the click on the detail pane's pin button to the frame after the
# list the page reloads, split into the set_pinned round trip, the list_items round trip, the
# reply to the rows in the document and the rows to the frame after. Each click waits until the
# rows that the previous one animated have settled. Beside it, set_pinned sent back to back and
# the cheapest command (stats: the channel itself), as means: the page's clock counts whole
# milliseconds.
readonly pin_probe="(() => {
  const marks = window.bench;
  marks.pins = [];
  marks.log = [];
  const channel = window.webkit.messageHandlers.tekamo;
  const post = channel.postMessage.bind(channel);
  channel.postMessage = (message) => {
    const entry = { cmd: message && message.cmd, sent: performance.now() };
    marks.log.push(entry);
    return post(message).then((reply) => { entry.back = performance.now(); return reply; });
  };
  marks.pin = () => {
    marks.log = [];
    const start = performance.now();
    const watcher = new MutationObserver(() => {
      watcher.disconnect();
      const rendered = performance.now();
      requestAnimationFrame(() => setTimeout(() => {
        const end = performance.now();
        const pin = marks.log.find((e) => e.cmd === 'set_pinned');
        const list = marks.log.find((e) => e.cmd === 'list_items');
        marks.pins.push([end - start, pin.back - pin.sent, list.back - list.sent,
                         rendered - list.back, end - rendered]);
      }, 0));
    });
    watcher.observe(document.getElementById('list-items'), { childList: true });
    document.getElementById('btn-pin').click();
  };
  const meanOf = async (cmd, args, n) => {
    const start = performance.now();
    for (let i = 0; i < n; i++) {
      await post({ kind: 'invoke', cmd, args: args(i) });
    }
    return (performance.now() - start) / n;
  };
  marks.timeAlone = async (id, n) => {
    const pinned = await meanOf('set_pinned', (i) => ({ id, pinned: i % 2 === 0 }), n);
    const floor = await meanOf('stats', () => ({}), n);
    marks.alone = [pinned, floor];
  };
  return true;
})()"

rows_settled() {
    page_value 'document.getAnimations().filter((a) => a.playState === "running" &&
        a.effect.getComputedTiming().endTime !== Infinity).length === 0'
    [[ "$value" == true ]]
}

pins_reach() {
    page_value 'window.bench.pins.length'
    ((value >= $1))
}

alone_timed() {
    page_value 'Array.isArray(window.bench.alone)'
    [[ "$value" == true ]]
}

page_eval main "window.bench.search('')"
wait_until 30 "the unfiltered list" results_reach $((runs + 1))
page_value "$pin_probe"
[[ "$value" == true ]] || fail "the pin probe did not install: $answer"
for ((run = 0; run < runs; run++)); do
    wait_until 30 "the rows to settle" rows_settled
    page_eval main 'window.bench.pin()'
    wait_until 30 "pin $run to paint" pins_reach $((run + 1))
done
page_value "window.bench.pins.slice($warmup).map((r) => r.join(' ')).join('\n')"
printf '%s\n' "$value" >"$work/pin.ms"
page_eval main 'window.bench.timeAlone(Number(document.querySelector("#list-items .item.selected").dataset.id), 100)'
wait_until 60 "set_pinned sent back to back" alone_timed
page_value 'window.bench.alone.map((v) => v.toFixed(2)).join(" ")'
read -r pin_alone channel_floor <<<"$value"
stop_app

painted=$(awk '{print $1}' "$work/search.ms" | median)
verdict=$(awk -v v="$painted" -v l="$target_ms" 'BEGIN {print (v <= l) ? "met" : "missed"}')
echo "WebKit main window (tekamo-gui-driver): search to first page painted: median $painted ms," \
    "p90 $(awk '{print $1}' "$work/search.ms" | p90) ms; of it in the page, reply to paint:" \
    "median $(awk '{print $2}' "$work/search.ms" | median) ms | target <= $target_ms ms $verdict"
drawn_median=$(grep -v none "$work/window.ms" | median)
drawn_verdict=$(awk -v v="$drawn_median" -v l="$target_ms" 'BEGIN {print (v <= l) ? "met" : "missed"}')
echo "  to the window's first draw after the rows: median $drawn_median ms," \
    "p90 $(grep -v none "$work/window.ms" | p90) ms ($(grep -c none "$work/window.ms") of" \
    "$(wc -l <"$work/window.ms") searches drew nothing after the rows) |" \
    "target <= $target_ms ms $drawn_verdict"
echo "  split (medians): request to reply $(awk '{print $3}' "$work/search.ms" | median) ms," \
    "reply to rows in the document $(awk '{print $4}' "$work/search.ms" | median) ms," \
    "rows to the frame after $(awk '{print $5}' "$work/search.ms" | median) ms (page $visibility)"
echo "pin, click to the frame after the reloaded list: median $(awk '{print $1}' "$work/pin.ms" |
    median) ms, p90 $(awk '{print $1}' "$work/pin.ms" | p90) ms"
echo "  split (medians): set_pinned round trip $(awk '{print $2}' "$work/pin.ms" | median) ms," \
    "list_items round trip $(awk '{print $3}' "$work/pin.ms" | median) ms," \
    "reply to rows in the document $(awk '{print $4}' "$work/pin.ms" | median) ms," \
    "rows to the frame after $(awk '{print $5}' "$work/pin.ms" | median) ms"
echo "  set_pinned sent back to back: mean $pin_alone ms, beside stats (the channel alone)" \
    "$channel_floor ms"
