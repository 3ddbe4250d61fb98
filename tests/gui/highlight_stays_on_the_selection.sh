#!/usr/bin/env bash
# The list's highlight stays on the selected row when the language changes: the rows are built
# anew and the highlight placed from their offsets, which this web engine works out for a page
# of rows only once it is drawn.
# Usage: highlight_stays_on_the_selection.sh TEKAMO_BINARY SCREENSHOT_FOLDER GUI_DRIVER
app=$1
shots=$2
driver=$3
# shellcheck source=tests/gui/harness.sh
source "$(dirname "$0")/harness.sh"

# The selected row's id and how far the highlight's top is from the row's, in px.
HIGHLIGHT='(() => {
  const row = document.querySelector("#list-items .item.selected");
  const slider = document.getElementById("list-slider");
  const gap = slider.getBoundingClientRect().top - row.getBoundingClientRect().top;
  return row.dataset.id + " " + Math.round(gap);
})()'

highlight_on() {
    page_says main "$HIGHLIGHT" "\"$1 0\""
}

start_display
prepare_app_environment
for n in 1 2 3 4 5 6; do
    seed_item "note $n"
done
start_driver
wait_for_page main
wait_until 30 "the list to show" highlight_on 6

# The fourth row, newest first.
page_eval main 'document.querySelectorAll("#list-items .item")[3].click(); true'
wait_until 30 "the highlight to reach the fourth row" highlight_on 3

# As another window announces it: the page re-lays its chips out at once, before the next
# frame places the highlight.
page_eval main 'window.tekamo.emit("language-changed", { lang: "en" }); true'
wait_until 30 "the page to turn English" page_says main 'document.documentElement.lang' '"en"'
page_eval main 'window.framesLater = false;
  requestAnimationFrame(() => requestAnimationFrame(() => { window.framesLater = true; }));
  true'
wait_until 30 "two frames after the change" page_says main 'window.framesLater' true
page_eval main "$HIGHLIGHT"
[[ "$answer" == *'"value":"3 0"'* ]] || fail "highlight after the change: $answer"
echo "PASS"
