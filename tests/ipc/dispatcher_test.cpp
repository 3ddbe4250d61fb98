/*
 * Runs small probe commands through the dispatcher and compares the replies, down to their exact
 * JSON text. Constant tables tie each command name to a handler, a sync or async mode and an error
 * form; a request is looked up by name, its handler reads arguments from the context, and the
 * reply comes back through a callback or a blocking wait. The fixture shares one table and a pool
 * of two workers within a test, while the later tests build their own dispatchers to control
 * blocking and the supply of state. Handlers do not check their reads: a refused argument ends the
 * handler, and the dispatcher words the answer.
 */
#include "ipc/dispatcher.h"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/platform.h"
#include "store/app_state.h"

namespace tekamo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One command per argument kind: each reads key "k" and answers what it read.
template <typename T>
ordered_json to_answer(const std::optional<T>& value) {
    // An absent value is answered as JSON null, which lets the tests tell an accepted missing
    // argument from a refused one.
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// There is no error branch here or in the readers below: a refused read does not return, and the
// dispatcher answers with the invalid-args text in place of this reply.
Reply read_text(const CommandContext& c) {
    return Reply::success(c.args.text("k"));
}
Reply read_optional_text(const CommandContext& c) {
    return Reply::success(to_answer(c.args.optional_text("k")));
}
Reply read_id(const CommandContext& c) {
    return Reply::success(c.args.id("k"));
}
Reply read_flag(const CommandContext& c) {
    return Reply::success(c.args.flag("k"));
}
Reply read_optional_flag(const CommandContext& c) {
    return Reply::success(to_answer(c.args.optional_flag("k")));
}
Reply read_count(const CommandContext& c) {
    return Reply::success(to_answer(c.args.optional_count("k")));
}
Reply read_generation(const CommandContext& c) {
    return Reply::success(to_answer(c.args.optional_generation("k")));
}
Reply read_byte(const CommandContext& c) {
    return Reply::success(c.args.byte("k"));
}
Reply read_id_list(const CommandContext& c) {
    return Reply::success(to_answer(c.args.optional_id_list("k")));
}
Reply read_object(const CommandContext& c) {
    return Reply::success(ordered_json(c.args.object("k")));
}
// Reads two keys in order; the work after the reads must not run on a failure.
Reply read_two(const CommandContext& c) {
    // With {"b":"x"} both reads would fail; the answer names "a" because it is read first.
    const std::string first = c.args.text("a");
    const std::int64_t second = c.args.id("b");
    return Reply::success(ordered_json::array({first, second}));
}
Reply answer_window(const CommandContext& c) {
    return Reply::success(c.window);
}
Reply throw_runtime(const CommandContext&) {
    // The text "boom" is what the tests look for again inside each error form.
    throw std::runtime_error("boom");
}
Reply throw_other(const CommandContext&) {
    // An int carries no message and is not a std::exception, so the dispatcher needs a separate
    // catch for it and a fixed text to answer with.
    throw 42;
}
Reply answer_thread(const CommandContext& c) {
    // The value is dropped; the read is there so that a wrong "k" can fail inside an asynchronous
    // handler.
    c.args.optional_text("k");
    // The hash turns the thread id into a plain number, which can travel in a JSON reply.
    return Reply::success(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

constexpr auto S = CommandMode::sync;
constexpr auto A = CommandMode::async;
constexpr auto TEXT = ErrorForm::text;
constexpr auto OBJECT = ErrorForm::object;

// Several rows share throw_runtime and differ only in mode, error form and join-failure form, so a
// difference between their answers comes from the row and not from the handler. Rows that leave
// out the last two fields take the defaults. "id" has the object form on purpose: argument errors
// must stay plain text even there.
constexpr std::array kTestCommands{
    CommandRow{"text", S, TEXT, read_text},
    CommandRow{"optional_text", S, TEXT, read_optional_text},
    CommandRow{"id", S, OBJECT, read_id},
    CommandRow{"flag", S, TEXT, read_flag},
    CommandRow{"optional_flag", S, TEXT, read_optional_flag},
    CommandRow{"count", S, TEXT, read_count},
    CommandRow{"generation", S, TEXT, read_generation},
    CommandRow{"byte", S, TEXT, read_byte},
    CommandRow{"id_list", S, TEXT, read_id_list},
    CommandRow{"object", S, TEXT, read_object},
    CommandRow{"two", S, TEXT, read_two},
    CommandRow{"window", S, TEXT, answer_window},
    CommandRow{"throw_text", S, TEXT, throw_runtime},
    CommandRow{"throw_object", S, OBJECT, throw_runtime},
    CommandRow{"throw_other", S, TEXT, throw_other},
    CommandRow{"async_thread", A, OBJECT, answer_thread},
    CommandRow{"async_plain", A, TEXT, throw_runtime},
    CommandRow{"async_plain_object", A, OBJECT, throw_runtime},
    CommandRow{"async_vault", A, TEXT, throw_runtime, JoinFailureForm::execution_text},
    CommandRow{"async_drive", A, TEXT, throw_runtime, JoinFailureForm::scheduling_text},
    CommandRow{"async_ai", A, OBJECT, throw_runtime, JoinFailureForm::scheduling_object},
    CommandRow{"async_remote", A, OBJECT, answer_thread, JoinFailureForm::description,
               CommandPool::network},
};

class DispatcherTest : public ::testing::Test {
  protected:
    // Sends one command and blocks until its reply is there, for asynchronous commands too.
    // Without args the payload is an empty object, so every key is missing.
    Reply call(std::string command, json args = json::object()) {
        Request request;
        request.command = std::move(command);
        request.args = std::move(args);
        return invoke_and_wait(dispatcher_, std::move(request));
    }

    // Declared before the dispatcher, which receives its address; members are destroyed in reverse
    // order, so the pool also outlives the dispatcher.
    WorkerPool workers_{2};
    // The null pointer stands in the place of a network pool, and the empty braces supply neither
    // state nor platform. None of the handlers in this table touch those two.
    Dispatcher dispatcher_{kTestCommands, &workers_, nullptr, {}};
};

std::string invalid(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

// A missing key is one reason inside the general text: missing("text", "k") gives "invalid args
// `k` for command `text`: command text missing required key k".
std::string missing(std::string_view command, std::string_view key) {
    return invalid(command, key,
                   "command " + std::string(command) + " missing required key " + std::string(key));
}

TEST_F(DispatcherTest, ArgumentKindsAcceptAndRefuseByTheirRules) {
    // Exactly one of value and reason is set in each row, and the loop below takes a non-null
    // value to mean that the read must succeed.
    struct Case {
        const char* command;
        const char* args;
        const char* value;   // the answer's JSON when the read succeeds
        const char* reason;  // otherwise the reason inside the invalid-args text
    };
    // "invalid type" marks the wrong kind of JSON and "invalid value" an integer outside the
    // range. The integer rows sit on the edges: 9223372036854775807 is the last signed 64-bit
    // value and one more is refused. 5.0 is refused although it is whole, because it was written
    // as a floating point number. Refused numbers are quoted in the reason, while a refused string
    // is named only by its type.
    const Case cases[] = {
        {"text", R"({"k":"中文 "})", R"("中文 ")", nullptr},
        {"text", R"({"k":null})", nullptr, "invalid type: null, expected a string"},
        {"text", R"({"k":5})", nullptr, "invalid type: integer 5, expected a string"},
        {"optional_text", R"({})", "null", nullptr},
        {"optional_text", R"({"k":null})", "null", nullptr},
        {"optional_text", R"({"k":true})", nullptr,
         "invalid type: boolean true, expected a string"},
        {"id", R"({"k":-3})", "-3", nullptr},
        {"id", R"({"k":9223372036854775807})", "9223372036854775807", nullptr},
        {"id", R"({"k":-9223372036854775808})", "-9223372036854775808", nullptr},
        {"id", R"({"k":9223372036854775808})", nullptr,
         "invalid value: integer 9223372036854775808, expected a signed 64-bit integer"},
        {"id", R"({"k":"12"})", nullptr, "invalid type: string, expected a signed 64-bit integer"},
        {"id", R"({"k":5.5})", nullptr,
         "invalid type: floating point 5.5, expected a signed 64-bit integer"},
        {"id", R"({"k":5.0})", nullptr,
         "invalid type: floating point 5.0, expected a signed 64-bit integer"},
        {"id", R"({"k":null})", nullptr, "invalid type: null, expected a signed 64-bit integer"},
        {"flag", R"({"k":false})", "false", nullptr},
        {"flag", R"({"k":1})", nullptr, "invalid type: integer 1, expected a boolean"},
        {"flag", R"({"k":null})", nullptr, "invalid type: null, expected a boolean"},
        {"optional_flag", R"({"k":null})", "null", nullptr},
        {"optional_flag", R"({"k":"yes"})", nullptr, "invalid type: string, expected a boolean"},
        {"count", R"({"k":4294967295})", "4294967295", nullptr},
        {"count", R"({})", "null", nullptr},
        {"count", R"({"k":4294967296})", nullptr,
         "invalid value: integer 4294967296, expected an integer 0..4294967295"},
        {"count", R"({"k":-1})", nullptr,
         "invalid value: integer -1, expected an integer 0..4294967295"},
        {"generation", R"({"k":18446744073709551615})", "18446744073709551615", nullptr},
        {"generation", R"({"k":-1})", nullptr,
         "invalid value: integer -1, expected an integer 0..18446744073709551615"},
        {"byte", R"({"k":255})", "255", nullptr},
        {"byte", R"({"k":256})", nullptr, "invalid value: integer 256, expected an integer 0..255"},
        {"byte", R"({"k":72.5})", nullptr,
         "invalid type: floating point 72.5, expected an integer 0..255"},
        {"id_list", R"({"k":[1,-2]})", "[1,-2]", nullptr},
        {"id_list", R"({"k":[]})", "[]", nullptr},
        {"id_list", R"({"k":null})", "null", nullptr},
        {"id_list", R"({"k":[1,"2"]})", nullptr,
         "invalid type: string at index 1, expected a signed 64-bit integer"},
        {"id_list", R"({"k":7})", nullptr,
         "invalid type: integer 7, expected an array of signed 64-bit integers"},
        {"object", R"({"k":{"b":1,"a":[null]}})", R"({"a":[null],"b":1})", nullptr},
        {"object", R"({"k":[]})", nullptr, "invalid type: array, expected a JSON object"},
        {"object", R"({"k":null})", nullptr, "invalid type: null, expected a JSON object"},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.command, json::parse(c.args));
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        if (c.value != nullptr) {
            EXPECT_TRUE(reply.ok);
            // Comparing the dumped text also checks the kind of number: -3 and -3.0 compare equal
            // as JSON values but print differently.
            EXPECT_EQ(reply.value.dump(), c.value);
        } else {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.value, invalid(c.command, "k", c.reason));
        }
    }
}

TEST_F(DispatcherTest, MissingRequiredKeyIsATextEvenForObjectErrorCommands) {
    // The optional kinds are left out because a missing key is a valid null for them.
    for (const char* command : {"text", "id", "flag", "byte", "object"}) {
        const Reply reply = call(command);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, missing(command, "k"));
    }
}

TEST_F(DispatcherTest, FirstFailingArgumentAnswersAndExtraKeysAreIgnored) {
    // "b" is wrong here as well, being a string where an id is expected, but the handler never
    // gets to it.
    EXPECT_EQ(call("two", {{"b", "x"}}).value, missing("two", "a"));
    EXPECT_EQ(call("two", {{"a", "x"}, {"b", "x"}}).value,
              invalid("two", "b", "invalid type: string, expected a signed 64-bit integer"));
    const Reply reply = call("two", {{"a", "x"}, {"b", 7}, {"kind", "ignored"}});
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value.dump(), R"(["x",7])");
}

TEST_F(DispatcherTest, PayloadThatIsNotAnObjectLacksEveryKey) {
    // An array has no keys, so a required read reports its key as missing instead of complaining
    // about the payload.
    EXPECT_EQ(call("text", json::array({1})).value, missing("text", "k"));
    // The payload is the bare string "k", the same text as the key; it must not count as having
    // that key, and the optional read answers null.
    EXPECT_TRUE(call("optional_text", json("k")).ok);
}

TEST_F(DispatcherTest, BytesPayloadFailsEveryRead) {
    for (const char* command : {"text", "optional_text", "count"}) {
        Request request;
        request.command = command;
        // Unlike a payload of the wrong JSON type, a bytes payload fails optional reads too:
        // answering null would hide that arguments were sent in a form that cannot be read by key.
        request.bytes_payload = true;
        const Reply reply = invoke_and_wait(dispatcher_, std::move(request));
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, invalid(command, "k",
                                       "command " + std::string(command) +
                                           " expected a value for key k but the IPC call used a "
                                           "bytes payload"));
    }
}

TEST_F(DispatcherTest, InvalidUtf8TextIsRefusedOnEntry) {
    // The byte 0xFF occurs nowhere in valid UTF-8. The JSON library throws by default when it
    // dumps such a string, so it has to be stopped on the way in, before a reply could carry it.
    const std::string bad = "a\xFF";
    EXPECT_EQ(call("text", {{"k", bad}}).value,
              invalid("text", "k",
                      "invalid value: string with invalid UTF-8, expected valid UTF-8 text"));
    EXPECT_FALSE(call("optional_text", {{"k", bad}}).ok);
    // The bad text sits in an array inside the object, {"x": [1, bad]}, so the check has to walk
    // nested values and not just the top level.
    EXPECT_EQ(call("object", {{"k", {{"x", {1, bad}}}}}).value,
              invalid("object", "k",
                      "invalid value: object with invalid UTF-8 text, expected valid UTF-8 text"));
    // Keys are text as well: here the value is a plain 1 and only the key is broken.
    EXPECT_FALSE(call("object", {{"k", {{bad, 1}}}}).ok);
}

TEST_F(DispatcherTest, UnknownNamesAreReleasedUnanswered) {
    // Near misses in case, trailing space, length and punctuation, plus the empty name: a lookup
    // must match the whole name exactly.
    for (const char* name : {"Text", "text ", "texts", "tex", "optional-text", ""}) {
        bool answered = false;
        Request request;
        request.command = name;
        // False means that the name is unknown and the callback will not be called, so a caller
        // must not wait for it.
        EXPECT_FALSE(invoke_handler(dispatcher_, request, [&](Reply) { answered = true; }));
        EXPECT_FALSE(answered);
        // The blocking form has to turn that refusal into a reply itself; waiting for the callback
        // would hang.
        const Reply reply = call(name);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, "Command " + std::string(name) + " not found");
    }
    // The invalid byte is replaced by U+FFFD, which keeps the answer valid UTF-8 even though the
    // name was not.
    EXPECT_EQ(command_not_found_text("x\xFF"), "Command x\uFFFD not found");
}

TEST_F(DispatcherTest, CallingWindowReachesTheHandler) {
    Request request;
    request.command = "window";
    // The request names no window, so the handler sees the default "main".
    EXPECT_EQ(invoke_and_wait(dispatcher_, request).value, "main");
    request.window = "sticky-5";
    EXPECT_EQ(invoke_and_wait(dispatcher_, request).value, "sticky-5");
}

TEST_F(DispatcherTest, ExceptionInsideAHandlerIsAnsweredInTheCommandsForm) {
    EXPECT_EQ(call("throw_text").value, "boom");
    // The same exception as above; the row's object form puts its text under message_key next to a
    // fixed code.
    EXPECT_EQ(call("throw_object").value.dump(),
              R"({"code":"INTERNAL_ERROR","message_key":"boom"})");
    EXPECT_EQ(call("throw_other").value, "unknown failure");
    EXPECT_FALSE(call("throw_text").ok);
}

TEST_F(DispatcherTest, AsynchronousCommandAnswersFromAWorker) {
    const Reply reply = call("async_thread");
    ASSERT_TRUE(reply.ok);
    // Different hashes prove different threads. This thread is blocked in the wait meanwhile, so
    // work queued back to it would never finish.
    EXPECT_NE(reply.value.get<std::size_t>(),
              std::hash<std::thread::id>{}(std::this_thread::get_id()));
    // async_thread has the object error form, yet an argument error raised on the worker still
    // comes back as plain text.
    EXPECT_EQ(call("async_thread", {{"k", 1}}).value,
              invalid("async_thread", "k", "invalid type: integer 1, expected a string"));
    // Without a network pool of its own, a network command runs on the local one.
    const Reply remote = call("async_remote");
    ASSERT_TRUE(remote.ok);
    EXPECT_NE(remote.value.get<std::size_t>(),
              std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

TEST_F(DispatcherTest, AbnormalEndOfAsynchronousWorkAnswersItsJoinFailureForm) {
    struct Case {
        const char* command;
        const char* answer;
    };
    // The handler throws the same "boom" in each row. Without a join-failure form the answer
    // follows the row's error form; with one, a prefix is added. The prefixes differ in
    // punctuation: async_drive has a full-width colon and no space, async_ai an ASCII colon and a
    // space.
    const Case cases[] = {
        {"async_plain", R"("boom")"},
        {"async_plain_object", R"({"code":"INTERNAL_ERROR","message_key":"boom"})"},
        {"async_vault", R"("异步执行异常: boom")"},
        {"async_drive", R"("异步任务调度失败：boom")"},
        {"async_ai", R"({"code":"INTERNAL_ERROR","message_key":"异步任务调度失败: boom"})"},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.command);
        EXPECT_FALSE(reply.ok) << c.command;
        EXPECT_EQ(reply.value.dump(), c.answer);
    }
}

TEST_F(DispatcherTest, RefusedSchedulingIsAJoinFailure) {
    // Once the pool is shut down it takes no more work, so the handler does not run and the reason
    // is "task was cancelled" instead of "boom". Each test has its own fixture, so the shutdown
    // stays within this one.
    workers_.shutdown();
    EXPECT_EQ(call("async_vault").value, "异步执行异常: task was cancelled");
    // A null pool is refused in the same way instead of being dereferenced or run on the calling
    // thread.
    const Dispatcher without_workers{kTestCommands, nullptr, nullptr, {}};
    Request request;
    request.command = "async_ai";
    EXPECT_EQ(invoke_and_wait(without_workers, request).value.dump(),
              R"({"code":"INTERNAL_ERROR","message_key":"异步任务调度失败: task was cancelled"})");
}

// A command that blocks until released, to show that a pending one delays nothing.
std::promise<void>* g_release = nullptr;
// The table holds plain functions that cannot capture, so the promise is reached through the
// global pointer, which must be set before the command is sent. A promise hands out its future
// once, so each promise serves a single run.
Reply wait_for_release(const CommandContext&) {
    g_release->get_future().wait();
    return Reply::success("released");
}
constexpr std::array kBlockingCommands{
    CommandRow{"block", A, TEXT, wait_for_release},
    CommandRow{"window", S, TEXT, answer_window},
};

TEST(Dispatcher, PendingAsynchronousCommandDoesNotDelayASynchronousOne) {
    std::promise<void> release;
    g_release = &release;
    // With one worker, the blocked command occupies the whole pool. If the synchronous command
    // needed a worker as well, its wait below would never end.
    WorkerPool workers(1);
    const Dispatcher dispatcher{kBlockingCommands, &workers, nullptr, {}};
    std::promise<Reply> blocked;
    Request block;
    block.command = "block";
    // Returns while the handler is still blocked. The callback writes to a local promise by
    // reference, so this test must not end before the reply has arrived.
    ASSERT_TRUE(invoke_handler(dispatcher, block,
                               [&](Reply reply) { blocked.set_value(std::move(reply)); }));
    Request window;
    window.command = "window";
    EXPECT_EQ(invoke_and_wait(dispatcher, window).value, "main");
    // Has to come before the get() on the next line, which would otherwise wait for a handler that
    // nothing can wake.
    release.set_value();
    EXPECT_EQ(blocked.get_future().get().value, "released");
    // The promise is a local, so the pointer would dangle once the test returns.
    g_release = nullptr;
}

// Answers what it finds in the state and the platform of its context.
Reply answer_sources(const CommandContext& c) {
    // The state is looked up before the platform is touched. Without a state this line ends the
    // handler, so the platform pointer below is not used by the dispatcher that has none.
    const bool locked = state_of(c).locked.load();
    return Reply::success(ordered_json::array({locked, c.platform->window_labels().front()}));
}
constexpr std::array kSourceCommands{
    CommandRow{"sources_sync", S, TEXT, answer_sources},
    CommandRow{"sources_async", A, TEXT, answer_sources},
};

// The start-up supplies the state after the dispatcher is built: each command looks it up as
// it starts, and one that starts before fails as it always has.
TEST(Dispatcher, HandlersGetTheStateAndPlatformTheProgramSupplies) {
    AppState state(Settings{}, Connection{}, {}, true);
    Platform platform;
    platform.window_labels = [] { return std::vector<std::string>{"probe-window"}; };
    // The dispatcher's lookup captures this variable by reference, so assigning it later changes
    // what the next request finds. Null stands for a program that has not finished starting.
    AppState* supplied = nullptr;
    WorkerPool workers(1);
    // No lookup functions at all, as opposed to the dispatcher below, whose state lookup exists
    // but returns null at first. Both must give the same answer.
    const Dispatcher bare{kSourceCommands, &workers, nullptr, {}};
    const Dispatcher dispatcher{
        kSourceCommands,
        &workers,
        nullptr,
        {[&supplied] { return supplied; }, [&platform] { return &platform; }}};
    for (const char* command : {"sources_sync", "sources_async"}) {
        Request request;
        request.command = command;
        for (const Dispatcher* without_state : {&bare, &dispatcher}) {
            const Reply early = invoke_and_wait(*without_state, request);
            EXPECT_FALSE(early.ok) << command;
            EXPECT_EQ(early.value, "state not managed") << command;
        }
        // Set after the dispatcher was built and had already failed one request: the failure must
        // not be remembered.
        supplied = &state;
        const Reply reply = invoke_and_wait(dispatcher, request);
        EXPECT_TRUE(reply.ok) << command;
        EXPECT_EQ(reply.value.dump(), R"([true,"probe-window"])") << command;
        // Back to null for the next round, or the asynchronous command would find a state in its
        // early call and succeed.
        supplied = nullptr;
    }
}

TEST(Dispatcher, ReplyForms) {
    // A success without a value carries JSON null, the same value an absent optional argument
    // gives, so ok is what tells success from failure.
    EXPECT_EQ(Reply::success().value, nullptr);
    EXPECT_TRUE(Reply::success().ok);
    EXPECT_EQ(Reply::error_text("x").value, "x");
    EXPECT_FALSE(Reply::error_object({{"code", "LOCKED"}}).ok);
}

}  // namespace
}  // namespace tekamo
