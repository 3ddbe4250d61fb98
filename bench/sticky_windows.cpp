// The desktop program for the memory benchmark: each SIGUSR1 opens the sticky window of the
// next item (ids 1, 2, 3, ...) the way the main page's command would, and reports it on stderr.
#include <glib-unix.h>

#include <csignal>
#include <cstdio>

#include "app/app_run.h"

namespace {

const tekamo::Dispatcher* started_dispatcher = nullptr;
std::int64_t next_item = 1;

gboolean open_next_sticky(gpointer) {
    if (started_dispatcher != nullptr) {
        tekamo::Request request;
        request.command = "open_sticky_window";
        request.args = {{"itemId", next_item}};
        const tekamo::Reply reply = tekamo::invoke_and_wait(*started_dispatcher, request);
        std::fprintf(stderr, "bench: sticky-opened %lld %s\n", static_cast<long long>(next_item),
                     reply.ok ? "ok" : reply.value.dump().c_str());
        ++next_item;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    return tekamo::run(argc, argv, [](const tekamo::Dispatcher& dispatcher) {
        started_dispatcher = &dispatcher;
        g_unix_signal_add(SIGUSR1, open_next_sticky, nullptr);
        std::fprintf(stderr, "bench: ready\n");
    });
}
