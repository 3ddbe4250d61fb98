/*
 * Checks how a chat call moves through a pool of API keys: which key it starts with, which
 * failures pass it on to the next, and what the log and the final error say without showing a key.
 * KeyedNetwork answers by the bearer key of each request and records the order of keys, while
 * pool_call builds the call that carries them. The starting key depends on a counter shared by the
 * process, so the fixture sets it to zero before each test.
 */
#include "ai/key_pool.h"

#include <gtest/gtest.h>

#include <map>

#include "ai/settings.h"
#include "tests/ai/scripted_transport.h"

namespace tekamo {
namespace {

using testing::answer;
using testing::reply;
using testing::ScriptedNetwork;
using testing::SendOutcome;

// The index here is the key's place in the pool; log lines count from one, so kKeys[1] appears as
// "#2/3".
const std::vector<std::string> kKeys = {"sk-first-key-aaaa1111", "sk-second-key-bbbb2222",
                                        "sk-third-key-cccc3333"};

// Expected texts take the mask from mask_key_for_display, so the log checks hold whatever shape
// the mask has.
std::string masked(std::size_t index) {
    return mask_key_for_display(kKeys[index]);
}

// Joins the keys with different separators, so three keys read "first, second;\n\nthird" and every
// larger pool also tests the splitting: the gap between the two newlines must not count as a key.
// Zero leaves the key empty for the caller to fill. More than three would read past kKeys.
ChatCall pool_call(std::size_t key_count) {
    ChatCall call;
    call.url = "https://api.example/v1/chat/completions";
    call.model = "m";
    for (std::size_t i = 0; i < key_count; ++i) {
        call.key += (i == 0 ? "" : i == 1 ? ", " : ";\n\n") + kKeys[i];
    }
    return call;
}

// Answers each key by its own script; keys outside the map fail the test.
class KeyedNetwork : public ScriptedNetwork {
  public:
    // The responder holds `this`, so the object must stay where it was built; a copy would go on
    // answering from the original's map.
    explicit KeyedNetwork(std::map<std::string, SendOutcome> by_key) : by_key_(std::move(by_key)) {
        responder = [this](const testing::SentRequest& request) {
            // A resend with the same key is still one key tried.
            if (keys_tried.empty() || keys_tried.back() != request.key()) {
                keys_tried.push_back(request.key());
            }
            const auto found = by_key_.find(request.key());
            if (found == by_key_.end()) {
                // ADD_FAILURE marks the test as failed but lets the lambda go on, so an outcome
                // still has to be returned for the call to finish.
                ADD_FAILURE() << "unscripted key " << request.key();
                return testing::fail(HttpErrorKind::other, "unscripted");
            }
            return found->second;
        };
    }
    // Only neighbouring repeats are folded: coming back to an earlier key after another one adds
    // it again and shows up as a wrong order.
    std::vector<std::string> keys_tried;

  private:
    std::map<std::string, SendOutcome> by_key_;
};

class KeyRotation : public ::testing::Test {
  protected:
    void SetUp() override { key_rotation_counter() = 0; }
};

TEST_F(KeyRotation, ThreeKeysWithTheCounterAtSevenStartWithTheSecond) {
    // 7 mod 3 is 1, so the call starts at kKeys[1], goes on to kKeys[2] and wraps round to
    // kKeys[0].
    key_rotation_counter() = 7;
    KeyedNetwork network({{kKeys[1], reply(429, testing::error_body("slow down"))},
                          {kKeys[2], reply(403, testing::error_body("no"))},
                          {kKeys[0], answer("ok")}});
    const auto result = chat_with_key_rotation(pool_call(3), network.transport());
    ASSERT_TRUE(result.has_value()) << result.error().message_key;
    EXPECT_EQ(*result, "ok");
    EXPECT_EQ(network.keys_tried, (std::vector<std::string>{kKeys[1], kKeys[2], kKeys[0]}));
    // The counter moves once per call, not once per key: three keys were tried and 7 became 8.
    EXPECT_EQ(key_rotation_counter().load(), 8u);
    // Each failed key leaves a line, and so does a success that follows a failure. The number
    // after "#" is the place in the pool, the one at the end of the last line counts attempts,
    // hence "#1/3" on the third.
    EXPECT_EQ(network.log,
              (std::vector<std::string>{
                  "[Parvilo AI] Key #2/3 [" + masked(1) +
                      "] 请求失败 (HTTP 429, 可轮换: true): AI 接口返回错误 (429 Too Many "
                      "Requests): slow down",
                  "[Parvilo AI] Key #3/3 [" + masked(2) +
                      "] 请求失败 (HTTP 403, 可轮换: true): AI 接口返回错误 (403 Forbidden): no",
                  "[Parvilo AI] Key #1/3 [" + masked(0) + "] 故障转移接管调用成功 (第 3 次尝试)"}));
}

TEST_F(KeyRotation, ConsecutiveCallsStartOnConsecutiveKeys) {
    KeyedNetwork network({{kKeys[0], answer("a")}, {kKeys[1], answer("b")}});
    std::vector<std::string> answers;
    for (int i = 0; i < 3; ++i) {
        answers.push_back(*chat_with_key_rotation(pool_call(2), network.transport()));
    }
    // The counter runs 0, 1, 2, which modulo two keys gives the first, the second and the first
    // again. A first key that succeeds logs nothing.
    EXPECT_EQ(answers, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_TRUE(network.log.empty());
    EXPECT_EQ(key_rotation_counter().load(), 3u);
}

TEST_F(KeyRotation, WhereTheCallStops) {
    // The empty body means that the status alone must cause the rotation.
    const SendOutcome limited = reply(429, "");
    // The word "exceeded" is what lets this 400 rotate; the 400 without such a word stops at once.
    const std::string exhausted_400 = testing::error_body(
        "This model's maximum context length "
        "is exceeded");
    struct Case {
        const char* name;
        std::map<std::string, SendOutcome> by_key;
        std::size_t keys_tried;
        std::string message;  // the answer's failure; empty for a success
    };
    const Case cases[] = {
        {"every key limited",
         {{kKeys[0], limited}, {kKeys[1], limited}, {kKeys[2], limited}},
         3,
         "已轮询全部 3 个 API Key，均触发频率限制 (429) 或配额已满：AI 接口返回错误 (429 Too Many "
         "Requests): "},
        {"a 400 about the request stops at once",
         {{kKeys[0], reply(400, testing::error_body("messages: field required"))}},
         1,
         "AI 接口返回错误 (400 Bad Request): messages: field required"},
        {"a 400 saying exceeded rotates",
         {{kKeys[0], reply(400, exhausted_400)}, {kKeys[1], answer("fits")}},
         2,
         ""},
        {"a 500 about the quota rotates",
         {{kKeys[0], reply(500, testing::error_body("Insufficient_Quota"))},
          {kKeys[1], answer("x")}},
         2,
         ""},
        {"no connection is not rotatable",
         {{kKeys[0], testing::refused()}},
         1,
         "无法连接 AI 服务（api.example）"},
        {"a 404 is not rotatable",
         {{kKeys[0], reply(404, testing::error_body("model not found"))}},
         1,
         "AI 接口返回错误 (404 Not Found): model not found"},
    };
    // The pool has three keys in every case, even where fewer are scripted, so going one key too
    // far reaches an unscripted key and fails. Resetting the counter makes each case start at
    // kKeys[0].
    for (const Case& c : cases) {
        key_rotation_counter() = 0;
        KeyedNetwork network(c.by_key);
        const auto result = chat_with_key_rotation(pool_call(3), network.transport());
        EXPECT_EQ(network.keys_tried.size(), c.keys_tried) << c.name;
        if (c.message.empty()) {
            EXPECT_TRUE(result.has_value()) << c.name;
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().code, "INTERNAL_ERROR") << c.name;
        EXPECT_TRUE(result.error().message_key.starts_with(c.message))
            << c.name << ": " << result.error().message_key;
        // The key that ends the call is logged as well: three lines for the exhausted pool, one
        // for a failure that does not rotate.
        EXPECT_EQ(network.log.size(), c.keys_tried) << c.name;
    }
}

TEST_F(KeyRotation, OneKeyOrNoneMakesOneCallAndNoLogLine) {
    // The first text is blank once trimmed, the ideographic space included, and sends no key; the
    // second trims to a single key. In both cases the 429 comes back as it is, without the summary
    // about all keys, and the counter stays untouched.
    for (const char* key_text : {" \n\u3000", " sk-only-key-9999 "}) {
        ScriptedNetwork network;
        network.outcomes = {reply(429, testing::error_body("limited"))};
        ChatCall call = pool_call(0);
        call.key = key_text;
        const auto result = chat_with_key_rotation(call, network.transport());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message_key, "AI 接口返回错误 (429 Too Many Requests): limited");
        ASSERT_EQ(network.sent.size(), 1u);
        EXPECT_EQ(network.sent[0].key(),
                  trim(key_text) == "sk-only-key-9999" ? "sk-only-key-9999" : "");
        EXPECT_TRUE(network.log.empty());
    }
    EXPECT_EQ(key_rotation_counter().load(), 0u);
}

TEST_F(KeyRotation, NoKeyOfThePoolIsShownInALogLineOrTheAnswer) {
    // Each reply names both keys, so masking only the key in use would let the other one through.
    const std::string echo =
        testing::error_body("keys " + kKeys[0] + " and " + kKeys[1] + " are rate limited");
    KeyedNetwork network({{kKeys[0], reply(429, echo)}, {kKeys[1], reply(429, echo)}});
    const auto result = chat_with_key_rotation(pool_call(2), network.transport());
    ASSERT_FALSE(result.has_value());
    for (const std::string& key : kKeys) {
        EXPECT_EQ(result.error().message_key.find(key), std::string::npos);
        for (const std::string& line : network.log) {
            EXPECT_EQ(line.find(key), std::string::npos) << line;
        }
    }
    // The surrounding words must survive, which shows that the keys are replaced inside the
    // message and the message is not dropped.
    EXPECT_NE(result.error().message_key.find("keys " + masked(0) + " and " + masked(1)),
              std::string::npos)
        << result.error().message_key;
}

TEST(IsRotatableFailure, StatusThenMessage) {
    // The first six statuses rotate without any text; the others need a known phrase, in any ASCII
    // case. Status 0 stays false although its text holds both "429" and "exceeded", which are
    // enough for the 404 and the 400 further down.
    const std::tuple<std::uint16_t, const char*, bool> cases[] = {
        {401, "", true},
        {403, "", true},
        {429, "", true},
        {502, "", true},
        {503, "", true},
        {504, "", true},
        {0, "HTTP 429 quota exceeded", false},
        {400, "bad request", false},
        {500, "internal", false},
        {400, "Rate Limit reached", true},
        {500, "Too Many Requests", true},
        {400, "RESOURCE EXHAUSTED", true},
        {400, "context length EXCEEDED", true},
        {404, "code 429", true},
        {400, "配额已满", false},
    };
    for (const auto& [status, message, rotatable] : cases) {
        EXPECT_EQ(is_rotatable_failure(status, message), rotatable) << status << " " << message;
    }
}

}  // namespace
}  // namespace tekamo
