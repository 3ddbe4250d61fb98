/*
 * Takes a command request, finds its row in the command table, runs the row's handler and passes
 * the Reply to a responder. Synchronous commands run on the calling thread, asynchronous ones on a
 * worker pool. Handlers draw their arguments through Args, whose getters throw InvalidArgs on a
 * mismatch; run_command turns that and any other exception into a Reply, so failures travel as
 * answers from there on. The row decides whether an abnormal end is told as text or as an object.
 * invoke_and_wait wraps the same path for callers that want to block.
 */
#include "ipc/dispatcher.h"

#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <utility>

#include "common/text.h"

namespace tekamo {

namespace {

using nlohmann::json;

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectSigned = "a signed 64-bit integer";
constexpr std::string_view kExpectBoolean = "a boolean";
// The ranges in these phrases must agree with the limits the getters pass to unsigned_integer;
// nothing ties the two together.
constexpr std::string_view kExpectCount = "an integer 0..4294967295";
constexpr std::string_view kExpectGeneration = "an integer 0..18446744073709551615";
constexpr std::string_view kExpectByte = "an integer 0..255";
constexpr std::string_view kExpectIdList = "an array of signed 64-bit integers";
constexpr std::string_view kExpectObject = "a JSON object";

// For a value of the wrong JSON kind, as in "invalid type: string, expected a boolean".
// wrong_value is for the right kind with content that is not acceptable.
std::string wrong_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string wrong_value(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

// An integer in the signed 64-bit range, or the reason it is not one.
std::optional<std::int64_t> signed_integer(const json& value, std::string_view where,
                                           std::string& reason) {
    // `where` places the value inside a list, giving for example "string at index 2"; single
    // arguments pass an empty text.
    const std::string found = describe_json_value(value) + std::string(where);
    // The JSON library stores parsed non-negative integers as unsigned and counts both forms as
    // integers, so negative numbers take this branch and ordinary positive ones the next.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // Without this test 9223372036854775808, one above the signed maximum, would turn into a
        // negative id.
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(number);
        }
        reason = wrong_value(found, kExpectSigned);
        return std::nullopt;
    }
    reason = wrong_type(found, kExpectSigned);
    return std::nullopt;
}

// An integer in 0..max, or the reason it is not one.
std::optional<std::uint64_t> unsigned_integer(const json& value, std::uint64_t max,
                                              std::string_view expected, std::string& reason) {
    // Floating point numbers are refused even when whole, so 5.0 is not taken for 5.
    if (!value.is_number_integer()) {
        reason = wrong_type(describe_json_value(value), expected);
        return std::nullopt;
    }
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= max) {
            return number;
        }
    } else if (const auto number = value.get<std::int64_t>(); number >= 0) {
        // A signed value can be non-negative when the JSON was built in code instead of parsed.
        if (static_cast<std::uint64_t>(number) <= max) {
            return static_cast<std::uint64_t>(number);
        }
    }
    // Negative and too large integers both end here: -1 for a byte gives "invalid value: integer
    // -1, expected an integer 0..255".
    reason = wrong_value(describe_json_value(value), expected);
    return std::nullopt;
}

// Walks nested objects and arrays, checking keys as well as values; numbers, booleans and null
// have no text and pass.
bool texts_are_valid_utf8(const json& value) {
    if (value.is_string()) {
        return is_valid_utf8(value.get_ref<const std::string&>());
    }
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (!is_valid_utf8(key) || !texts_are_valid_utf8(member)) {
                return false;
            }
        }
    } else if (value.is_array()) {
        for (const json& element : value) {
            if (!texts_are_valid_utf8(element)) {
                return false;
            }
        }
    }
    return true;
}

// Call it only inside a catch block: rethrowing with no exception in flight ends the program. The
// text is made valid UTF-8 because it goes into a JSON reply, and the JSON library throws when it
// serialises invalid text.
std::string current_exception_description() {
    try {
        throw;
    } catch (const std::exception& error) {
        return to_valid_utf8(error.what());
    } catch (...) {
        return "unknown failure";
    }
}

// The answer when a command's work ends abnormally with `description`.
Reply failure_reply(const CommandRow& row, const std::string& description) {
    // For asynchronous rows join_failure has the first say and may override the row's error form.
    // Only its `description` case, like all synchronous rows, goes on to the choice by row.errors
    // below.
    if (row.mode == CommandMode::async) {
        switch (row.join_failure) {
            case JoinFailureForm::execution_text:
                return Reply::error_text("异步执行异常: " + description);
            case JoinFailureForm::scheduling_text:
                return Reply::error_text("异步任务调度失败：" + description);
            case JoinFailureForm::scheduling_object:
                return Reply::error_object(
                    internal_error_object("异步任务调度失败: " + description));
            case JoinFailureForm::description:
                break;
        }
    }
    if (row.errors == ErrorForm::object) {
        return Reply::error_object(internal_error_object(description));
    }
    return Reply::error_text(description);
}

// Reads the arguments and runs the work; every failure becomes an answer.
Reply run_command(const CommandRow& row, const CommandSources& sources, const Request& request) {
    try {
        const Args args(row.name, request.args, request.bytes_payload);
        // The state and platform lookups are made afresh for each call, and a lookup that is not
        // set gives null. They sit inside the try, so one that throws is answered like a failing
        // handler.
        const CommandContext context{row.name, request.window, args,
                                     sources.state ? sources.state() : nullptr,
                                     sources.platform ? sources.platform() : nullptr};
        return row.handler(context);
    } catch (const InvalidArgs& failure) {
        // Argument mistakes are answered as plain text even for rows whose other errors are
        // objects, so this catch must stay ahead of the general one.
        return Reply::error_text(failure.text);
    } catch (...) {
        return failure_reply(row, current_exception_description());
    }
}

// Keeps a responder's exception from unwinding into a worker thread or into the caller of
// invoke_handler.
void deliver(const Responder& respond, Reply reply) {
    try {
        respond(std::move(reply));
    } catch (...) {
        // A responder that fails has no page left to tell.
    }
}

}  // namespace

Reply Reply::success(nlohmann::ordered_json value) {
    return Reply{true, std::move(value)};
}

Reply Reply::error_text(std::string_view text) {
    return Reply{false, nlohmann::ordered_json(std::string(text))};
}

Reply Reply::error_object(nlohmann::ordered_json error) {
    return Reply{false, std::move(error)};
}

Args::Args(std::string_view command, const json& payload, bool bytes_payload)
    : command_(command), payload_(payload), bytes_payload_(bytes_payload) {}

// Never returns. The getters rely on that: they use a value right after the check that would have
// called this.
void Args::fail(std::string_view key, std::string_view reason) const {
    throw InvalidArgs("invalid args `" + std::string(key) + "` for command `" +
                      std::string(command_) + "`: " + std::string(reason));
}

// Returns a pointer into the payload, null only when `optional` is set. A payload that is not an
// object counts as having no keys, while a bytes payload is refused even for optional keys.
const json* Args::find(std::string_view key, bool optional) const {
    if (bytes_payload_) {
        fail(key, "command " + std::string(command_) + " expected a value for key " +
                      std::string(key) + " but the IPC call used a bytes payload");
    }
    const json* value = nullptr;
    if (payload_.is_object()) {
        if (const auto it = payload_.find(key); it != payload_.end()) {
            value = &*it;
        }
    }
    if (value == nullptr && !optional) {
        fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
    }
    // An explicit null means the same as a missing key for optional arguments. For required ones
    // it is passed on, and the getter reports it as a wrong type.
    if (value != nullptr && optional && value->is_null()) {
        return nullptr;
    }
    return value;
}

std::string Args::text(std::string_view key) const {
    const json& value = *find(key, false);
    if (!value.is_string()) {
        fail(key, wrong_type(describe_json_value(value), kExpectString));
    }
    const auto& text = value.get_ref<const std::string&>();
    if (!is_valid_utf8(text)) {
        fail(key, wrong_value("string with invalid UTF-8", "valid UTF-8 text"));
    }
    return text;
}

// Looks for absence only, then leaves the checks and their messages to text().
std::optional<std::string> Args::optional_text(std::string_view key) const {
    if (find(key, true) == nullptr) {
        return std::nullopt;
    }
    return text(key);
}

std::int64_t Args::id(std::string_view key) const {
    std::string reason;
    const auto number = signed_integer(*find(key, false), "", reason);
    if (!number) {
        fail(key, reason);
    }
    return *number;
}

bool Args::flag(std::string_view key) const {
    const json& value = *find(key, false);
    if (!value.is_boolean()) {
        fail(key, wrong_type(describe_json_value(value), kExpectBoolean));
    }
    return value.get<bool>();
}

std::optional<bool> Args::optional_flag(std::string_view key) const {
    if (find(key, true) == nullptr) {
        return std::nullopt;
    }
    return flag(key);
}

std::optional<std::uint32_t> Args::optional_count(std::string_view key) const {
    const json* value = find(key, true);
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string reason;
    const auto number =
        unsigned_integer(*value, std::numeric_limits<std::uint32_t>::max(), kExpectCount, reason);
    if (!number) {
        fail(key, reason);
    }
    return static_cast<std::uint32_t>(*number);
}

// The limit is the whole unsigned range, so only negative numbers and non-integers are refused.
std::optional<std::uint64_t> Args::optional_generation(std::string_view key) const {
    const json* value = find(key, true);
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string reason;
    const auto number = unsigned_integer(*value, std::numeric_limits<std::uint64_t>::max(),
                                         kExpectGeneration, reason);
    if (!number) {
        fail(key, reason);
    }
    return *number;
}

std::uint8_t Args::byte(std::string_view key) const {
    std::string reason;
    const auto number = unsigned_integer(*find(key, false), 255, kExpectByte, reason);
    if (!number) {
        fail(key, reason);
    }
    return static_cast<std::uint8_t>(*number);
}

// A missing key and an empty list stay distinct: the first gives nullopt, the second an empty
// vector. One bad element refuses the whole list, so [1, "x"] fails with "string at index 1" in
// the reason.
std::optional<std::vector<std::int64_t>> Args::optional_id_list(std::string_view key) const {
    const json* value = find(key, true);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_array()) {
        fail(key, wrong_type(describe_json_value(*value), kExpectIdList));
    }
    std::vector<std::int64_t> ids;
    ids.reserve(value->size());
    std::string reason;
    for (std::size_t i = 0; i < value->size(); ++i) {
        const auto number = signed_integer((*value)[i], " at index " + std::to_string(i), reason);
        if (!number) {
            fail(key, reason);
        }
        ids.push_back(*number);
    }
    return ids;
}

// The result refers into the payload and is valid only as long as that is. Keys and texts at every
// depth are checked as UTF-8, but which members exist is left to the handler.
const json& Args::object(std::string_view key) const {
    const json& value = *find(key, false);
    if (!value.is_object()) {
        fail(key, wrong_type(describe_json_value(value), kExpectObject));
    }
    if (!texts_are_valid_utf8(value)) {
        fail(key, wrong_value("object with invalid UTF-8 text", "valid UTF-8 text"));
    }
    return value;
}

// Returns a pointer into the caller's table, or null. If a name occurs twice, the first row wins.
const CommandRow* find_command(std::span<const CommandRow> commands, std::string_view name) {
    // Lengths first, so only names of the same length are compared whole.
    for (const CommandRow& row : commands) {
        if (row.name.size() == name.size() && row.name == name) {
            return &row;
        }
    }
    return nullptr;
}

// False means the name is unknown and `respond` was not called, so the caller still owes an
// answer. True means the answer was delivered or a pool accepted the task.
bool invoke_handler(const Dispatcher& dispatcher, Request request, Responder respond) {
    const CommandRow* row = find_command(dispatcher.commands, request.command);
    if (row == nullptr) {
        return false;
    }
    if (row->mode == CommandMode::sync) {
        deliver(respond, run_command(*row, dispatcher.sources, request));
        return true;
    }
    std::string refusal = "task was cancelled";
    // The task holds `row` as a pointer, so the command table must outlive queued work even though
    // the dispatcher need not. `respond` is copied, not moved, because the refusal at the end
    // still needs it; `request` is moved and must not be used afterwards.
    try {
        // The lookups are copied: a dispatcher need not outlive the calls it handed on.
        auto task = [row, sources = dispatcher.sources, request = std::move(request), respond] {
            deliver(respond, run_command(*row, sources, request));
        };
        // Network commands share the general workers when no pool of their own was given.
        WorkerPool* pool =
            row->pool == CommandPool::network && dispatcher.network_workers != nullptr
                ? dispatcher.network_workers
                : dispatcher.workers;
        // With no pool, or one that declines the task, the preset refusal text stands; an
        // exception replaces it with its own description. Either way the answer is delivered on
        // the calling thread.
        if (pool != nullptr && pool->submit(std::move(task))) {
            return true;
        }
    } catch (...) {
        refusal = current_exception_description();
    }
    deliver(respond, failure_reply(*row, refusal));
    return true;
}

// Blocks until the reply arrives, so calling it from a worker of the pool that must run the
// command can leave the two waiting for each other.
Reply invoke_and_wait(const Dispatcher& dispatcher, Request request) {
    // A promise can only be moved, while invoke_handler copies the responder into its task;
    // sharing the promise makes the lambda copyable.
    auto answer = std::make_shared<std::promise<Reply>>();
    auto future = answer->get_future();
    // Copied first, because the request is moved away before the name is needed for the not-found
    // text.
    const std::string name = request.command;
    const bool handled = invoke_handler(dispatcher, std::move(request), [answer](Reply reply) {
        answer->set_value(std::move(reply));
    });
    if (!handled) {
        return Reply::error_text(command_not_found_text(name));
    }
    return future.get();
}

std::string command_not_found_text(std::string_view name) {
    return "Command " + to_valid_utf8(name) + " not found";
}

nlohmann::ordered_json internal_error_object(std::string_view message) {
    nlohmann::ordered_json error;
    error["code"] = "INTERNAL_ERROR";
    error["message_key"] = to_valid_utf8(message);
    return error;
}

// A success reads {"ok": true, "value": ...} and a failure {"ok": false, "error": ...}, so exactly
// one of the two keys is present.
nlohmann::ordered_json reply_envelope(const Reply& reply) {
    nlohmann::ordered_json envelope;
    envelope["ok"] = reply.ok;
    envelope[reply.ok ? "value" : "error"] = reply.value;
    return envelope;
}

// What was sent, for a mismatch reason. String contents are left out: they may be secrets.
std::string describe_json_value(const json& value) {
    // Numbers and booleans are quoted with their value, since that helps to explain a range error.
    // There is no default branch, so a compiler can warn about an unhandled kind; a discarded
    // value leaves the switch and reads as "nothing".
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return value.get<bool>() ? "boolean true" : "boolean false";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer " + value.dump();
        case json::value_t::number_float:
            return "floating point " + value.dump();
        case json::value_t::string:
            return "string";
        case json::value_t::array:
            return "array";
        case json::value_t::object:
            return "object";
        case json::value_t::binary:
            return "binary data";
        case json::value_t::discarded:
            break;
    }
    return "nothing";
}

}  // namespace tekamo
