/*
 * Runs the ai_vision_extract command end to end, with image files in a temporary data directory
 * and a fake HTTP server as the model. The item's metadata names a file; its bytes are read,
 * opened if sealed, and sent as a base64 data URL, and the answer is trimmed, masked and, on the
 * hosted channel, scrubbed. The order of checks matters: arguments first, then the item and its
 * file, and the quota only after those. The vault key lives outside the app object, so the fixture
 * clears it around each test.
 */
#include "ai/vision.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ai/quota.h"
#include "common/base64.h"
#include "crypto/image_seal.h"
#include "store/data_dir.h"
#include "store/items.h"
#include "tests/ai/ai_app.h"
#include "tests/ai/ai_db.h"
#include "tests/ai/fake_ai_server.h"

namespace tekamo {
namespace {

using nlohmann::json;

// Starts with the PNG signature, but the rest is no real picture. Nothing here decodes it; the
// tests only compare the bytes that are sent.
constexpr std::string_view kPicture = "\x89PNG\r\n\x1a\n picture bytes";

json error_object(std::string_view code, std::string_view message) {
    return json{{"code", code}, {"message_key", message}};
}

class VisionExtract : public ::testing::Test {
  protected:
    void SetUp() override {
        clear_vault_key();
        app_.seed("ai_channel", "byok");
        app_.seed("ai_byok_base_url", server_.base_url());
        app_.seed("ai_byok_api_key", "sk-vision-key-0001");
        app_.seed("ai_byok_model", "vision-model");
        // The answer has a space on both sides so that a missing trim would show.
        server_.script("/v1/chat/completions", testing::FakeAiServer::kAnyKey,
                       {testing::fake_answer(" 识别结果 ")});
    }
    void TearDown() override { clear_vault_key(); }

    std::int64_t add_item(std::string_view type, const json& meta) {
        // The connection stays locked until this helper returns, which is before the test goes on
        // to call the command.
        auto connection = app_.state().db_conn.lock();
        auto saved = insert_item(*connection, type, "t", "c", meta, false);
        // ASSERT_TRUE cannot be used in a function that returns a value. A failed insert is
        // therefore recorded here and answered with -1.
        EXPECT_TRUE(saved.has_value());
        return saved ? saved->item.id : -1;
    }

    void write_image(std::string_view name, std::string_view bytes) {
        // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
        // before the command reads them. Binary mode keeps the line endings inside the PNG
        // signature unchanged on Windows.
        std::ofstream(images_dir() / std::string(name), std::ios::binary) << bytes;
    }
    void write_image(std::string_view name, const Bytes& bytes) {
        // Pointer and size together keep zero bytes, which sealed data may contain.
        write_image(name,
                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    static Bytes picture_bytes() { return Bytes(kPicture.begin(), kPicture.end()); }

    Reply extract(json id) { return app_.call("ai_vision_extract", {{"id", std::move(id)}}); }

    testing::TempDir data_;
    // Members are built in the order they are declared, so data_ has to stand above this line,
    // which reads its path. NO_PROXY keeps calls to the local server away from a system proxy.
    testing::ScopedEnvironment environment_{{"NO_PROXY", "*"},
                                            {"APPDATA", data_.path().string()},
                                            {"PARVILO_OFFICIAL_GATEWAY_URL", std::nullopt},
                                            {"PARVILO_OFFICIAL_AI_URL", std::nullopt}};
    testing::FakeAiServer server_;
    testing::SharedAiApp& app_ = testing::SharedAiApp::get();
};

TEST_F(VisionExtract, SendsThePictureInOneUserMessage) {
    write_image("1_full.png", kPicture);
    const std::int64_t id = add_item("image", {{"file", "1_full.png"}, {"thumb", "t.png"}});
    const Reply reply = extract(id);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, "识别结果");
    ASSERT_EQ(server_.requests().size(), 1u);
    const json body = json::parse(server_.requests()[0].body);
    // Compares the whole array: one user message, no system message, the prompt first and the
    // picture second.
    EXPECT_EQ(body["messages"],
              json::parse(R"([{"role":"user","content":[{"type":"text","text":)" +
                          json(kVisionPrompt).dump() +
                          R"(},{"type":"image_url","image_url":{"url":"data:image/png;base64,)" +
                          base64_encode(kPicture) + R"("}}]}])"));
    // A float 0.1 widened to double prints with these digits; searching the raw body pins the
    // number as it is sent.
    EXPECT_NE(server_.requests()[0].body.find("\"temperature\":0.10000000149011612"),
              std::string::npos);
}

TEST_F(VisionExtract, AnEchoedKeyOfThePoolIsMasked) {
    // Both keys of the pool must be masked in the answer, whichever of them the request was made
    // with.
    app_.seed("ai_byok_api_key", "sk-vision-key-0001;sk-vision-key-0002");
    server_.script("/v1/chat/completions", testing::FakeAiServer::kAnyKey,
                   {testing::fake_answer("sk-vision-key-0001 sk-vision-key-0002")});
    write_image("k.png", kPicture);
    EXPECT_EQ(extract(add_item("image", {{"file", "k.png"}})).value,
              "sk-v••••••••0001 sk-v••••••••0002");
}

TEST_F(VisionExtract, WhichFileIsSent) {
    write_image("thumb.png", "thumb bytes");
    write_image("full.png", "full bytes");
    // "file" is used when it is a string, otherwise "thumb": the number 7 is passed over as if it
    // were absent.
    const std::pair<json, std::string> cases[] = {
        {{{"thumb", "thumb.png"}}, "thumb bytes"},
        {{{"file", 7}, {"thumb", "thumb.png"}}, "thumb bytes"},
        {{{"file", "full.png"}, {"thumb", "thumb.png"}}, "full bytes"},
        // Only the last component of a stored name counts.
        {{{"file", "../../elsewhere/full.png"}}, "full bytes"},
    };
    for (const auto& [meta, bytes] : cases) {
        ASSERT_TRUE(extract(add_item("image", meta)).ok) << meta.dump();
        // Requests pile up over the cases, so only the last one belongs to this pass.
        EXPECT_NE(server_.requests().back().body.find(base64_encode(bytes)), std::string::npos)
            << meta.dump();
    }
}

TEST_F(VisionExtract, ImageErrorsComeBeforeTheQuota) {
    // The hosted quota is used up on purpose. Were it checked first, the cases below would answer
    // with the quota error instead of their own.
    app_.seed("ai_channel", "official");
    app_.seed("ai_quota_date", local_date_today());
    app_.seed("ai_quota_used", "100");
    const VaultKey other = testing::test_vault_key(6);
    // Sealing takes the item's id, so the item is inserted before its file is written.
    const std::int64_t sealed = add_item("image", {{"file", "sealed.png"}});
    write_image("sealed.png", seal_image_blob(other, sealed, picture_bytes()));
    struct Case {
        json id;
        json expected;
    };
    // An empty "file" is still a string and does not fall back to "thumb", even though one is
    // given. Null and a number count as missing. The name ".." leaves nothing that can be read and
    // ends as a read failure, as does a file that is not there.
    const Case cases[] = {
        {add_item("text", json::object()), error_object("INVALID_ARGUMENT", "该条目不是图片类型")},
        {987654, error_object("ITEM_NOT_FOUND", "条目 987654 不存在")},
        {add_item("image", {{"file", ""}, {"thumb", "thumb.png"}}),
         error_object("INVALID_ARGUMENT", "图片文件元数据丢失")},
        {add_item("image", json::object()), error_object("INVALID_ARGUMENT", "图片文件元数据丢失")},
        {add_item("image", {{"file", nullptr}, {"thumb", 3}}),
         error_object("INVALID_ARGUMENT", "图片文件元数据丢失")},
        {add_item("image", {{"file", ".."}}),
         error_object("INTERNAL_ERROR", "读取图片数据失败: 读取失败: ")},
        {add_item("image", {{"file", "missing.png"}}),
         error_object("INTERNAL_ERROR", "读取图片数据失败: 读取失败: ")},
        {sealed, error_object("INTERNAL_ERROR", "读取图片数据失败: 图片已加密，解锁后才能读取")},
    };
    for (const Case& c : cases) {
        const Reply reply = extract(c.id);
        ASSERT_FALSE(reply.ok) << c.id;
        EXPECT_EQ(reply.value["code"], c.expected["code"]) << c.id;
        // Only the start is compared, because a read failure goes on with its cause.
        EXPECT_TRUE(reply.value["message_key"].get<std::string>().starts_with(
            c.expected["message_key"].get<std::string>()))
            << c.id << ": " << reply.value.dump();
    }
    // Opened with the key, the same item reaches the quota check.
    set_vault_key(other);
    EXPECT_EQ(extract(sealed).value["code"], "AI_QUOTA_EXCEEDED");
    // A refused call is not counted, and in the whole test no request reaches the server.
    EXPECT_EQ(app_.setting("ai_quota_used"), "100");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(VisionExtract, ASealedPictureIsSentOpened) {
    const VaultKey key = testing::test_vault_key(8);
    const std::int64_t id = add_item("image", {{"file", "s.png"}});
    write_image("s.png", seal_image_blob(key, id, picture_bytes()));
    set_vault_key(key);
    ASSERT_TRUE(extract(id).ok);
    // The request must hold the opened bytes; the sealed ones would be of no use to the model.
    EXPECT_NE(server_.requests().back().body.find(base64_encode(kPicture)), std::string::npos);
}

TEST_F(VisionExtract, HostedAnswersAreScrubbedOfEveryGatewayWord) {
    const testing::ScopedEnvironment gateway{
        {"PARVILO_OFFICIAL_GATEWAY_URL", server_.base_url("/hosted/v1")}};
    app_.seed("ai_channel", "official");
    server_.script("/hosted/v1/chat/completions", "", {testing::fake_answer("SenseTime\n代码块")});
    write_image("h.png", kPicture);
    const Reply reply = extract(add_item("image", {{"file", "h.png"}}));
    // The first line consists of a vendor name and goes together with its line break.
    EXPECT_EQ(reply.value, "代码块");
    EXPECT_EQ(app_.setting("ai_quota_used"), "1");
}

TEST_F(VisionExtract, TheIdMustBeASigned64BitInteger) {
    // Nothing is converted: a numeric string is refused and 1.5 is not rounded. The last number is
    // 2^64 - 1, above the signed maximum of 2^63 - 1, so it has the right type and is reported as
    // an invalid value. These errors are plain strings, not objects with a code.
    const std::pair<json, const char*> cases[] = {
        {"5",
         "invalid args `id` for command `ai_vision_extract`: invalid type: string, expected "
         "a signed 64-bit integer"},
        {1.5,
         "invalid args `id` for command `ai_vision_extract`: invalid type: floating point "
         "1.5, expected a signed 64-bit integer"},
        {json(18446744073709551615u),
         "invalid args `id` for command `ai_vision_extract`: invalid value: integer "
         "18446744073709551615, expected a signed 64-bit integer"},
    };
    for (const auto& [id, text] : cases) {
        EXPECT_EQ(extract(id).value, text);
    }
    EXPECT_EQ(app_.call("ai_vision_extract").value,
              "invalid args `id` for command `ai_vision_extract`: command ai_vision_extract "
              "missing required key id");
}

}  // namespace
}  // namespace tekamo
