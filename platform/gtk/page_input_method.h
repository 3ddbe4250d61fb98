#pragma once
// The input method of a page's view. The engine's own one hands the toolkit's context the
// view's window as its client, and the X input method then turns that window into an X window
// of its own, which the toolkit stops drawing: the page freezes once a text field has the
// keyboard. This one hands it the toplevel's window, which is an X window already.
#include <webkit2/webkit2.h>

namespace tekamo {

void use_toplevel_input_method(WebKitWebView* view);

}  // namespace tekamo
