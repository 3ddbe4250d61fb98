#include "platform/gtk/page_restart.h"

#include <glib.h>

#include <cstdio>
#include <deque>
#include <map>
#include <string>

namespace tekamo {

namespace {

// A page that keeps ending would only end again: after this many restarts within a minute its
// window is left as it is.
constexpr std::size_t kRestartsPerMinute = 3;
constexpr gint64 kMinuteUs = 60 * G_USEC_PER_SEC;

std::map<std::string, std::deque<gint64>>& restarts_by_window() {
    // Never destroyed (the exit-lifetime rule in platform/platform.cpp).
    static auto& restarts = *new std::map<std::string, std::deque<gint64>>;
    return restarts;
}

// True when the window may restart its page once more now; counts the restart.
bool restart_allowed(const std::string& label) {
    std::deque<gint64>& times = restarts_by_window()[label];
    const gint64 now = g_get_monotonic_time();
    while (!times.empty() && now - times.front() > kMinuteUs) {
        times.pop_front();
    }
    if (times.size() >= kRestartsPerMinute) {
        return false;
    }
    times.push_back(now);
    return true;
}

const char* reason_text(WebKitWebProcessTerminationReason reason) {
    return reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit" : "crashed";
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        return;  // the program ended it itself
    }
    const std::string label = static_cast<const char*>(data);
    HostWindow* window = find_window(label);
    if (window == nullptr || window->view != view || window->closing) {
        return;
    }
    if (!restart_allowed(label)) {
        std::fprintf(stderr, "tekamo: the page of window \"%s\" %s again; not loaded again\n",
                     label.c_str(), reason_text(reason));
        return;
    }
    std::fprintf(stderr, "tekamo: the page of window \"%s\" %s; loading it again\n", label.c_str(),
                 reason_text(reason));
    webkit_web_view_load_uri(view, window->page_uri.c_str());
}

}  // namespace

void restart_page_when_its_process_ends(HostWindow& record) {
    g_signal_connect_data(
        record.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
        g_strdup(record.label.c_str()), [](gpointer data, GClosure*) { g_free(data); },
        GConnectFlags{});
}

}  // namespace tekamo
