// The browser-test server: serves the pages from the source folder under their security policy
// and carries the page bridge's HTTP transport to the real dispatcher over the headless desktop.
// Usage: tekamo-test-server [PORT]   (0 or nothing: a free port; "listening on PORT" is printed)
#include <httplib.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "config/app_config.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "ipc/json_input.h"
#include "ipc/worker_pool.h"
#include "platform/headless/headless_platform.h"
#include "platform/headless/json_lines.h"
#include "platform/process_setup.h"
#include "shell/command_table.h"
#include "shell/exit.h"
#include "shell/setup.h"
#include "shell/windows.h"
#include "store/app_error.h"
#include "store/app_state.h"

#ifndef TEKAMO_SOURCE_DIR
#error "TEKAMO_SOURCE_DIR must name the source folder"
#endif

namespace tekamo {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Every page's event stream has its own queue; an event goes to each stream open at that moment.
class EventHub {
  public:
    struct Stream {
        std::deque<std::string> messages;
    };

    std::shared_ptr<Stream> subscribe() {
        auto stream = std::make_shared<Stream>();
        std::lock_guard lock(mutex_);
        streams_.push_back(stream);
        return stream;
    }

    void unsubscribe(const std::shared_ptr<Stream>& stream) {
        std::lock_guard lock(mutex_);
        std::erase(streams_, stream);
    }

    void publish(const std::string& message) {
        {
            std::lock_guard lock(mutex_);
            for (const auto& stream : streams_) {
                stream->messages.push_back(message);
            }
        }
        wake_.notify_all();
    }

    // The next message of `stream`; "" when none came within `wait`; nothing once stopped.
    std::optional<std::string> next(Stream& stream, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, wait, [&] { return stopped_ || !stream.messages.empty(); });
        if (stopped_) {
            return std::nullopt;
        }
        if (stream.messages.empty()) {
            return std::string();
        }
        std::string message = std::move(stream.messages.front());
        stream.messages.pop_front();
        return message;
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<Stream>> streams_;
    bool stopped_ = false;
};

std::string sse_message(std::string_view name, const ordered& payload) {
    ordered data;
    data["event"] = to_valid_utf8(name);
    data["payload"] = payload;
    return "data: " + data.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

// Commands that exist for the browser tests only: the product has no command yet that answers
// an error object, or that opens a window without an item behind it; and the user's answer to a
// folder picker.
Reply locked_error_command(const CommandContext&) {
    return Reply::error_object(app_error_to_json(make_app_error(kLocked, kLockedMessage)));
}

Reply create_window_command(const CommandContext& context) {
    WindowSpec spec;
    spec.label = context.args.text("label");
    spec.url = context.args.text("url");
    if (auto created = context.platform->create_window(spec); !created) {
        return Reply::error_text(created.error());
    }
    return Reply::success();
}

// The headless clipboard, set and read by the tests the way another program would: a text, or
// with "imageWidth" and "imageHeight" an opaque grey picture of that size. Without either the
// clipboard is emptied.
Reply set_clipboard_command(const CommandContext& context) {
    const auto text = context.args.optional_text("text");
    const auto width = context.args.optional_count("imageWidth");
    const auto height = context.args.optional_count("imageHeight");
    PlatformResult done;
    if (width && height) {
        RgbaImage picture{*width, *height, {}};
        picture.rgba.assign(std::size_t{*width} * *height * 4, 0x80);
        done = context.platform->write_clipboard_image(picture);
    } else if (text) {
        done = context.platform->write_clipboard_text(*text, false);
    } else {
        done = context.platform->clear_clipboard();
    }
    if (!done) {
        return Reply::error_text(done.error());
    }
    return Reply::success();
}

Reply read_clipboard_command(const CommandContext& context) {
    const auto text = context.platform->read_clipboard_text();
    ordered value;
    value["text"] = text ? ordered(to_valid_utf8(*text)) : ordered();
    value["image"] = context.platform->read_clipboard_image().has_value();
    return Reply::success(value);
}

// The desktop behind the server, for the commands that act as the user on it.
std::shared_ptr<HeadlessDesktop>& server_desktop() {
    static std::shared_ptr<HeadlessDesktop> desktop;
    return desktop;
}

// The answer of the next folder picker: a path, or null for a cancelled one.
Reply queue_folder_answer_command(const CommandContext& context) {
    std::optional<std::string> path = context.args.optional_text("path");
    std::lock_guard lock(server_desktop()->mutex);
    server_desktop()->folder_answers.push_back(std::move(path));
    return Reply::success();
}

std::vector<CommandRow> server_command_table() {
    std::vector<CommandRow> rows(command_table().begin(), command_table().end());
    rows.push_back(
        {"e2e_locked_error", CommandMode::sync, ErrorForm::object, locked_error_command});
    rows.push_back(
        {"e2e_create_window", CommandMode::sync, ErrorForm::text, create_window_command});
    rows.push_back(
        {"e2e_set_clipboard", CommandMode::sync, ErrorForm::text, set_clipboard_command});
    rows.push_back(
        {"e2e_read_clipboard", CommandMode::sync, ErrorForm::text, read_clipboard_command});
    rows.push_back(
        {"e2e_queue_folder", CommandMode::sync, ErrorForm::text, queue_folder_answer_command});
    return rows;
}

// Exact types for the files the pages are made of; anything else is not served.
std::optional<std::string> mime_type(const fs::path& file) {
    static const std::map<std::string, std::string> kTypes{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
    };
    const auto found = kTypes.find(file.extension().string());
    if (found == kTypes.end()) {
        return std::nullopt;
    }
    return found->second;
}

// The file below the page folder that a request path names, or nothing for a path that
// leaves the folder, names a hidden file or has an empty segment.
std::optional<fs::path> page_file(const fs::path& root, std::string_view request_path) {
    if (request_path == "/") {
        request_path = "/index.html";
    }
    if (request_path.empty() || request_path.front() != '/') {
        return std::nullopt;
    }
    fs::path file = root;
    std::string_view rest = request_path.substr(1);
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment.empty() || segment.front() == '.' ||
            segment.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
            return std::nullopt;
        }
        file /= segment;
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
        return std::nullopt;
    }
    return file;
}

void serve_page_file(const fs::path& root, const httplib::Request& request,
                     httplib::Response& response) {
    const auto file = page_file(root, request.path);
    const auto type = file ? mime_type(*file) : std::nullopt;
    if (!type) {
        response.status = 404;
        response.set_content("not found", "text/plain; charset=utf-8");
        return;
    }
    std::ifstream in(*file, std::ios::binary);
    std::string body{std::istreambuf_iterator<char>(in), {}};
    response.set_header("Content-Security-Policy", std::string(content_security_policy()));
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Cache-Control", "no-store");
    response.set_content(std::move(body), type->c_str());
}

// The script the desktop hands a page before its first paint, from the settings as they are.
void serve_page_boot(httplib::Response& response) {
    AppState* state = registered_app_state();
    if (state == nullptr) {
        response.status = 503;
        response.set_content("not started", "text/plain; charset=utf-8");
        return;
    }
    response.set_header("Content-Security-Policy", std::string(content_security_policy()));
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Cache-Control", "no-store");
    response.set_content(page_boot_script(settings_snapshot(*state)),
                         "text/javascript; charset=utf-8");
}

// Sent uncompressed, as the desktop's channel does: the server brotli-compresses a reply typed
// exactly "application/json" at the slowest level, some 60 ms for a page of items.
void answer(httplib::Response& response, const Reply& reply, int status = 200) {
    response.status = status;
    response.set_content(reply_envelope(reply).dump(-1, ' ', false, json::error_handler_t::replace),
                         "application/json; charset=utf-8");
}

std::string refusal_text(std::string_view label, std::string_view what) {
    return "window `" + to_valid_utf8(label) + "` is not allowed to " + std::string(what);
}

// A transport request body: a JSON object naming its window.
struct Posted {
    ordered body;
    std::string window;
};

std::expected<Posted, std::string> read_posted(const httplib::Request& request) {
    Posted posted;
    auto read = parse_ordered_json_input(request.body);
    if (!read) {
        return std::unexpected("the request body is " + read.error());
    }
    posted.body = std::move(*read);
    if (!posted.body.is_object()) {
        return std::unexpected("the request body is not a JSON object");
    }
    const auto window = posted.body.find("window");
    if (window == posted.body.end() || !window->is_string()) {
        return std::unexpected("\"window\" must be a window label");
    }
    posted.window = window->get<std::string>();
    return posted;
}

std::optional<std::string> text_field(const ordered& body, std::string_view key) {
    const auto found = body.find(key);
    if (found == body.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

class TransportServer {
  public:
    TransportServer(const Dispatcher& dispatcher, std::shared_ptr<EventHub> hub, fs::path pages)
        : dispatcher_(dispatcher), hub_(std::move(hub)), pages_(std::move(pages)) {}

    void install(httplib::Server& server) {
        server.Post("/__tekamo/invoke", [this](const auto& req, auto& res) { invoke(req, res); });
        server.Post("/__tekamo/emit", [this](const auto& req, auto& res) { emit(req, res); });
        server.Post("/__tekamo/window", [this](const auto& req, auto& res) { window(req, res); });
        server.Get("/__tekamo/events", [this](const auto& req, auto& res) { events(req, res); });
        server.Get(std::string(kPageBootAsset),
                   [](const auto&, httplib::Response& res) { serve_page_boot(res); });
        server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            serve_page_file(pages_, req, res);
        });
    }

  private:
    // Synchronous commands, emits and window operations run one at a time, as on the
    // desktop's event-loop thread; asynchronous commands go on to the workers.
    void invoke(const httplib::Request& request, httplib::Response& response) {
        auto posted = read_posted(request);
        const auto command = posted ? text_field(posted->body, "cmd") : std::nullopt;
        if (!command) {
            answer(response, Reply::error_text(posted ? "\"cmd\" must be a text" : posted.error()),
                   400);
            return;
        }
        Request call;
        call.command = *command;
        call.window = posted->window;
        if (const auto args = posted->body.find("args");
            args != posted->body.end() && !args->is_null()) {
            call.args = json(*args);
        }
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        bool handled = false;
        {
            std::lock_guard loop(event_loop_);
            handled = invoke_handler(dispatcher_, std::move(call), [promise](Reply reply) {
                promise->set_value(std::move(reply));
            });
        }
        answer(response,
               handled ? future.get() : Reply::error_text(command_not_found_text(*command)));
    }

    void emit(const httplib::Request& request, httplib::Response& response) {
        auto posted = read_posted(request);
        if (!posted) {
            answer(response, Reply::error_text(posted.error()), 400);
            return;
        }
        const auto name = text_field(posted->body, "event");
        if (!window_may(posted->window, PageOperation::event_emit)) {
            answer(response, Reply::error_text(refusal_text(posted->window, "emit events")));
            return;
        }
        if (!name || !is_valid_event_name(*name)) {
            answer(response, Reply::error_text("the event name may only hold letters, digits, "
                                               "\"-\", \"/\", \":\" and \"_\""));
            return;
        }
        const auto payload = posted->body.find("payload");
        {
            std::lock_guard loop(event_loop_);
            emit_event(*name, payload == posted->body.end() ? ordered() : *payload);
        }
        answer(response, Reply::success());
    }

    void window(const httplib::Request& request, httplib::Response& response) {
        auto posted = read_posted(request);
        if (!posted) {
            answer(response, Reply::error_text(posted.error()), 400);
            return;
        }
        const auto op = text_field(posted->body, "op");
        std::lock_guard loop(event_loop_);
        if (op == "drag") {
            answer(response, start_dragging(posted->window));
        } else if (op == "close") {
            answer(response, close_own_window(posted->window));
        } else {
            answer(response, Reply::error_text("\"op\" must be \"drag\" or \"close\""), 400);
        }
    }

    static Reply start_dragging(const std::string& label) {
        if (!window_may(label, PageOperation::start_dragging)) {
            return Reply::error_text(refusal_text(label, "start dragging"));
        }
        // The headless desktop has no pointer: a granted drag has nothing more to do.
        return Reply::success();
    }

    static Reply close_own_window(const std::string& label) {
        if (!window_may(label, PageOperation::close_window)) {
            return Reply::error_text(refusal_text(label, "close itself"));
        }
        if (auto closed = current_platform()->close_window(label); !closed) {
            return Reply::error_text(closed.error());
        }
        return Reply::success();
    }

    void events(const httplib::Request& request, httplib::Response& response) {
        const std::string label = request.get_param_value("window");
        if (!window_may(label, PageOperation::event_listen)) {
            response.status = 403;
            response.set_content(refusal_text(label, "listen to events"),
                                 "text/plain; charset=utf-8");
            return;
        }
        // Subscribed before the answer starts, so an event emitted once the page saw the
        // stream open is never missed.
        auto stream = hub_->subscribe();
        auto greeted = std::make_shared<bool>(false);
        response.set_header("Cache-Control", "no-store");
        response.set_chunked_content_provider(
            "text/event-stream",
            [hub = hub_, stream, greeted](std::size_t, httplib::DataSink& sink) {
                std::string chunk;
                if (!*greeted) {
                    *greeted = true;
                    chunk = ": open\n\n";
                } else {
                    auto message = hub->next(*stream, std::chrono::seconds(10));
                    if (!message) {
                        return false;
                    }
                    chunk = message->empty() ? ": keep-alive\n\n" : std::move(*message);
                }
                return sink.write(chunk.data(), chunk.size());
            },
            [hub = hub_, stream](bool) { hub->unsubscribe(stream); });
    }

    const Dispatcher& dispatcher_;
    std::shared_ptr<EventHub> hub_;
    fs::path pages_;
    std::mutex event_loop_;
};

// Platform requests go to the standard error stream, one line each, for a failing test's log.
LineWriter& platform_log() {
    static LineWriter writer(std::cerr);
    return writer;
}

std::optional<int> parse_port(int argc, char** argv) {
    if (argc < 2) {
        return 0;
    }
    const std::string_view text = argv[1];
    if (argc > 2 || text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    int port = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? std::optional(port) : std::nullopt;
}

int run(int port) {
    // Ends with the test runner that started it, and on the usual stop signals.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&stop_signals, signal);
    }
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto hub = std::make_shared<EventHub>();
    auto desktop = std::make_shared<HeadlessDesktop>();
    desktop->window_event_hook = on_window_event;
    server_desktop() = desktop;
    auto platform = make_headless_platform(desktop, platform_log(), configured_windows());
    platform->emit = [hub](std::string_view name, const ordered& payload) -> PlatformResult {
        hub->publish(sse_message(name, payload));
        return {};
    };
    if (auto started = setup_app(platform); !started) {
        std::cerr << "tekamo-test-server: start-up failed: " << started.error() << '\n';
        return 1;
    }
    WorkerPool workers(default_worker_count());
    WorkerPool network_workers(kNetworkWorkerCount);
    const std::vector<CommandRow> rows = server_command_table();
    const Dispatcher dispatcher{rows, &workers, &network_workers, registered_sources()};
    TransportServer transport(dispatcher, hub, fs::path(TEKAMO_SOURCE_DIR) / "src");

    httplib::Server server;
    // Browsers keep idle connections open and every page holds an event stream: one thread
    // per connection, with room to spare.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // A reply goes out as headers then body; with Nagle's algorithm the body waits for the
    // browser's delayed acknowledgement (40 ms) on a kept-alive connection.
    server.set_tcp_nodelay(true);
    transport.install(server);
    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                                : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        std::cerr << "tekamo-test-server: cannot listen on 127.0.0.1:" << port << '\n';
        return 1;
    }
    std::cout << "listening on " << bound << std::endl;

    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stop_signals, &signal);
        hub->stop();
        server.stop();
    });
    server.listen_after_bind();
    hub->stop();
    on_run_event(RunEvent::exit);
    // Wakes the stopper when the server ended by itself; otherwise the signal stays pending.
    ::kill(::getpid(), SIGTERM);
    stopper.join();
    return 0;
}

}  // namespace
}  // namespace tekamo

int main(int argc, char** argv) {
    tekamo::set_up_process();
    const auto port = tekamo::parse_port(argc, argv);
    if (!port) {
        std::cerr << "usage: tekamo-test-server [PORT]\n";
        return 2;
    }
    try {
        return tekamo::run(*port);
    } catch (const std::exception& error) {
        std::cerr << "tekamo-test-server: " << error.what() << '\n';
        return 1;
    }
}
