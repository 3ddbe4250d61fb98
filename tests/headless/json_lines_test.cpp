/*
 * Feeds lines of JSON to a headless session held in memory and compares the text that comes back
 * with exact answer lines. Two small commands stand in for real ones, so the expected answers
 * depend on the line protocol and not on application state. Input runs from a string stream
 * through the session to the dispatcher, and replies leave through a line writer into another
 * string stream. Further tests take single pieces: the writer under threads and on a failed
 * stream, the key order of the line builders, and the driver's clipboard picture.
 */
#include "platform/headless/json_lines.h"

#include "platform/headless/headless_platform.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <thread>
#include <vector>

namespace tekamo {
namespace {

using nlohmann::ordered_json;

// Gives back the window and text it was called with, so an answer shows what the session made of
// the line. A missing text becomes null; a text of another type never reaches the reply, as the
// case with the integer 1 gets an error naming the argument and the command.
Reply echo_args(const CommandContext& c) {
    const auto text = c.args.optional_text("text");
    ordered_json value;
    value["window"] = c.window;
    value["text"] = text ? ordered_json(*text) : ordered_json(nullptr);
    return Reply::success(value);
}
// Fails with an object instead of a text, to show that the error reaches the answer line with its
// structure kept.
Reply refuse(const CommandContext&) {
    return Reply::error_object({{"code", "LOCKED"}, {"message_key", "已锁定"}});
}

// One row is async with text errors and the other sync with object errors, so a run covers both
// modes and both forms.
constexpr std::array kCommands{
    CommandRow{"echo", CommandMode::async, ErrorForm::text, echo_args},
    CommandRow{"refuse", CommandMode::sync, ErrorForm::object, refuse},
};

// Runs a whole session over the input and returns what was written. The locals are declared in
// order of use: the dispatcher points at the pool and the writer is built on the stream, so each
// must be destroyed before what it relies on.
std::string run_lines(const std::string& input) {
    WorkerPool workers(2);
    const Dispatcher dispatcher{kCommands, &workers, nullptr, {}};
    std::ostringstream out;
    LineWriter writer(out);
    HeadlessSession session{dispatcher, writer};
    std::istringstream in(input);
    run_session(session, in);
    return out.str();
}

TEST(JsonLines, EachLineGetsOneAnswerLineInOrder) {
    struct Case {
        std::string line;
        std::string answer;
    };
    // Strings with a NUL are built with an explicit length, since a plain literal would end at it:
    // 14 bytes, the NUL and 14 more make 29. Byte positions in the errors count from 1: in the
    // line with 0xFF, 30 bytes come before the bad one, hence 31. The number 1e400 is valid JSON
    // syntax but exceeds a double, whose limit is about 1.8e308.
    const Case cases[] = {
        {R"({"cmd":"echo","args":{"text":"中"},"window":"sticky-5"})",
         R"({"ok":true,"value":{"window":"sticky-5","text":"中"}})"},
        {R"({"window":"quick","cmd":"echo"})",
         R"({"ok":true,"value":{"window":"quick","text":null}})"},
        {R"({"cmd":"echo","args":null})", R"({"ok":true,"value":{"window":"main","text":null}})"},
        {R"({"cmd":"echo","args":{"text":1}})",
         R"({"ok":false,"error":"invalid args `text` for command `echo`: invalid type: integer 1, expected a string"})"},
        {R"({"cmd":"refuse"})", R"({"ok":false,"error":{"code":"LOCKED","message_key":"已锁定"}})"},
        {R"({"cmd":"Echo"})", R"({"ok":false,"error":"Command Echo not found"})"},
        {R"({"cmd":5})", R"({"ok":false,"error":"the line has no \"cmd\" text"})"},
        {R"({"args":{}})", R"({"ok":false,"error":"the line has no \"cmd\" text"})"},
        {R"({"cmd":"echo","window":1})",
         R"({"ok":false,"error":"\"window\" must be a window label"})"},
        {"{\"cmd\":\"echo\",\"args\":{\"text\":\"\xFF\"}}",
         R"x({"ok":false,"error":"the line is not JSON (error at byte 31)"})x"},
        {"not json", R"x({"ok":false,"error":"the line is not JSON (error at byte 2)"})x"},
        {"[1]", R"({"ok":false,"error":"the line is not a JSON object"})"},
        {std::string("{\"cmd\":\"echo\"}\0{\"cmd\":\"echo\"}", 29),
         R"({"ok":false,"error":"the line is not JSON: the text holds a NUL byte"})"},
        {std::string("{\"cmd\":\"echo\"}\0garbage", 22),
         R"({"ok":false,"error":"the line is not JSON: the text holds a NUL byte"})"},
        {R"({"cmd":"echo","args":{"text":1e400}})",
         R"({"ok":false,"error":"the line is not JSON: a number is out of range"})"},
        {R"({"cmd":"echo","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
         R"({"ok":false,"error":"the line is not JSON: arrays and objects nest deeper than 256 levels"})"},
        {R"({"@":"sleep","ms":5})", R"({"ok":true,"value":null})"},
        {R"({"@":"sleep","ms":-5})",
         R"({"ok":false,"error":"\"ms\" must be an integer 0..4294967295"})"},
        {R"({"@":"teleport","to":"x"})",
         R"({"ok":false,"error":"unknown driver operation: teleport"})"},
        {R"({"@":3})", R"({"ok":false,"error":"\"@\" must name a driver operation"})"},
    };
    // The cases share one session, so a refused line must neither end it nor disturb the answers
    // that follow.
    std::string input;
    std::string expected;
    for (const Case& c : cases) {
        input += c.line + "\n";
        expected += c.answer + "\n";
    }
    EXPECT_EQ(run_lines(input), expected);
    EXPECT_EQ(run_lines(""), "");
}

TEST(JsonLines, AFailedWriteEndsTheSession) {
    WorkerPool workers(1);
    const Dispatcher dispatcher{kCommands, &workers, nullptr, {}};
    std::ostream gone(nullptr);  // every write fails, as on a pipe whose reader went away
    LineWriter writer(gone);
    HeadlessSession session{dispatcher, writer};
    std::istringstream in("{\"cmd\":\"echo\"}\n{\"cmd\":\"echo\"}\n");
    run_session(session, in);
    EXPECT_TRUE(writer.failed());
    // The second command must still be in the stream: the session stops after the first failed
    // answer instead of running commands whose replies nobody can receive.
    std::string unread;
    std::getline(in, unread);
    EXPECT_EQ(unread, R"({"cmd":"echo"})");
}

TEST(JsonLines, LineShapesKeepTheirKeyOrder) {
    EXPECT_EQ(reply_envelope(Reply::success({{"z", 1}})).dump(), R"({"ok":true,"value":{"z":1}})");
    EXPECT_EQ(reply_envelope(Reply::error_text("x")).dump(), R"({"ok":false,"error":"x"})");
    EXPECT_EQ(event_line("items-changed", nullptr).dump(),
              R"({"event":"items-changed","payload":null})");
    // Text is set before label on purpose; a JSON type that sorts its keys would put label first
    // and fail the comparison.
    ordered_json fields;
    fields["text"] = "a";
    fields["label"] = "main";
    EXPECT_EQ(platform_line("clipboard-write", fields).dump(),
              R"({"platform":"clipboard-write","text":"a","label":"main"})");
}

TEST(JsonLines, WriterKeepsLinesWholeAcrossThreadsAndNeverThrows) {
    std::ostringstream out;
    LineWriter writer(out);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&writer, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread repeats its own letter, a to d, 50 times. Output mixed within a line
                // would break the parsing, the payload length or the count of 4 × 200 = 800 lines.
                writer.write(event_line("tick", std::string(50, static_cast<char>('a' + t))));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::istringstream lines(out.str());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        const auto parsed = nlohmann::json::parse(line);
        EXPECT_EQ(parsed["payload"].get<std::string>().size(), 50u);
    }
    EXPECT_EQ(count, 800);

    // 0xFF can't occur in UTF-8, and the JSON library's default dump throws on it. The writer must
    // put U+FFFD in its place and still write the line.
    std::ostringstream stray;
    LineWriter stray_writer(stray);
    stray_writer.write(event_line("x", "a\xFF"));
    EXPECT_EQ(stray.str(), "{\"event\":\"x\",\"payload\":\"a\uFFFD\"}\n");
}

}  // namespace
}  // namespace tekamo

namespace tekamo {
namespace {

// The driver's clipboard picture: a PNG in Base64, with the text the clipboard holds beside it.
TEST(JsonLines, TheClipboardImageLineSetsPictureAndText) {
    WorkerPool workers(1);
    const Dispatcher dispatcher{kCommands, &workers, nullptr, {}};
    std::ostringstream out;
    LineWriter writer(out);
    HeadlessDesktop desktop;
    HeadlessSession session{dispatcher, writer, &desktop};
    // A 2×1 RGBA PNG: an opaque red and a half-transparent blue pixel.
    const std::string png =
        "iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+"
        "KAAAADklEQVR4nGP4z8AAQg0AD3oDfnfpf5cAAAAASUVORK5C"
        "YII=";
    // Calls the line handler directly and looks at the reply, so nothing passes through the writer
    // here.
    const auto answer = [&](const nlohmann::json& line) {
        return handle_line(session, line.dump());
    };
    EXPECT_TRUE(answer({{"@", "clipboard-image"}, {"png_base64", png}, {"text", "beside"}}).ok);
    ASSERT_TRUE(desktop.clipboard_image);
    // Two pixels of four bytes give eight values. The blue stays 255 beside an alpha of 128, so
    // colours are not multiplied by alpha.
    EXPECT_EQ(desktop.clipboard_image->width, 2u);
    EXPECT_EQ(desktop.clipboard_image->rgba,
              (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 128}));
    EXPECT_EQ(desktop.clipboard_text, "beside");
    // Setting a picture without a text clears the earlier text, so "beside" must not survive.
    EXPECT_TRUE(answer({{"@", "clipboard-image"}, {"png_base64", png}}).ok);
    EXPECT_FALSE(desktop.clipboard_text);

    struct Case {
        nlohmann::json line;
        std::string error;
    };
    // The last two errors are only beginnings, as the decoder's own detail follows them. "AAAA" is
    // valid Base64 for three zero bytes, so it passes that step and fails as a PNG.
    const Case refused[] = {
        {{{"@", "clipboard-image"}}, "\"png_base64\" must be the Base64 of a PNG file"},
        {{{"@", "clipboard-image"}, {"png_base64", png}, {"text", 3}},
         "\"text\" must be a UTF-8 text"},
        {{{"@", "clipboard-image"}, {"png_base64", "a b"}}, "\"png_base64\" is not Base64: "},
        {{{"@", "clipboard-image"}, {"png_base64", "AAAA"}}, "not a readable PNG: "},
    };
    for (const Case& c : refused) {
        const Reply reply = answer(c.line);
        EXPECT_FALSE(reply.ok) << c.line;
        EXPECT_TRUE(reply.value.get<std::string>().starts_with(c.error)) << reply.value;
    }
    // The picture set earlier is still there after the refused lines.
    EXPECT_EQ(desktop.clipboard_image->width, 2u);
}

}  // namespace
}  // namespace tekamo
