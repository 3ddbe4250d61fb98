/*
 * Runs backup uploads against the fake Google and checks the requests sent, the files left on the
 * drive and the texts of failures. An upload checks the archive, loads the link, finds or creates
 * the folder if no id is stored, sends the file and then prunes older copies down to the given
 * number. The tests choose the path through link(): an empty folder id leads through search and
 * create, while a stored one goes straight to the upload. drive_upload_thread wraps the same work
 * and reports it as an event.
 */
#include "backup/drive_upload.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/backup/drive_fixture.h"

namespace tekamo::testing {
namespace {

class DriveUpload : public DriveTest {
  protected:
    // Writes an archive into the temporary folder. The stream is a temporary destroyed at the end
    // of its statement, so the file is flushed and closed before the path is returned.
    std::filesystem::path archive(const std::string& name, const std::string& content) {
        const auto path = app_folder_.path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Builds a name that pruning recognises, with the day padded to two digits: 3 gives
    // "塔卡墨-20261203-101010-000-0001.tkmbak".
    static std::string stamped(int day) {
        return "塔卡墨-202612" + std::string(day < 10 ? "0" : "") + std::to_string(day) +
               "-101010-000-0001.tkmbak";
    }
};

TEST_F(DriveUpload, SendsOneMultipartRequestStreamedFromTheFile) {
    link();
    // The explicit length is needed because a plain C string would end at the NUL after "TKMB".
    // The CRLF and dashes resemble a multipart delimiter and must still arrive unchanged.
    const std::string content("TKMB\0\x01\xff\r\n--binary", 16);
    auto info = upload_backup_to_drive(current_platform(), archive(stamped(1), content), 7);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(
        serialize_drive_upload(*info),
        R"({"name":")" + stamped(1) + R"(","bytes":16,"remote_kept":1,"folder":"塔卡墨备份"})");

    // No folder id was stored: searched, created, then remembered.
    const auto files = google_.files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(files[0].folder);
    EXPECT_EQ(files[1].parent, files[0].id);
    EXPECT_EQ(files[1].content, content);
    EXPECT_EQ(load_drive_store(current_platform()).folder_id, files[0].id);

    GoogleRequest upload;
    for (const auto& request : google_.requests()) {
        // Token requests are exempt, with both sides turned into an empty string; every other
        // request must carry the access token that link() stored.
        EXPECT_EQ(request.route == "token" ? "" : request.authorization,
                  request.route == "token" ? "" : "Bearer ya29.fresh");
        if (request.route == "upload") {
            upload = request;
        }
    }
    EXPECT_EQ(upload.target, "/upload/drive/v3/files?uploadType=multipart&fields=id");
    EXPECT_TRUE(upload.content_type.starts_with("multipart/form-data; boundary="));
    // An ASSERT, since the at() calls below would throw if a part were missing.
    ASSERT_EQ(upload.parts.size(), 2u);
    const UploadPart& metadata = upload.parts.at("metadata");
    EXPECT_EQ(metadata.content_type, "application/json; charset=UTF-8");
    EXPECT_EQ(metadata.content,
              R"({"name":")" + stamped(1) + R"(","parents":[")" + files[0].id + "\"]}");
    const UploadPart& file = upload.parts.at("file");
    EXPECT_EQ(file.filename, stamped(1));
    EXPECT_EQ(file.content_type, "application/octet-stream");
    EXPECT_EQ(file.content, content);
}

TEST_F(DriveUpload, KeepsTheNewestArchivesAndLeavesOtherFiles) {
    link("backups");
    for (int day = 1; day <= 9; ++day) {
        google_.add_file(stamped(day), "backups");
    }
    google_.add_file("notes.txt", "backups");
    auto info = upload_backup_to_drive(current_platform(), archive(stamped(10), "x"), 7);
    ASSERT_TRUE(info) << info.error();
    // Nine stored archives and the new one make ten; keeping 7 deletes the three oldest, days 1 to
    // 3. notes.txt is neither counted nor deleted.
    EXPECT_EQ(info->remote_kept, 7u);
    EXPECT_EQ(google_.count("delete"), 3u);
    std::vector<std::string> left;
    for (const auto& file : google_.files()) {
        left.push_back(file.name);
    }
    // The fake lists files in the order they were added, so notes.txt stands before the archive
    // uploaded after it.
    EXPECT_EQ(left, (std::vector<std::string>{stamped(4), stamped(5), stamped(6), stamped(7),
                                              stamped(8), stamped(9), "notes.txt", stamped(10)}));
    EXPECT_EQ(google_.count("search"), 0u) << "a stored folder id is used as it is";
}

// Files listed ahead of the new copy (creation times set ahead by another uploader) cannot
// push it out: it is always one of the copies kept.
TEST_F(DriveUpload, PruningKeepsTheCopyJustUploaded) {
    link("backups");
    google_.add_file(stamped(1), "backups");
    google_.add_file(stamped(2), "backups");
    google_.add_file_created_later(stamped(28), "backups");
    google_.add_file_created_later(stamped(29), "backups");
    auto info = upload_backup_to_drive(current_platform(), archive(stamped(10), "x"), 2);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->remote_kept, 2u);
    std::vector<std::string> left;
    for (const auto& file : google_.files()) {
        left.push_back(file.name);
    }
    // The new copy takes one of the two places whatever its rank, and the other goes to the newest
    // of the rest, day 29.
    EXPECT_EQ(left, (std::vector<std::string>{stamped(29), stamped(10)}));
}

TEST_F(DriveUpload, KeepZeroSendsNoListing) {
    link("backups");
    google_.add_file(stamped(1), "backups");
    // Zero turns pruning off rather than deleting everything. remote_kept is then 0 although both
    // archives remain, so it is not a count of the files on the drive.
    auto info = upload_backup_to_drive(current_platform(), archive(stamped(2), "x"), 0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->remote_kept, 0u);
    EXPECT_EQ(google_.count("list"), 0u);
    EXPECT_EQ(google_.count("delete"), 0u);
}

TEST_F(DriveUpload, FailuresGiveTheirTexts) {
    struct Case {
        const char* route;
        GoogleFault fault;
        const char* text;
    };
    const Case cases[] = {
        {"upload",
         {401, R"({"error":{"code":401,"message":"Invalid Credentials"}})"},
         "上传失败（401 Unauthorized）：Invalid Credentials"},
        {"upload",
         {502, "<html><body>Bad Gateway</body></html>", "text/html"},
         "上传失败（502 Bad Gateway）：<html><body>Bad Gateway</body></html>"},
        {"list",
         {500, R"({"error":{"message":"Backend Error"}})"},
         "列出云端备份失败（500 Internal Server Error）：Backend Error"},
        {"create", {200, "{}"}, "创建备份文件夹失败：没有返回 id"},
        {"search",
         {403, R"({"error":{"message":"Forbidden"}})"},
         "查询备份文件夹失败（403 Forbidden）：Forbidden"},
    };
    for (const Case& test : cases) {
        // A new fake for each row keeps the faults and files of earlier rows out. The endpoints
        // must follow it, as this server lasts only for one round.
        FakeGoogle google;
        set_google_endpoints(google.endpoints());
        // The stored id decides which routes are reached: with "backups" the upload and then the
        // listing run, while an empty id starts with search and create. The list row therefore
        // fails after its copy has been sent, and the call still returns an error.
        link(std::string(test.route) == "list" || std::string(test.route) == "upload" ? "backups"
                                                                                      : "");
        google.fail(test.route, test.fault);
        auto info = upload_backup_to_drive(current_platform(), archive(stamped(1), "x"), 3);
        ASSERT_FALSE(info) << test.route;
        EXPECT_EQ(info.error(), test.text);
    }
}

TEST_F(DriveUpload, ReadsTheArchiveBeforeLookingAtTheLink) {
    // Nothing is linked in this test, yet the missing file is what gets reported, so the archive
    // is opened before the link is looked at.
    auto missing = upload_backup_to_drive(current_platform(), app_folder_.path() / stamped(1), 7);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "读取备份文件失败：No such file or directory");
    EXPECT_EQ(upload_backup_to_drive(current_platform(), archive(stamped(1), "x"), 7).error(),
              "还没绑定 Google Drive");
    // This file does not exist either, but the name error wins: a name that is not valid UTF-8 is
    // turned down before the file is opened.
    EXPECT_EQ(
        upload_backup_to_drive(current_platform(), app_folder_.path() / "\xff.tkmbak", 7).error(),
        "备份文件名异常");
    EXPECT_TRUE(google_.requests().empty());
}

TEST_F(DriveUpload, UploadThreadEmitsTheOutcomeOnlyWhenLinked) {
    // Without a link no upload is sent; the count of 1 below belongs to the linked call alone.
    drive_upload_thread(current_platform(), archive(stamped(1), "x"), 7);
    link("backups");
    // A negative number to keep acts like 0: the upload goes through and nothing is pruned.
    drive_upload_thread(current_platform(), archive(stamped(2), "abc"), -3);
    auto uploaded = wait_for_event("drive-uploaded");
    ASSERT_TRUE(uploaded);
    EXPECT_EQ((*uploaded)["name"], stamped(2));
    EXPECT_EQ((*uploaded)["remote_kept"], 0);
    EXPECT_EQ(google_.count("upload"), 1u);

    // Set only now, so that the upload above succeeds and this fault hits the next one.
    google_.fail("upload", {500, R"({"error":{"message":"boom"}})"});
    drive_upload_thread(current_platform(), archive(stamped(3), "x"), 7);
    auto failed = wait_for_event("drive-failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, "上传失败（500 Internal Server Error）：boom");
}

TEST(DriveArchiveNames, OnlyStampedArchivesArePruned) {
    EXPECT_TRUE(is_backup_archive_name("塔卡墨-20261217-101010-123-0001.tkmbak"));
    // The milliseconds and the counter are optional; date and time alone are enough.
    EXPECT_TRUE(is_backup_archive_name("塔卡墨-20261217-101010.tkmbak"));
    // The digits are the same but split 7 and 7 instead of 8 and 6, so the position of the hyphen
    // counts too.
    EXPECT_FALSE(is_backup_archive_name("塔卡墨-2026121-7101010.tkmbak"));
    EXPECT_FALSE(is_backup_archive_name("mine.tkmbak"));
    // The extension must end the name; a match at the start alone would let pruning delete a
    // foreign file.
    EXPECT_FALSE(is_backup_archive_name("塔卡墨-20261217-101010-123-0001.tkmbak.txt"));
}

}  // namespace
}  // namespace tekamo::testing
