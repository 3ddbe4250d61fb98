// The line protocol as a separate process sees it.
#include <gtest/gtest.h>

#include "tests/store/temp_dir.h"
#include "tests/support/headless_process.h"

namespace tekamo {
namespace {

using testing::HeadlessRun;

// Feeds request lines to the driver as a separate process and checks the answers and the exit
// code. Each call gets its own temporary folder, which lives until the process has ended, so no
// state passes between tests. Bad requests must be answered as errors without ending the session;
// the end of input, or a reader that has gone, ends it with exit code 0.
HeadlessRun run_headless(const std::string& input) {
    testing::TempDir dir;
    return testing::run_headless(input, dir.path() / "appdata");
}

TEST(TekamoHeadless, AnswersOneLinePerRequestAndExitsAtEndOfInput) {
    const HeadlessRun run =
        run_headless(R"({"cmd":"detect_text","args":{"text":"4111 1111 1111 1111"}})"
                     "\n"
                     R"({"cmd":"detect_text","args":{}})"
                     "\n"
                     R"({"cmd":"Detect_text"})"
                     "\n"
                     R"({"@":"sleep","ms":1})"
                     "\n"
                     "garbage\n");
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.lines.size(), 5u);
    // Only the start and the end are fixed; the fields of meta between them are left open.
    EXPECT_TRUE(run.lines[0].starts_with(R"({"ok":true,"value":{"type":"card","meta":{)"))
        << run.lines[0];
    EXPECT_TRUE(run.lines[0].ends_with(R"(,"checksum":null}})")) << run.lines[0];
    EXPECT_EQ(
        run.lines[1],
        R"({"ok":false,"error":"invalid args `text` for command `detect_text`: command detect_text missing required key text"})");
    // Command names are case-sensitive: the capital D makes it an unknown command.
    EXPECT_EQ(run.lines[2], R"({"ok":false,"error":"Command Detect_text not found"})");
    // Lines with "@" drive the harness instead of naming a command, but they still take one answer
    // each, which keeps the count at five.
    EXPECT_EQ(run.lines[3], R"({"ok":true,"value":null})");
    EXPECT_TRUE(run.lines[4].starts_with(R"({"ok":false,"error":")")) << run.lines[4];
}

TEST(TekamoHeadless, AReaderThatWentAwayEndsTheSessionWithoutASignal) {
    testing::TempDir dir;
    // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process; exit
    // code 0 shows an ordinary end instead.
    const HeadlessRun run =
        testing::run_headless(std::string(3, '\n') + R"({"cmd":"get_settings"})"
                                                     "\n"
                                                     R"({"cmd":"get_settings"})"
                                                     "\n",
                              dir.path() / "appdata", testing::Output::closed_pipe);
    EXPECT_EQ(run.exit_code, 0) << run.error_output;
}

TEST(TekamoHeadless, EmptyInputExitsCleanly) {
    const HeadlessRun run = run_headless("");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.lines.empty());
}

}  // namespace
}  // namespace tekamo
