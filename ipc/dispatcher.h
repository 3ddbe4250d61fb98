#pragma once
// Every page call enters here: the command is found by its exact name, its arguments are read
// by key, and it runs inline (synchronous) or on the worker pool (asynchronous). Exactly one
// answer goes out per handled call, and no exception crosses the dispatcher.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"
#include "ipc/worker_pool.h"

namespace tekamo {

// Defined above this layer (store, platform); commands only carry them through.
struct AppState;
struct Platform;

// One answer to a page: the success value, or the error as the page receives it
// (an error object or a JSON string).
struct Reply {
    bool ok = true;
    nlohmann::ordered_json value;

    static Reply success(nlohmann::ordered_json value = nullptr);
    static Reply error_text(std::string_view text);
    static Reply error_object(nlohmann::ordered_json error);
};

// A page call as it arrives.
struct Request {
    std::string command;
    // The calling window's label.
    std::string window = "main";
    nlohmann::json args = nlohmann::json::object();
    // The caller delivered raw bytes instead of a JSON object; every argument read then fails.
    bool bytes_payload = false;
};

// Thrown by the argument reader, answered by the dispatcher as its text. An expected failure:
// leaving a guarded section by it does not poison the guard.
struct InvalidArgs : ExpectedFailure {
    explicit InvalidArgs(std::string reason) : text(std::move(reason)) {}
    std::string text;
};

// Reads a command's arguments by key; each kind has its own rules for missing keys and null.
// A failure throws InvalidArgs with the text the page receives.
class Args {
  public:
    Args(std::string_view command, const nlohmann::json& payload, bool bytes_payload);

    std::string text(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    std::int64_t id(std::string_view key) const;
    bool flag(std::string_view key) const;
    std::optional<bool> optional_flag(std::string_view key) const;
    std::optional<std::uint32_t> optional_count(std::string_view key) const;
    std::optional<std::uint64_t> optional_generation(std::string_view key) const;
    std::uint8_t byte(std::string_view key) const;
    std::optional<std::vector<std::int64_t>> optional_id_list(std::string_view key) const;
    // A JSON object for a record reader; every text inside it is valid UTF-8.
    const nlohmann::json& object(std::string_view key) const;

  private:
    // The value under `key`: nullptr when a kind that allows it has no value (missing or null).
    const nlohmann::json* find(std::string_view key, bool optional) const;
    [[noreturn]] void fail(std::string_view key, std::string_view reason) const;

    std::string_view command_;
    const nlohmann::json& payload_;
    bool bytes_payload_;
};

// What a handler gets: the calling window, its arguments, and the application state and the
// platform as they were when the command started. Either is nullptr while the program has none:
// the start-up registers the state after the dispatcher is built. state_of (store) turns a
// missing state into the command's failure.
struct CommandContext {
    std::string_view command;
    std::string_view window;
    const Args& args;
    AppState* state = nullptr;
    Platform* platform = nullptr;
};

using CommandHandler = Reply (*)(const CommandContext& context);

enum class CommandMode { sync, async };

// The form of a command's own errors.
enum class ErrorForm { text, object };

// How an asynchronous command answers when its work ends abnormally; {} is the description.
enum class JoinFailureForm {
    description,        // the description alone, in the command's error form
    execution_text,     // text "异步执行异常: {}"
    scheduling_text,    // text "异步任务调度失败：{}"
    scheduling_object,  // object INTERNAL_ERROR, message "异步任务调度失败: {}"
};

// Where an asynchronous command runs. A command that waits on a remote peer gets a pool of its
// own, so a peer that never answers can hold only those workers and no local command waits
// behind it.
enum class CommandPool { local, network };

struct CommandRow {
    std::string_view name;
    CommandMode mode;
    ErrorForm errors;
    CommandHandler handler;
    JoinFailureForm join_failure = JoinFailureForm::description;
    CommandPool pool = CommandPool::local;
};

// Where commands find the application state and the platform, asked each time a command
// starts; an empty or answering-nullptr lookup leaves the context without it.
struct CommandSources {
    std::function<AppState*()> state;
    std::function<Platform*()> platform;
};

struct Dispatcher {
    std::span<const CommandRow> commands;
    // Run the asynchronous commands; each must outlive every call it accepted. Without a
    // network pool the network commands share the local one.
    WorkerPool* workers = nullptr;
    WorkerPool* network_workers = nullptr;
    CommandSources sources;
};

using Responder = std::function<void(Reply)>;

// The row whose name equals `name` byte for byte, or nullptr.
const CommandRow* find_command(std::span<const CommandRow> commands, std::string_view name);

// For a known name: answers through `respond` exactly once (inline for a synchronous command,
// later from a worker for an asynchronous one) and returns true. For an unknown name: returns
// false and never calls `respond`; the caller answers command_not_found_text.
bool invoke_handler(const Dispatcher& dispatcher, Request request, Responder respond);

// invoke_handler, waiting for the answer; an unknown name answers the not-found text.
Reply invoke_and_wait(const Dispatcher& dispatcher, Request request);

std::string command_not_found_text(std::string_view name);

// What was sent in place of an expected kind, for a refusal ("integer 5", "string", "null"...).
// A text's content is never quoted: it may be a secret.
std::string describe_json_value(const nlohmann::json& value);

// The envelope a caller receives: {"ok":true,"value":V} or {"ok":false,"error":E}.
nlohmann::ordered_json reply_envelope(const Reply& reply);

// The error object of an internal failure; its shape is that of the application's error record.
nlohmann::ordered_json internal_error_object(std::string_view message);

}  // namespace tekamo
