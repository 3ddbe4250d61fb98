// Image items through tekamo-headless, as a separate process sees them: paste as new from a
// driven clipboard, and what the copy and the viewer ask of the desktop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "imaging/image_codec.h"
#include "tests/store/image_fixtures.h"
#include "tests/store/temp_dir.h"
#include "tests/support/headless_process.h"

namespace tekamo {
namespace {

using nlohmann::json;

// The answer lines only (event and platform lines dropped), and the platform lines apart.
struct Session {
    // One entry for each input line, in input order, so answers[i] belongs to lines[i]. Lines
    // starting with "@" are answered too and count in this numbering.
    std::vector<json> answers;
    // In the order the desktop was asked, but with no link to the command that caused the request.
    std::vector<json> platform;
};

// Sends everything to one process in one go. dump() without an indent escapes line breaks inside
// strings, so each request stays on one line. The count check at the end guards the numbering the
// tests index by: a missing or extra answer would shift all later ones.
Session run(const testing::TempDir& dir, const std::vector<json>& lines) {
    std::string input;
    for (const json& line : lines) {
        input += line.dump() + "\n";
    }
    const testing::HeadlessRun ran = testing::run_headless(input, dir.path() / "appdata");
    EXPECT_EQ(ran.exit_code, 0) << ran.error_output;
    Session session;
    for (const std::string& text : ran.lines) {
        json line = json::parse(text);
        if (line.contains("platform")) {
            session.platform.push_back(std::move(line));
        } else if (!line.contains("event")) {
            session.answers.push_back(std::move(line));
        }
    }
    EXPECT_EQ(session.answers.size(), lines.size());
    return session;
}

// The first clipboard holds a picture and a text at once and the picture must win. Then come a
// card number, blanks only, and base64 that is no PNG. One session keeps the items, so id 1 in the
// copy and open commands is the picture pasted just before.
TEST(HeadlessImages, PasteNewTakesThePictureThenTheText) {
    testing::TempDir dir;
    const Bytes png = testing::png_file(testing::pattern_picture(30, 12, ColorType::rgba8));
    const Session session =
        run(dir,
            {
                {{"@", "clipboard-image"}, {"png_base64", base64_encode(png)}, {"text", "ignored"}},
                {{"cmd", "paste_new"}},
                {{"cmd", "copy_image"}, {"args", {{"id", 1}}}},
                {{"cmd", "open_image"}, {"args", {{"id", 1}}}},
                {{"@", "clipboard-text"}, {"text", "4111 1111 1111 1111"}},
                {{"cmd", "paste_new"}},
                {{"@", "clipboard-text"}, {"text", "   "}},
                {{"cmd", "paste_new"}},
                {{"@", "clipboard-image"}, {"png_base64", "AAAA"}},
                {{"cmd", "list_items"}},
            });
    const std::vector<json>& a = session.answers;
    ASSERT_EQ(a.size(), 10u);
    // The extra parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    EXPECT_EQ(a[0], (json{{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(a[1]["ok"].get<bool>()) << a[1];
    EXPECT_EQ(a[1]["value"]["type"], "image");
    EXPECT_EQ(a[1]["value"]["title"], "图片 30×12");
    EXPECT_EQ(a[2], (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(a[3], (json{{"ok", true}, {"value", nullptr}}));
    // Index 4 answers the clipboard line, so the paste is 5. The text alone decides the type, and
    // a card is marked secret without being asked for.
    EXPECT_EQ(a[5]["value"]["type"], "card");
    EXPECT_EQ(a[5]["value"]["secret"], true);
    EXPECT_EQ(a[7], (json{{"ok", false}, {"error", "内容为空"}}));
    EXPECT_FALSE(a[8]["ok"].get<bool>());
    EXPECT_TRUE(a[8]["error"].get<std::string>().starts_with("not a readable PNG")) << a[8];
    // The picture and the card. The blank paste stored no item.
    EXPECT_EQ(a[9]["value"]["total"], 2);

    // The desktop was asked for a 30×12 picture on the clipboard and to show the plain file.
    std::vector<json> asked;
    // Other platform lines may occur in the session, so only the two kinds under test are kept,
    // still in their order: copy first, then open.
    for (const json& line : session.platform) {
        if (line["platform"] == "clipboard-write-image" || line["platform"] == "open") {
            asked.push_back(line);
        }
    }
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0],
              (json{{"platform", "clipboard-write-image"}, {"width", 30}, {"height", 12}}));
    EXPECT_EQ(asked[1]["platform"], "open");
    // The front of the path depends on the temporary folder, so only the end is compared, with the
    // file name taken from the item's own metadata.
    EXPECT_TRUE(asked[1]["target"].get<std::string>().ends_with(
        "/images/" + a[1]["value"]["meta"]["file"].get<std::string>()))
        << asked[1];
}

// Each of the five saves fails at a different check: memory, side length, decoding, base64 and
// argument type. All go through one process, so the later answers also show that it outlives the
// earlier failures.
TEST(HeadlessImages, HostileImagesGetClearErrorsAndLeaveNothingBehind) {
    testing::TempDir dir;
    const auto save = [](const Bytes& bytes) {
        return json{{"cmd", "save_image"}, {"args", {{"data", base64_encode(bytes)}}}};
    };
    // Half of the file keeps the beginning with the picture's size but loses pixel data, so the
    // failure comes from the decoder and not from a size limit.
    Bytes truncated = testing::png_file(testing::pattern_picture(50, 50, ColorType::rgb8));
    truncated.resize(truncated.size() / 2);
    const Session session = run(dir, {
                                         save(testing::forged_png(4097, 4096)),
                                         save(testing::forged_gif(65535, 65535)),
                                         save(truncated),
                                         {{"cmd", "save_image"}, {"args", {{"data", "%%%"}}}},
                                         {{"cmd", "save_image"}, {"args", {{"data", 5}}}},
                                         {{"cmd", "stats"}},
                                     });
    const std::vector<json>& a = session.answers;
    ASSERT_EQ(a.size(), 6u);
    // At four bytes a pixel, 4097 × 4096 × 4 is 67,125,248 bytes, 16,384 more than 64 MB
    // (67,108,864). It rounds to 64.0 in the message, yet is over the limit, while both sides stay
    // below 8192.
    EXPECT_EQ(a[0]["error"], "图片解压需要约 64.0MB 内存，超出单图 64MB 上限 (4097×4096)");
    EXPECT_EQ(a[1]["error"], "图片分辨率过大 (65535×65535)，最大支持 8192×8192 像素");
    EXPECT_TRUE(a[2]["error"].get<std::string>().starts_with("图片解码失败 (文件损坏或不完整): "))
        << a[2];
    EXPECT_TRUE(a[3]["error"].get<std::string>().starts_with("base64 解码失败: ")) << a[3];
    EXPECT_TRUE(
        a[4]["error"].get<std::string>().starts_with("invalid args `data` for command "
                                                     "`save_image`"))
        << a[4];
    EXPECT_EQ(a[5], (json{{"ok", true}, {"value", 0}}));
    const auto images = dir.path() / "appdata" / "Tekamo" / "images";
    // A folder that was never created and one that is empty both count as nothing left behind.
    EXPECT_TRUE(!std::filesystem::exists(images) || std::filesystem::is_empty(images));
}

}  // namespace
}  // namespace tekamo
