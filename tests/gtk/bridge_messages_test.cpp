/*
 * Checks the JSON that passes between the pages and the native side, in both directions. Incoming
 * text goes through parse_page_message, which gives a typed message or an error. Outgoing replies
 * are wrapped by reply_envelope and written by json_text, while events and the window label become
 * script text. Expected output is compared as whole strings, so key order and spacing count too.
 */
#include "platform/gtk/bridge_messages.h"

#include <gtest/gtest.h>

namespace tekamo {
namespace {

TEST(BridgeMessages, ReadsEachKind) {
    auto invoke = parse_page_message(R"({"kind":"invoke","cmd":"list_items","args":{"q":"x"}})");
    ASSERT_TRUE(invoke);
    EXPECT_EQ(invoke->kind, PageMessageKind::invoke);
    EXPECT_EQ(invoke->command, "list_items");
    EXPECT_EQ(invoke->args, nlohmann::json({{"q", "x"}}));

    // Missing args read as an empty object, whereas a missing payload, further down, stays null.
    auto bare = parse_page_message(R"({"kind":"invoke","cmd":"get_settings"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->args, nlohmann::json::object());

    auto emit =
        parse_page_message(R"({"kind":"emit","event":"language-changed","payload":{"lang":"en"}})");
    ASSERT_TRUE(emit);
    EXPECT_EQ(emit->kind, PageMessageKind::emit);
    EXPECT_EQ(emit->event, "language-changed");
    EXPECT_EQ(emit->payload.dump(), R"({"lang":"en"})");
    // z stays ahead of a, so the payload keeps the order the page wrote; a JSON type that sorts
    // its keys would put a first.
    const auto ordered =
        parse_page_message(R"({"kind":"emit","event":"e","payload":{"z":1,"a":2}})");
    EXPECT_EQ(ordered->payload.dump(), R"({"z":1,"a":2})");
    // 80,000 open brackets are far past the 256 levels named in the error, and must come back as
    // an error value.
    const auto deep = parse_page_message(R"({"kind":"invoke","cmd":"x","args":)" +
                                         std::string(80000, '[') + std::string(80000, ']') + "}");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(),
              "invalid message: not JSON: arrays and objects nest deeper than 256 levels");

    auto silent = parse_page_message(R"({"kind":"emit","event":"items-changed"})");
    ASSERT_TRUE(silent);
    EXPECT_TRUE(silent->payload.is_null());

    EXPECT_EQ(parse_page_message(R"({"kind":"drag"})")->kind, PageMessageKind::drag);
    EXPECT_EQ(parse_page_message(R"({"kind":"close"})")->kind, PageMessageKind::close);
}

TEST(BridgeMessages, RefusesMalformedMessages) {
    // The texts fail at different points: no JSON at all, JSON that is not an object, a missing or
    // unknown kind, a command that is absent or not a string, an emit without an event.
    const char* cases[] = {
        "",
        "not json",
        "[1,2]",
        R"("invoke")",
        R"({"cmd":"get_settings"})",
        R"({"kind":"invoke"})",
        R"({"kind":"invoke","cmd":5})",
        R"({"kind":"emit","payload":1})",
        R"({"kind":"navigate"})",
        R"({"kind":"emit","event":"x","payload":"\ud800"})",  // a lone surrogate is no text
    };
    for (const char* text : cases) {
        EXPECT_FALSE(parse_page_message(text)) << text;
    }
}

TEST(BridgeMessages, ArgumentsPassUnchecked) {
    // The dispatcher gives the argument errors; a non-object reaches it as it came.
    auto message = parse_page_message(R"({"kind":"invoke","cmd":"x","args":[1]})");
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->args.is_array());
}

TEST(BridgeMessages, Envelope) {
    EXPECT_EQ(json_text(reply_envelope(Reply::success(5))), R"({"ok":true,"value":5})");
    // A success without a value still carries the value key, as null.
    EXPECT_EQ(json_text(reply_envelope(Reply::success())), R"({"ok":true,"value":null})");
    EXPECT_EQ(json_text(reply_envelope(Reply::error_text("LOCKED: x"))),
              R"({"ok":false,"error":"LOCKED: x"})");
    nlohmann::ordered_json error;
    error["code"] = "NOT_FOUND";
    error["message_key"] = "m";
    EXPECT_EQ(json_text(reply_envelope(Reply::error_object(error))),
              R"({"ok":false,"error":{"code":"NOT_FOUND","message_key":"m"}})");
}

TEST(BridgeMessages, EventNames) {
    for (const char* name : {"items-changed", "a/b:c_d", "X9"}) {
        EXPECT_TRUE(is_valid_event_name(name)) << name;
    }
    // The third name would end the string literal and the call if it stood unescaped in a delivery
    // script.
    for (const char* name : {"", "bad name", "x\");alert(1);//", "é", "a.b"}) {
        EXPECT_FALSE(is_valid_event_name(name)) << name;
    }
}

TEST(BridgeMessages, ScriptsCarryJsonLiterals) {
    // The leading window.__TEKAMO__ && makes the script do nothing in a page where that object is
    // not set.
    EXPECT_EQ(event_delivery_script("cleanup-done", 3),
              R"(window.__TEKAMO__ && window.__TEKAMO__.deliver("cleanup-done", 3);)");
    EXPECT_EQ(
        event_delivery_script("backup-failed", "a\"b</script>\n"),
        R"(window.__TEKAMO__ && window.__TEKAMO__.deliver("backup-failed", "a\"b</script>\n");)");
    EXPECT_EQ(event_delivery_script("quick-shown", nullptr),
              R"(window.__TEKAMO__ && window.__TEKAMO__.deliver("quick-shown", null);)");
    EXPECT_EQ(window_label_script("sticky-5"), R"(window.__TEKAMO_WINDOW__ = "sticky-5";)");
    // Invalid UTF-8 never breaks the script.
    EXPECT_NO_THROW(event_delivery_script("x", std::string("\xff")));
}

}  // namespace
}  // namespace tekamo
