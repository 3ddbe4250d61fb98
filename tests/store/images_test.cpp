// Image intake as the pages call it (save_image through the dispatcher) and as paste as new calls
// it (add_image_item): the row, the two files, the limits in their order, and nothing left
// behind by a refusal or a failed write.
#include "store/images.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/base64.h"
#include "common/file_io.h"
#include "common/hash.h"
#include "crypto/image_seal.h"
#include "tests/store/image_fixtures.h"
#include "tests/store/image_test_env.h"

namespace tekamo {
namespace {

using nlohmann::json;
using testing::ImageDesktop;

// Shared ground for the tests that go through the store. The desktop and application state outlive
// a test, so whatever a test sets there must be undone by the fixture or by the next reset.
class ImageIntake : public ::testing::Test {
  protected:
    // The new database also restarts the item ids, which the failed-write test needs to predict a
    // file name that begins with 1_.
    void SetUp() override { env_.reset(dir_.path()); }
    // The vault key lives outside the fixture; left in place, it would make the next test store
    // sealed files and fields.
    void TearDown() override { clear_vault_key(); }

    Reply save(const Bytes& bytes) {
        return env_.call("save_image", {{"data", base64_encode(bytes)}});
    }

    // The round trip through text gives a plain json, whose objects compare by key and value and
    // not by key order. A refusal is recorded with EXPECT, since ASSERT cannot be used in a
    // function that returns a value.
    json saved(const Bytes& bytes) {
        const Reply reply = save(bytes);
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        return json::parse(reply.value.dump());
    }

    // A string answer comes back without its JSON quotes, so tests compare the bare message; any
    // other value comes back as its JSON text.
    std::string refusal(const Bytes& bytes) {
        const Reply reply = save(bytes);
        EXPECT_FALSE(reply.ok);
        return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
    }

    // A file that cannot be read gives empty bytes. The checks that follow then fail by
    // themselves: the signature does not match, and at() throws in the header readers.
    static Bytes file(const std::string& name) {
        auto bytes = read_regular_file(images_dir() / name, std::size_t{1} << 30);
        return bytes ? *bytes : Bytes();
    }

    std::int64_t row_count() {
        return managed_state().db_conn.lock()->query_int64("SELECT count(*) FROM items").value();
    }

    // Lists whatever lies directly in the folder, subfolders and leftover temporary files
    // included. The folder must exist, or the iterator throws.
    std::vector<std::string> image_folder() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(images_dir())) {
            names.push_back(entry.path().filename().string());
        }
        // A directory iterator promises no order. Sorted, a thumbnail comes before its full image,
        // because '-' (0x2d) in "-t.png" is less than '.' (0x2e) in ".png".
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::TempDir dir_;
    ImageDesktop& env_ = ImageDesktop::get();
};

// Tells an open file from a sealed one by the eight signature bytes, and asks for at least one
// byte after them.
bool is_plain_png(const Bytes& bytes) {
    return bytes.size() > 8 && as_chars(bytes).starts_with("\x89PNG\r\n\x1a\n");
}

// The width starts at byte 16, after the signature (8), the chunk length (4) and the chunk type
// (4), high byte first. For 400 the bytes are 0, 0, 1, 0x90: 256 + 144. The first byte is widened
// before its shift because a value of 0x80 or more moved up by 24 would not fit an int.
std::uint32_t png_width(const Bytes& png) {
    return std::uint32_t{png.at(16)} << 24 | png.at(17) << 16 | png.at(18) << 8 | png.at(19);
}

TEST_F(ImageIntake, AJpegBecomesAnItemWithTwoPngFilesNamedByItsHash) {
    const Bytes jpeg = testing::jpeg_file(testing::pattern_picture(30, 20, ColorType::rgb8));
    const json item = saved(jpeg);
    const std::string id = std::to_string(item["id"].get<std::int64_t>());
    // The name carries the first eight hex digits of the hash of the JPEG as it was sent, not of
    // the PNG made from it.
    const std::string hash8 = to_hex(sha256(as_chars(jpeg))).substr(0, 8);
    EXPECT_EQ(item["type"], "image");
    EXPECT_EQ(item["title"], "图片 30×20");
    EXPECT_EQ(item["meta"]["file"], id + "_" + hash8 + ".png");
    EXPECT_EQ(item["meta"]["thumb"], id + "_" + hash8 + "-t.png");
    EXPECT_EQ(item["content"], item["meta"]["file"]);
    EXPECT_EQ(item["meta"]["w"], 30);
    EXPECT_EQ(item["meta"]["h"], 20);
    EXPECT_EQ(item["pinned"], false);
    EXPECT_EQ(item["secret"], false);
    EXPECT_EQ(item["tags"], "");
    EXPECT_EQ(item["created_at"], item["updated_at"]);
    EXPECT_TRUE(item["created_at"].get<std::string>().ends_with("+00:00"));

    const Bytes full = file(item["meta"]["file"]);
    const Bytes thumb = file(item["meta"]["thumb"]);
    ASSERT_TRUE(is_plain_png(full));
    ASSERT_TRUE(is_plain_png(thumb));
    // The recorded size is that of the stored PNG, which differs from the size of the upload.
    EXPECT_EQ(item["meta"]["bytes"], full.size());
    EXPECT_EQ(testing::png_depth_and_type(full), (std::pair<int, int>{8, 2}));
    EXPECT_EQ(png_width(thumb), 400u);  // enlarged to the box: 400 × 267
    struct stat info {};
    ASSERT_EQ(::stat((images_dir() / item["meta"]["file"].get<std::string>()).c_str(), &info), 0);
    // The mask drops the file type bits from st_mode; what remains must be read and write for the
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(image_folder(),
              (std::vector<std::string>{item["meta"]["thumb"], item["meta"]["file"]}));
    // The answer is the item as get_item reads it.
    EXPECT_EQ(json::parse(env_.call("get_item", {{"id", item["id"]}}).value.dump()), item);
}

// The pairs are bit depth and PNG colour type: 0 grey, 2 RGB, 4 grey with alpha, 6 RGBA. All cases
// go into one database, one item after another, and the thumbnail must match its full image in
// both values.
TEST_F(ImageIntake, TheStoredFullImageKeepsEachFixturesColourTypeAndDepth) {
    struct Case {
        const char* name;
        Bytes file;
        std::pair<int, int> depth_and_type;
    };
    std::vector<Case> cases = {
        {"grey png", testing::png_file(testing::pattern_picture(5, 3, ColorType::l8)), {8, 0}},
        {"grey+alpha png",
         testing::png_file(testing::pattern_picture(5, 3, ColorType::la8)),
         {8, 4}},
        {"rgb png", testing::png_file(testing::pattern_picture(5, 3, ColorType::rgb8)), {8, 2}},
        {"rgba png", testing::png_file(testing::pattern_picture(5, 3, ColorType::rgba8)), {8, 6}},
        {"grey png 16", testing::png_file(testing::pattern_picture(5, 3, ColorType::l16)), {16, 0}},
        {"grey+alpha png 16",
         testing::png_file(testing::pattern_picture(5, 3, ColorType::la16)),
         {16, 4}},
        {"rgb png 16",
         testing::png_file(testing::pattern_picture(5, 3, ColorType::rgb16)),
         {16, 2}},
        {"rgba png 16",
         testing::png_file(testing::pattern_picture(5, 3, ColorType::rgba16)),
         {16, 6}},
        {"grey jpeg", testing::jpeg_file(testing::pattern_picture(8, 8, ColorType::l8)), {8, 0}},
        {"colour jpeg",
         testing::jpeg_file(testing::pattern_picture(8, 8, ColorType::rgb8)),
         {8, 2}},
        {"animated gif", testing::animated_gif(), {8, 6}},
        {"webp with alpha",
         testing::webp_file(testing::pattern_picture(4, 4, ColorType::rgba8)),
         {8, 6}},
    };
    // The picture needs a name because bmp_file takes a pointer to it. Five RGB pixels fill 15
    // bytes, so this width also brings in a padding byte on each row.
    const Picture bmp_picture = testing::pattern_picture(5, 3, ColorType::rgb8);
    cases.push_back({"bmp", testing::bmp_file(5, 3, &bmp_picture), {8, 2}});
    for (const Case& c : cases) {
        auto item = add_image_item(managed_state(), c.file);
        ASSERT_TRUE(item) << c.name << ": " << item.error();
        const Bytes full = file(item->meta["file"]);
        const Bytes thumb = file(item->meta["thumb"]);
        EXPECT_EQ(testing::png_depth_and_type(full), c.depth_and_type) << c.name;
        EXPECT_EQ(testing::png_depth_and_type(thumb), c.depth_and_type) << c.name;
    }
}

TEST_F(ImageIntake, WithTheKeyHeldBothFilesAreSealedForTheirItem) {
    testing::hold_test_key();
    const Bytes png = testing::png_file(testing::pattern_picture(12, 9, ColorType::rgba8));
    const json item = saved(png);
    // For item 1 this is "items:1:image", 13 characters. Building it from the item's id shows that
    // each file is tied to its own row.
    const std::string aad = "items:" + std::to_string(item["id"].get<std::int64_t>()) + ":image";
    for (const char* key : {"file", "thumb"}) {
        const Bytes stored = file(item["meta"][key]);
        // The fixed part before the text is 12 bytes, so a 13-character text ends at byte 25 and
        // sealed data must follow. This check also keeps the substr calls below inside the file.
        ASSERT_GT(stored.size(), 12 + aad.size());
        // The length is given because the expected bytes end in a zero, which a plain literal
        // comparison would drop.
        EXPECT_EQ(as_chars(stored).substr(0, 8), std::string_view("TEKIMG\x02\x00", 8)) << key;
        // The text's length is stored in four bytes, low byte first: 13 gives 13, 0, 0, 0. Writing
        // it as one character and three zeros holds while the text is shorter than 256.
        EXPECT_EQ(as_chars(stored).substr(8, 4),
                  std::string({static_cast<char>(aad.size()), '\0', '\0', '\0'}))
            << key;
        EXPECT_EQ(as_chars(stored).substr(12, aad.size()), aad) << key;
    }
    EXPECT_EQ(item["meta"]["bytes"], file(item["meta"]["file"]).size());
    // The row's fields are sealed too, and read back open.
    auto connection = managed_state().db_conn.lock();
    auto row = connection->prepare("SELECT title, content, meta FROM items").value();
    ASSERT_TRUE(row.step().value());
    for (int column = 0; column < 3; ++column) {
        // A NULL column reads as empty text here and so fails the check.
        EXPECT_TRUE(row.column_text(column).value_or("").starts_with("enc:v2:")) << column;
    }
    EXPECT_EQ(item["title"], "图片 12×9");
}

TEST_F(ImageIntake, LimitsAnswerInTheirOrderAndLeaveNoRowOrFile) {
    EXPECT_EQ(refusal({}), "图片为空");
    // The intake takes bare base64; the ':' of a data URL prefix is outside that alphabet.
    EXPECT_TRUE(env_.call("save_image", {{"data", "data:image/png;base64,AAAA"}})
                    .value.get<std::string>()
                    .starts_with("base64 解码失败: "));
    // White space alone counts as an empty picture, not as a decoding failure.
    EXPECT_EQ(env_.call("save_image", {{"data", "  \n"}}).value, "图片为空");
    // At four bytes a pixel this needs 67,125,248 bytes, 16,384 above 64 MB, which still prints as
    // 64.0. Both sides are within 8192, so the memory estimate is what refuses it.
    EXPECT_EQ(refusal(testing::forged_png(4097, 4096)),
              "图片解压需要约 64.0MB 内存，超出单图 64MB 上限 (4097×4096)");
    // One row of pixels needs little memory; the side length alone is over the bound, by one.
    EXPECT_EQ(refusal(testing::forged_png(8193, 1)),
              "图片分辨率过大 (8193×1)，最大支持 8192×8192 像素");
    // At four bytes a pixel this size is exactly 64 MB and not over it. Samples of 16 bits double
    // that to 128 MB, which a different limit refuses with its own text.
    EXPECT_EQ(refusal(testing::forged_png(4096, 4096, 16, 6)),
              "图片解码内存超出上限 (最大允许 64MB，防止解压炸弹)");

    // A picture padded past the size limit: its dimensions pass, the size does not.
    Bytes oversized = testing::png_file(testing::pattern_picture(3, 3, ColorType::rgb8));
    // One byte too many; rounding makes the message show 24.0MB.
    oversized.resize(kMaxImageBytes + 1, 0);
    auto refused = add_image_item(managed_state(), oversized);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "图片太大（24.0MB），上限 24MB");
    // Nothing was reset since the first refusal, so these two checks cover all the refusals above.
    EXPECT_EQ(row_count(), 0);
    EXPECT_TRUE(image_folder().empty());

    // Exactly at the limit is accepted (the bytes after the picture are never read).
    oversized.resize(kMaxImageBytes);
    auto accepted = add_image_item(managed_state(), oversized);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(row_count(), 1);
}

TEST_F(ImageIntake, AFailedWriteRollsTheRowBackAndLeavesNoFile) {
    const Bytes png = testing::png_file(testing::pattern_picture(6, 6, ColorType::rgb8));
    // The thumbnail's name must be known before the call, to block it. If the guess were wrong,
    // the save would succeed and the refusal check would fail.
    const std::string stem = "1_" + to_hex(sha256(as_chars(png))).substr(0, 8);
    // A folder where the thumbnail should go: the full image is written, the thumbnail's rename
    // fails, and both the full image and the temporary file are gone again.
    std::filesystem::create_directories(images_dir() / (stem + "-t.png"));
    EXPECT_EQ(refusal(png), "写入失败: Is a directory");
    EXPECT_EQ(row_count(), 0);
    // What remains is the blocking folder itself.
    EXPECT_EQ(image_folder(), (std::vector<std::string>{stem + "-t.png"}));

    // No images folder to write into at all.
    const std::filesystem::path folder = images_dir();
    std::filesystem::remove_all(folder);
    // A regular file now stands where the folder was; the temporary stream closes it before the
    // next save runs.
    std::ofstream(folder) << "not a folder";
    EXPECT_EQ(refusal(png), "写入失败: Not a directory");
    EXPECT_EQ(row_count(), 0);
}

// The picture itself is valid, so each refusal comes from the state. The flags are put back by
// hand between steps, so each answer has a single cause.
TEST_F(ImageIntake, StateGatesAndALockedVaultRefuseFirst) {
    const Bytes png = testing::png_file(testing::pattern_picture(2, 2, ColorType::rgb8));
    managed_state().locked = true;
    EXPECT_EQ(refusal(png), "LOCKED: 已锁定，请先输入口令解锁");
    managed_state().locked = false;
    managed_state().db_switching = true;
    EXPECT_EQ(refusal(png), "DB_SWITCHING: 数据库正在迁移位置，请稍候重试");
    managed_state().db_switching = false;
    // With no key held, the presence of these settings is enough for the same LOCKED answer,
    // although the flag is clear.
    ASSERT_TRUE(managed_state().db_conn.lock()->exec(
        "INSERT INTO settings(k, v) VALUES ('enc_salt', 'AAAAAAAAAAAAAAAAAAAAAA=='), "
        "('enc_verifier', 'enc:v2:x')"));
    EXPECT_EQ(refusal(png), "LOCKED: 已锁定，请先输入口令解锁");
    EXPECT_EQ(row_count(), 0);
}

// The fraction has no digits, or three, six or nine: the shortest of these that loses nothing. So
// 100 ms gives .100 and not .1, and 1 ns needs all nine.
TEST(ImageIntakeTime, FractionDigitsFollowTheSubSecondPart) {
    using namespace std::chrono;
    const sys_seconds base = sys_days(2024y / December / 11) + 6h + 13min + 20s;
    struct Case {
        nanoseconds part;
        const char* text;
    };
    const Case cases[] = {
        {0ns, "2024-12-11T06:13:20+00:00"},
        {100ms, "2024-12-11T06:13:20.100+00:00"},
        {123ms, "2024-12-11T06:13:20.123+00:00"},
        {123456us, "2024-12-11T06:13:20.123456+00:00"},
        {1ns, "2024-12-11T06:13:20.000000001+00:00"},
        {999999999ns, "2024-12-11T06:13:20.999999999+00:00"},
    };
    for (const Case& c : cases) {
        // The cast brings the sum to the system clock's own unit; the nanosecond cases need a
        // clock that counts in nanoseconds.
        EXPECT_EQ(image_intake_time(time_point_cast<system_clock::duration>(base + c.part)),
                  c.text);
    }
}

}  // namespace
}  // namespace tekamo
