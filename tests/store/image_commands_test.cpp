// The image commands as a page calls them: data URLs, the clipboard copy, the viewer, and paste
// as new, over the headless desktop.
#include "store/image_commands.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/base64.h"
#include "common/file_io.h"
#include "crypto/image_seal.h"
#include "store/image_files.h"
#include "store/images.h"
#include "tests/store/image_fixtures.h"
#include "tests/store/image_test_env.h"

namespace tekamo {
namespace {

using nlohmann::json;
using testing::ImageDesktop;

// Errors are compared as dumped JSON, so the quotation marks are part of the expected text.
constexpr std::string_view kNotAnImage = "\"该条目不是图片\"";
constexpr std::string_view kCheckFailed = "\"图片校验失败（文件损坏或被篡改，可能来自其他条目）\"";

// Runs each command through the headless desktop, as a page would, on a fresh folder. TearDown
// drops the vault key, so a test that held one does not cause the next test's files to be sealed.
class ImageCommands : public ::testing::Test {
  protected:
    void SetUp() override { env_.reset(dir_.path()); }
    void TearDown() override { clear_vault_key(); }

    Item add(const Picture& picture) {
        auto item = add_image_item(managed_state(), testing::png_file(picture));
        if (!item) {
            throw std::runtime_error(item.error());
        }
        return *item;
    }

    // The picture is the same on each call, so a test can build its PNG again and compare it byte
    // for byte with what a command returns.
    Item add_small() { return add(testing::pattern_picture(20, 10, ColorType::rgb8)); }

    // A success is marked with "ok " and an error is the bare JSON text, so a successful answer
    // that carries a string cannot pass for an error with the same words.
    std::string answer(const std::string& command, json args = json::object()) {
        const Reply reply = env_.call(command, std::move(args));
        return (reply.ok ? "ok " : "") + reply.value.dump();
    }

    Bytes data_url_bytes(std::int64_t id, json kind) {
        json args = {{"id", id}};
        // A null kind is left out of the arguments altogether, which is how the tests ask for the
        // default.
        if (!kind.is_null()) {
            args["kind"] = kind;
        }
        const Reply reply = env_.call("image_data_url", args);
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        const std::string url = reply.value.get<std::string>();
        EXPECT_TRUE(url.starts_with("data:image/png;base64,"));
        // The prefix "data:image/png;base64," is 22 characters long, and the rest is decoded back
        // into the bytes of the file.
        return base64_decode(std::string_view(url).substr(22)).value();
    }

    // Reads the bytes as they lie on disk. For a sealed item these are the sealed bytes, not the
    // picture.
    static Bytes file(const json& name) {
        return read_regular_file(images_dir() / name.get<std::string>(), 1 << 30).value();
    }

    std::vector<std::string> opened() {
        // The list is copied while the lock is held, so the caller gets its own copy and needs no
        // lock.
        std::lock_guard lock(env_.desktop().mutex);
        return env_.desktop().opened;
    }

    testing::TempDir dir_;
    ImageDesktop& env_ = ImageDesktop::get();
};

TEST_F(ImageCommands, DataUrlsGiveTheThumbnailUnlessKindIsExactlyFull) {
    const Item item = add_small();
    const Bytes thumb = file(item.meta["thumb"]);
    const Bytes full = file(item.meta["file"]);
    // If both files held the same bytes, the comparisons below could not tell which of them was
    // served.
    ASSERT_NE(thumb, full);
    EXPECT_EQ(data_url_bytes(item.id, "full"), full);
    // The match is exact and case-sensitive. An unknown kind is not an error but gives the
    // thumbnail, and the first entry leaves the kind out.
    for (const json& kind : {json(), json("thumb"), json("FULL"), json("thumbnail"), json("")}) {
        EXPECT_EQ(data_url_bytes(item.id, kind), thumb) << kind;
    }
}

TEST_F(ImageCommands, AnItemWithoutImageNamesIsNoImageForAnyCommand) {
    auto text = env_.call("create_item", {{"content", "just words"}});
    const std::int64_t id = text.value["item"]["id"].get<std::int64_t>();
    EXPECT_EQ(answer("image_data_url", {{"id", id}}), kNotAnImage);
    EXPECT_EQ(answer("image_data_url", {{"id", id}, {"kind", "full"}}), kNotAnImage);
    EXPECT_EQ(answer("copy_image", {{"id", id}}), kNotAnImage);
    EXPECT_EQ(answer("open_image", {{"id", id}}), kNotAnImage);
    // An id without a row gets its own error, different from that of an item that is no image.
    EXPECT_EQ(answer("copy_image", {{"id", 999}}), "\"ITEM_NOT_FOUND: 条目 999 不存在\"");
    // The lock is checked before the item is looked up: this text item would otherwise give the
    // "not an image" error again.
    managed_state().locked = true;
    for (const char* command : {"image_data_url", "copy_image", "open_image", "cleanup_images"}) {
        EXPECT_EQ(answer(command, {{"id", id}}), "\"LOCKED: 已锁定，请先输入口令解锁\"") << command;
    }
}

TEST_F(ImageCommands, SealedFilesOpenOnlyForTheirOwnItemAndWithTheKey) {
    // Added before a key is held, so its files are stored unsealed. The end of the test puts a
    // sealed file in its place.
    const Item unsealed = add_small();
    testing::hold_test_key();
    const Item first = add_small();
    const Item second = add(testing::pattern_picture(8, 8, ColorType::rgba8));
    // The command returns the opened picture, equal to the PNG that was added, although the file
    // on disk is sealed.
    EXPECT_EQ(data_url_bytes(first.id, "full"),
              testing::png_file(testing::pattern_picture(20, 10, ColorType::rgb8)));
    // The first item's sealed file under the second item's name.
    std::filesystem::copy_file(images_dir() / first.meta["file"].get<std::string>(),
                               images_dir() / second.meta["file"].get<std::string>(),
                               std::filesystem::copy_options::overwrite_existing);
    // The key is right and the file is undamaged, but it was sealed for the first item, so under
    // the second one it fails the check. Otherwise swapping two files would show one item's
    // picture as another's.
    EXPECT_EQ(answer("image_data_url", {{"id", second.id}, {"kind", "full"}}), kCheckFailed);
    EXPECT_EQ(answer("copy_image", {{"id", second.id}}), kCheckFailed);
    // A version-1 file carries no item and opens under any of them when the key fits: the
    // vector of the sealed-image tests (key 00..1f).
    std::array<std::uint8_t, VaultKey::kSize> counting{};
    for (std::size_t i = 0; i < counting.size(); ++i) {
        counting[i] = static_cast<std::uint8_t>(i);
    }
    // This replaces the test key, so from here on only files sealed with the counting key can be
    // opened.
    set_vault_key(VaultKey(counting));
    const Bytes v1 =
        base64_decode(
            "VEVLSU1HAQCgoaKjpKWmp6ipqqtvSDJqSMEYtREA5r9iHuCuGc8tZeDSWw5P6jrN3IQaxEVXpNltYA==")
            .value();
    // The item was added without a key and now has a sealed thumbnail. It still opens, so what
    // counts is the file found, not how the item was first stored.
    ASSERT_TRUE(write_file_atomic(images_dir() / unsealed.meta["thumb"].get<std::string>(), v1));
    // Only the signature at the start is that of a PNG; the rest is plain words. The command still
    // returns it, so it does not decode the picture before sending it.
    const std::string_view inside = "\x89PNG\r\n\x1a\nsealed picture";
    EXPECT_EQ(data_url_bytes(unsealed.id, "thumb"), Bytes(inside.begin(), inside.end()));
    clear_vault_key();
    // Without a key the answer asks for an unlock, which is distinct from the failed check of a
    // damaged or foreign file.
    EXPECT_EQ(answer("image_data_url", {{"id", unsealed.id}}), "\"图片已加密，解锁后才能读取\"");
}

TEST_F(ImageCommands, CopyPutsEightBitRgbaOnTheClipboard) {
    const Picture wide{2,
                       1,
                       ColorType::rgb16,
                       {0xff, 0xff, 0x80, 0x00, 0x00, 0x00,  //
                        0x01, 0x00, 0x02, 0x00, 0x03, 0x00}};
    // Samples are 16 bits with the high byte first. They come down to 8 bits, 0x8000 to 128 and
    // 0x0100 to 1, and each pixel gains an alpha of 255. Two pixels of six bytes thus become two
    // of four.
    const Item item = add(wide);
    EXPECT_EQ(answer("copy_image", {{"id", item.id}}), "ok null");
    std::lock_guard lock(env_.desktop().mutex);
    const std::optional<RgbaImage>& copied = env_.desktop().clipboard_image;
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->width, 2u);
    EXPECT_EQ(copied->height, 1u);
    EXPECT_EQ(copied->rgba, (std::vector<std::uint8_t>{255, 128, 0, 255, 1, 2, 3, 255}));
}

TEST_F(ImageCommands, OpenShowsAPlainFileItselfAndASealedOneThroughAPreviewCopy) {
    const Item plain = add_small();
    const auto plain_path = images_dir() / plain.meta["file"].get<std::string>();
    EXPECT_EQ(answer("open_image", {{"id", plain.id}}), "ok null");
    EXPECT_EQ(opened(), (std::vector<std::string>{plain_path.string()}));
    // The call creates the folder if needed, so there is one to look into. Being empty shows that
    // the plain file was opened without a copy.
    const std::filesystem::path preview_folder = ensure_preview_dir().value();
    EXPECT_TRUE(std::filesystem::is_empty(preview_folder));

    testing::hold_test_key();
    const Item sealed = add_small();
    EXPECT_EQ(answer("open_image", {{"id", sealed.id}}), "ok null");
    // The copy keeps the name of the sealed file, so the viewer shows the same file name in either
    // case.
    const auto preview = preview_folder / sealed.meta["file"].get<std::string>();
    EXPECT_EQ(opened().back(), preview.string());
    EXPECT_EQ(read_regular_file(preview, 1 << 20).value(),
              testing::png_file(testing::pattern_picture(20, 10, ColorType::rgb8)));
    struct stat info {};
    ASSERT_EQ(::stat(preview.c_str(), &info), 0);
    // The copy holds the picture unsealed, so only its owner may read it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Gone, or replaced by a link: no file to show.
    std::filesystem::remove(plain_path);
    EXPECT_EQ(answer("open_image", {{"id", plain.id}}),
              "\"图片文件不存在：" + plain_path.string() + "\"");
    // The link points to a file that exists, so the refusal below is due to the link itself and
    // not to a missing target.
    std::filesystem::create_symlink(images_dir() / sealed.meta["thumb"].get<std::string>(),
                                    plain_path);
    EXPECT_EQ(answer("open_image", {{"id", plain.id}}),
              "\"图片文件不存在：" + plain_path.string() + "\"");
    // Only the two successful calls reached the viewer: a refused open does not hand it a path.
    EXPECT_EQ(opened().size(), 2u);
}

TEST_F(ImageCommands, NamesFromMetadataNeverLeaveTheImagesFolder) {
    const Item item = add_small();
    // A file beside the images folder that a crafted name would reach.
    std::ofstream(images_dir().parent_path() / "secret.png") << "\x89PNG\r\n\x1a\noutside";
    // No key is held, so plain JSON is accepted as metadata. The update has no WHERE, as there is
    // just one item.
    ASSERT_TRUE(managed_state().db_conn.lock()->exec(
        "UPDATE items SET meta = '{\"file\":\"../secret.png\",\"thumb\":\"..\"}'"));
    // "../secret.png" is cut down to secret.png inside the images folder, where there is no such
    // file yet, so the read fails although the file beside the folder exists. The thumbnail's ".."
    // leads to no file either.
    EXPECT_EQ(answer("image_data_url", {{"id", item.id}, {"kind", "full"}}),
              "\"读取失败: No such file or directory\"");
    EXPECT_EQ(answer("image_data_url", {{"id", item.id}}),
              "\"读取失败: No such file or directory\"");
    EXPECT_EQ(answer("open_image", {{"id", item.id}}),
              "\"图片文件不存在：" + (images_dir() / "secret.png").string() + "\"");
    // The same name's last part inside the images folder is what is read.
    std::filesystem::copy_file(images_dir() / item.meta["file"].get<std::string>(),
                               images_dir() / "secret.png");
    EXPECT_EQ(data_url_bytes(item.id, "full"), file(item.meta["file"]));
}

class PasteNew : public ImageCommands {
  protected:
    // Picture and text are set together under one lock, so a value from an earlier step cannot
    // remain beside the new one.
    void clipboard(std::optional<RgbaImage> image, std::optional<std::string> text) {
        std::lock_guard lock(env_.desktop().mutex);
        env_.desktop().clipboard_image = std::move(image);
        env_.desktop().clipboard_text = std::move(text);
    }

    json pasted() {
        const Reply reply = env_.call("paste_new");
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        return json::parse(reply.value.dump());
    }

    // Counts all rows, so a refused paste can be shown to have stored nothing.
    std::int64_t items() {
        return managed_state().db_conn.lock()->query_int64("SELECT count(*) FROM items").value();
    }
};

TEST_F(PasteNew, APictureWinsOverTextAndBecomesAnImageItem) {
    // Three by two pixels at four bytes each make the 24 bytes. One byte is set to 200 while its
    // pixel's alpha stays 0, so the comparison below also shows that colour under full
    // transparency is kept.
    RgbaImage picture{3, 2, std::vector<std::uint8_t>(24, 0)};
    picture.rgba[0] = 200;
    // The text is one that would become a card by itself, so the type "image" shows that the
    // picture was preferred.
    clipboard(picture, "4111 1111 1111 1111");
    const json item = pasted();
    EXPECT_EQ(item["type"], "image");
    EXPECT_EQ(item["title"], "图片 3×2");
    auto stored = decode_image_limited(file(item["meta"]["file"]));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->color, ColorType::rgba8);
    EXPECT_EQ(stored->pixels, picture.rgba);
    EXPECT_EQ(items(), 1);
}

TEST_F(PasteNew, AnOversizedPictureIsRefusedAndTheTextIsNotUsedInstead) {
    // 4097 × 4096 × 4 is 67125248 bytes, just 16384 over the limit of 67108864. The message rounds
    // this to 64.0MB, the same figure as the limit.
    clipboard(RgbaImage{4097, 4096, std::vector<std::uint8_t>(std::size_t{4097} * 4096 * 4)},
              "some text");
    EXPECT_EQ(answer("paste_new"),
              "\"图片解压需要约 64.0MB 内存，超出单图 64MB 上限 (4097×4096)\"");
    // Five by five pixels need 100 bytes and only 7 are given. The mismatch is reported as an
    // error, and the text is not used here either.
    clipboard(RgbaImage{5, 5, std::vector<std::uint8_t>(7)}, "some text");
    EXPECT_EQ(answer("paste_new"),
              "\"剪贴板图片编码失败：the picture's size does not match its pixels\"");
    EXPECT_EQ(items(), 0);
}

TEST_F(PasteNew, TextBecomesAnItemOfItsDetectedType) {
    // A picture with a width of 0 counts as no picture, so the paste goes on to the text instead
    // of failing as it does for an oversized one.
    clipboard(RgbaImage{0, 4, {}}, "4111 1111 1111 1111");
    json card = pasted();
    EXPECT_EQ(card["type"], "card");
    EXPECT_EQ(card["secret"], true);
    clipboard(std::nullopt, "\n\nplain words of a sentence\n");
    json text = pasted();
    EXPECT_EQ(text["secret"], false);
    // The line breaks around the text are stored as they came. Only text made of nothing but white
    // space is refused as empty, as shown below.
    EXPECT_EQ(text["content"], "\n\nplain words of a sentence\n");
    EXPECT_NE(text["type"], "card");

    clipboard(std::nullopt, " \n\t ");
    EXPECT_EQ(answer("paste_new"), "\"内容为空\"");
    clipboard(std::nullopt, std::nullopt);
    EXPECT_EQ(answer("paste_new"), "\"剪贴板里没有可粘贴的文字或图片\"");
    // These bytes are not valid UTF-8. The clipboard is then treated as if it held nothing to
    // paste, with the same message as for an empty one.
    clipboard(std::nullopt, std::string("\xff\xfe"));
    EXPECT_EQ(answer("paste_new"), "\"剪贴板里没有可粘贴的文字或图片\"");
    managed_state().locked = true;
    clipboard(std::nullopt, "text");
    EXPECT_EQ(answer("paste_new"), "\"LOCKED: 已锁定，请先输入口令解锁\"");
    // The card and the sentence are the only two rows: none of the refused pastes stored an item.
    EXPECT_EQ(items(), 2);
}

// The quick page's paste takes only the picture: the text is the page's own to paste.
TEST_F(PasteNew, PasteImageTakesOnlyAPicture) {
    clipboard(RgbaImage{2, 3, std::vector<std::uint8_t>(24, 9)}, std::nullopt);
    const Reply reply = env_.call("paste_image");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const json item = json::parse(reply.value.dump());
    EXPECT_EQ(item["type"], "image");
    EXPECT_EQ(item["title"], "图片 2×3");

    // The same text becomes a card through paste_new, while here it is passed over and the answer
    // speaks of a missing picture.
    clipboard(std::nullopt, "4111 1111 1111 1111");
    EXPECT_EQ(answer("paste_image"), "\"剪贴板里没有可粘贴的图片\"");
    clipboard(RgbaImage{0, 4, {}}, std::nullopt);
    EXPECT_EQ(answer("paste_image"), "\"剪贴板里没有可粘贴的图片\"");
    managed_state().locked = true;
    // The clipboard holds a valid picture again, so the lock alone can be the reason for the
    // refusal.
    clipboard(RgbaImage{2, 3, std::vector<std::uint8_t>(24, 9)}, std::nullopt);
    EXPECT_EQ(answer("paste_image"), "\"LOCKED: 已锁定，请先输入口令解锁\"");
    EXPECT_EQ(items(), 1);
}

}  // namespace
}  // namespace tekamo
