#include "shell/clipboard_commands.h"

#include <gtest/gtest.h>

#include "platform/clipboard_guard.h"
#include "tests/shell/headless_desktop.h"

namespace tekamo {
namespace {

using testing::SharedDesktop;

// A desktop whose clipboard holds `text`, with nothing armed and the timer at `clear_secs`.
SharedDesktop& desktop_with_clipboard(const std::string& text, std::int64_t clear_secs) {
    SharedDesktop& shared = SharedDesktop::get();
    purge_pending_clipboard();
    {
        std::lock_guard lock(shared.desktop().mutex);
        shared.desktop().clipboard_text = text;
    }
    shared.state().settings_cache.lock()->clipboard_clear_secs = clear_secs;
    shared.take_lines();
    return shared;
}

std::optional<std::string> clipboard(SharedDesktop& shared) {
    std::lock_guard lock(shared.desktop().mutex);
    return shared.desktop().clipboard_text;
}

std::optional<Digest32> armed() {
    std::lock_guard lock(clipboard_guard().mutex);
    return clipboard_guard().armed_digest;
}

TEST(CopyText, OnlyASensitiveCopyWithATimerArmsTheGuard) {
    struct Case {
        bool sensitive;
        std::int64_t clear_secs;
        bool arms;
    };
    for (const Case& c : {Case{true, 30, true}, Case{true, 0, false}, Case{false, 30, false}}) {
        SharedDesktop& shared = desktop_with_clipboard("old", c.clear_secs);
        const std::uint64_t generation = clipboard_guard().copy_generation.load();
        const Reply reply = shared.call("copy_text", {{"text", "k3y"}, {"sensitive", c.sensitive}});
        EXPECT_TRUE(reply.ok) << reply.value;
        EXPECT_EQ(clipboard(shared), "k3y");
        const auto lines = shared.take_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0],
                  std::string(R"({"platform":"clipboard-write-text","chars":3,"sensitive":)") +
                      (c.sensitive ? "true" : "false") + "}");
        EXPECT_EQ(clipboard_guard().copy_generation.load(), generation + (c.arms ? 1 : 0));
        EXPECT_EQ(armed(), c.arms ? std::optional(sha256("k3y")) : std::nullopt);
    }
}

TEST(CopyText, ALockOrTheExitClearsAnArmedCopyStillOnTheClipboard) {
    SharedDesktop& shared = desktop_with_clipboard("old", 30);
    ASSERT_TRUE(shared.call("copy_text", {{"text", "k3y"}, {"sensitive", true}}).ok);
    purge_pending_clipboard();
    EXPECT_EQ(clipboard(shared), "");
    EXPECT_EQ(armed(), std::nullopt);
}

TEST(CopyText, RefusedWhileLockedOrMovingAndTheClipboardKeepsItsText) {
    const std::pair<bool, const char*> cases[] = {
        {true, "LOCKED: 已锁定，请先输入口令解锁"},
        {false, "DB_SWITCHING: 数据库正在迁移位置，请稍候重试"},
    };
    for (const auto& [locked, refusal] : cases) {
        SharedDesktop& shared = desktop_with_clipboard("old", 30);
        (locked ? shared.state().locked : shared.state().db_switching) = true;
        const Reply reply = shared.call("copy_text", {{"text", "k3y"}, {"sensitive", true}});
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, refusal);
        EXPECT_EQ(clipboard(shared), "old");
        EXPECT_EQ(armed(), std::nullopt);
    }
}

TEST(OpenUrl, OpensTheCleanedLinkOnly) {
    SharedDesktop& shared = SharedDesktop::get();
    shared.desktop().opened.clear();
    const Reply opened = shared.call("open_url", {{"url", "  https://Example.com/a b \n"}});
    EXPECT_TRUE(opened.ok);
    const Reply refused = shared.call("open_url", {{"url", "file:///etc/passwd"}});
    EXPECT_EQ(refused.value, "INVALID_URL_SCHEME: 协议 'file' 不受支持，仅支持 http 和 https 链接");
    shared.state().locked = true;
    const Reply locked = shared.call("open_url", {{"url", "https://example.com"}});
    EXPECT_EQ(locked.value, "LOCKED: 已锁定，请先输入口令解锁");
    EXPECT_EQ(shared.desktop().opened, std::vector<std::string>{"https://Example.com/a b"});
    EXPECT_EQ(
        shared.take_lines(),
        std::vector<std::string>{R"({"platform":"open","target":"https://Example.com/a b"})"});
}

}  // namespace
}  // namespace tekamo
