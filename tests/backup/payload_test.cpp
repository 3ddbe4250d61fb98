// The payload container and the manifest: round trip, the reader's limits and texts, and the
// manifest's exact bytes.
#include "backup/payload.h"

#include <gtest/gtest.h>

#include "backup/stream_io.h"
#include "tests/backup/reference.h"
#include "tests/store/temp_dir.h"

namespace tekamo {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

// Four bytes, lowest first: u32(3) is 03 00 00 00. These small builders make the expected bytes
// independently of the writer under test.
std::string u32(std::uint32_t value) {
    std::vector<std::uint8_t> out;
    put_le(out, value);
    return std::string(out.begin(), out.end());
}

// Eight bytes, lowest first, the form of a content size.
std::string u64(std::uint64_t value) {
    std::vector<std::uint8_t> out;
    put_le(out, value);
    return std::string(out.begin(), out.end());
}

// Six letters, the version 1 and a zero byte, then the number of entries: 12 bytes. The length 8
// is needed, since the string would otherwise end before the zero byte.
std::string header(std::uint32_t count) {
    return std::string("TKMPAY\x01\x00", 8) + u32(count);
}

// Name length, name, content size, content. entry("a", "1") takes 4 + 1 + 8 + 1 = 14 bytes. Tests
// of broken entries write these fields out by hand instead, so that a length can disagree with
// what follows.
std::string entry(const std::string& name, const std::string& content) {
    return u32(static_cast<std::uint32_t>(name.size())) + name + u64(content.size()) + content;
}

// Gives each test its own folder and boils a whole read down to one string that can be compared.
class Payload : public ::testing::Test {
  protected:
    fs::path at(const std::string& name) const { return dir_.path() / name; }

    // The names read, or the reader's text after them.
    std::string read_all(const std::string& bytes) {
        spit(at("payload.bin"), bytes);
        auto reader = PayloadReader::open(at("payload.bin"));
        if (!reader) {
            return reader.error();
        }
        std::string names;
        for (;;) {
            // Three outcomes: an error, success with nothing in it for the end, or an entry.
            auto next = reader->next();
            if (!next) {
                // The entries already read stay in front of the error, so a case also shows how
                // far the reader came.
                return names + next.error();
            }
            if (!*next) {
                return names;
            }
            names += (*next)->name + "=" + std::to_string((*next)->content.size()) + ";";
        }
    }

    testing::TempDir dir_;
};

TEST_F(Payload, WrittenEntriesReadBackInOrder) {
    spit(at("db"), "database bytes");
    spit(at("img"), std::string(70000, 'x'));  // more than one copy piece
    auto writer = PayloadWriter::create(at("out.bin"));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_file("data.db", at("db")));
    ASSERT_TRUE(writer->add_file("images/a.png", at("img")));
    ASSERT_TRUE(writer->add_manifest("{}"));
    // The returned count includes the manifest. The same 3 must stand in the header, although it
    // was not known when the file was created.
    ASSERT_EQ(writer->finish().value(), 3u);

    const std::string expected = header(3) + entry("data.db", "database bytes") +
                                 entry("images/a.png", std::string(70000, 'x')) +
                                 entry("manifest.json", "{}");
    EXPECT_EQ(slurp(at("out.bin")), expected);
    // The reader gets the hand-built bytes, so writer and reader are each measured against the
    // format and not only against each other.
    EXPECT_EQ(read_all(expected), "data.db=14;images/a.png=70000;manifest.json=2;");
}

TEST_F(Payload, EmptyPayloadIsTwelveBytes) {
    auto writer = PayloadWriter::create(at("out.bin"));
    ASSERT_TRUE(writer);
    ASSERT_EQ(writer->finish().value(), 0u);
    // With no entries only the header is left, 8 + 4 bytes, and finish() still has to write it
    // with the count 0.
    EXPECT_EQ(slurp(at("out.bin")), header(0));
    EXPECT_EQ(read_all(header(0)), "");
}

TEST_F(Payload, MissingSourceFailsTheEntry) {
    auto writer = PayloadWriter::create(at("out.bin"));
    ASSERT_TRUE(writer);
    // The missing source is reported by the call that adds it, not later by finish().
    auto added = writer->add_file("data.db", at("none"));
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().starts_with("读取文件失败：")) << added.error();
}

TEST_F(Payload, ReaderLimitsAndTexts) {
    const std::string name4096(4096, 'n');
    struct Case {
        std::string name;
        std::string bytes;
        std::string expected;
    };
    // The cases follow the order of the fields, each cut off or out of range in turn. Limits are
    // tested on both sides: 4096 bytes of name pass and 4097 do not. A count below the real
    // entries ends the read early without an error.
    const std::vector<Case> cases = {
        {"7 bytes", std::string("TKMPAY\x01", 7), "不是有效的备份内容"},
        {"version 2", std::string("TKMPAY\x02\x00", 8) + u32(0), "备份内容格式不对"},
        {"no count", std::string("TKMPAY\x01\x00", 8) + "ab", "备份文件不完整"},
        {"empty content", header(1) + entry("a", ""), "a=0;"},
        {"name of 4096 bytes", header(1) + entry(name4096, "x"), name4096 + "=1;"},
        {"name of 4097 bytes", header(1) + entry(name4096 + "n", "x"),
         "备份内容已损坏（文件名长度异常）"},
        {"empty name", header(1) + entry("", "x"), "备份内容已损坏（文件名长度异常）"},
        {"name cut off", header(1) + u32(10) + "abc", "备份文件不完整（文件名读取失败）"},
        {"size cut off", header(1) + u32(1) + "a" + "\x01\x02", "备份文件不完整"},
        {"entry of 256 MiB + 1", header(1) + u32(1) + "a" + u64(268435457),
         "备份内容已损坏：单个条目大小 268435457 字节超过安全上限 268435456 字节"},
        {"content cut off", header(1) + u32(1) + "a" + u64(10) + "abc",
         "备份文件不完整（条目内容截断）"},
        {"count above the entries", header(2) + entry("a", "1"), "a=1;备份文件不完整"},
        {"count below the entries", header(1) + entry("a", "1") + entry("b", "2"), "a=1;"},
        {"name not UTF-8", header(1) + entry("\xff\xfe", "x"), "备份内容已损坏（文件名）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_all(c.bytes), c.expected);
    }
}

// 256 MiB exactly passes the limit test; the reader then finds the content cut off.
TEST_F(Payload, EntryOfExactlyTheLimitPassesTheSizeTest) {
    // 268435456 is 256 * 1024 * 1024. One byte more gives the size error in the table above, so
    // the different text here proves that the limit itself is allowed, without a file of that
    // size.
    EXPECT_EQ(read_all(header(1) + u32(1) + "a" + u64(268435456) + "abc"),
              "备份文件不完整（条目内容截断）");
}

TEST(Manifest, SerialisesFourteenKeysInOrder) {
    // Fields not set here must come out with their defaults, such as the empty note, the null
    // kdf_version and the block count 0.
    Manifest manifest;
    manifest.created_at = "2026-12-17T09:00:00.123+08:00";
    manifest.items = manifest.items_active = 5;
    manifest.items_total = 7;
    manifest.images = 2;
    manifest.schema_version = 6;
    EXPECT_EQ(serialize_manifest(manifest),
              "{\n"
              "  \"format\": 2,\n"
              "  \"app\": \"0.2.4\",\n"
              "  \"created_at\": \"2026-12-17T09:00:00.123+08:00\",\n"
              "  \"items\": 5,\n"
              "  \"items_active\": 5,\n"
              "  \"items_total\": 7,\n"
              "  \"images\": 2,\n"
              "  \"from_encrypted\": false,\n"
              "  \"note\": \"\",\n"
              "  \"schema_version\": 6,\n"
              "  \"kdf_version\": null,\n"
              "  \"block_count\": 0,\n"
              "  \"max_entry_size\": 268435456,\n"
              "  \"termination_marker\": \"COMPLETE\"\n"
              "}");
    // Once set, the value is written as a quoted string, "2" and not the number 2, where null
    // stood before.
    manifest.kdf_version = "2";
    manifest.from_encrypted = true;
    const std::string text = serialize_manifest(manifest);
    EXPECT_NE(text.find("\"kdf_version\": \"2\","), std::string::npos);
    EXPECT_NE(text.find("\"from_encrypted\": true,"), std::string::npos);
}

TEST(Manifest, CreatedAtIsLocalRfc3339WithOffset) {
    const std::string now = now_local_rfc3339();
    // 25 is the length without a fraction, as in 2026-12-17T09:00:00+08:00. Index 10, just after
    // the date, must be the T.
    ASSERT_GE(now.size(), 25u);
    EXPECT_EQ(now[10], 'T');
    // The last six characters are the offset, for example "+08:00", with the colon at index 3. A
    // time that ends in Z would fail here.
    const std::string offset = now.substr(now.size() - 6);
    EXPECT_TRUE(offset[0] == '+' || offset[0] == '-') << now;
    EXPECT_EQ(offset[3], ':');
}

}  // namespace
}  // namespace tekamo
