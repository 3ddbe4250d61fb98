// Moving the data folder while the program runs, the storage report and the folder openers.
#include "store/data_move.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>

#include "store/data_dir.h"
#include "store/db.h"
#include "store/image_cleanup.h"
#include "tests/store/image_test_env.h"
#include "tests/support/ordinary_user.h"

namespace tekamo {
namespace {

// The refusal's text; empty when the call succeeded.
template <class T>
std::string error_text(const std::expected<T, std::string>& result) {
    // An error with an empty text would look like success here, so comparisons should expect a
    // non-empty message.
    return result ? std::string() : result.error();
}

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ImageDesktop;

// An unreadable or absent file gives an empty string, as a file without content does.
std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A second move and the image cleanup must both answer with exactly this text while the switch
// flag is up.
constexpr std::string_view kMoving = "DB_SWITCHING: 数据库正在迁移位置，请稍候重试";
constexpr std::string_view kNotEmpty =
    "这个文件夹里已有其他文件，请选择一个空文件夹（或填写一个还不存在的文件夹）";

// Every entry below `folder`, as paths relative to it; empty when it does not exist.
std::vector<std::string> entries_below(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms are used because the throwing ones would end the test on an absent
    // folder. An error partway stops the walk and leaves a shorter list. Folder links are listed
    // but not entered, which is the iterator's default.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().lexically_relative(folder).string());
    }
    std::ranges::sort(names);
    return names;
}

// Writes beyond `bytes` in any file fail with EFBIG while it lives: a disk that fills up.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ kills the process. Ignored, it lets the write return EFBIG, which is
        // the failure the tests want to see.
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        // Just the soft limit is lowered; with the hard limit unchanged, the destructor can raise
        // it again without privileges. The limit covers the whole process, so keep the object's
        // lifetime to the call under test.
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }
    // A copy would restore the limit and the signal handler a second time, possibly while the
    // other object still needs them.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
    sighandler_t previous_ = SIG_DFL;
};

class DataMove : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.reset(dir_.path());
        // Read after the reset, and kept for the whole test as the folder from before any move.
        current_ = resolve_data_dir().path;
    }
    // Takes the pointer away so that a folder moved by one test is not the starting point of the
    // next. The result is ignored because some tests leave no location file behind.
    void TearDown() override { (void)write_location_file(std::nullopt); }

    json ok(const std::string& command, json args = json::object()) {
        const Reply reply = env_.call(command, std::move(args));
        EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
        // Dumping and parsing turns the reply into plain nlohmann::json, which sorts object keys.
        // A test that cares about key order must read reply.value itself.
        return json::parse(reply.value.dump());
    }

    std::string move_refusal(const std::string& path) {
        const Reply reply = env_.call("change_data_dir", {{"path", path}});
        EXPECT_FALSE(reply.ok) << path;
        // A reply that is not a string is returned as its JSON text, so an unexpected success
        // shows up in the failed comparison.
        return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
    }

    std::int64_t item_rows() {
        // Counts through the connection the program holds at that moment, so after a refused move
        // it also proves that this connection works.
        return managed_state().db_conn.lock()->query_int64("SELECT COUNT(*) FROM items").value();
    }

    // The pointer lives in the default folder, not in the folder it names, so this path stays the
    // same after a move.
    fs::path location_file() { return default_data_dir() / "location.txt"; }

    testing::TempDir dir_;
    ImageDesktop& env_ = ImageDesktop::get();
    fs::path current_;
};

TEST_F(DataMove, HostileTargetsAreRefusedWithTheirOwnMessage) {
    const fs::path file = dir_ / "a-file";
    std::ofstream(file) << "x";
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    // Comparing path strings would miss this one; the link has to be resolved before it is
    // compared with the current folder.
    fs::create_symlink(current_, dir_ / "link-to-current");
    struct Case {
        std::string path;
        std::string answer;  // exact, or a prefix when it ends in "："
    };
    std::vector<Case> cases{
        {"rel/dir", "请选择一个完整的绝对路径"},
        {"   ", "请选择一个完整的绝对路径"},
        {file.string(), "无法创建文件夹："},
        {(dir_ / "dangling").string(), "无法创建文件夹："},
        {current_.string() + "/", "这已经是当前的数据位置"},
        {(dir_ / "link-to-current").string(), "这已经是当前的数据位置"},
        {(current_ / "inner").string(), "新位置不能在当前数据文件夹里面，请选择它外面的文件夹"},
        {(current_ / "images" / "deep").string(),
         "新位置不能在当前数据文件夹里面，请选择它外面的文件夹"},
    };
    // The side files count as much as data.db itself: SQLite would take a stale -wal or -journal
    // as belonging to a new data.db beside it. Empty files are enough, since the name decides.
    for (const char* name : {"data.db", "data.db-wal", "data.db-shm", "data.db-journal"}) {
        const fs::path holder = dir_.path() / (std::string("holds-") + name);
        fs::create_directories(holder);
        std::ofstream(holder / name);
        cases.push_back({holder.string(), "这个文件夹里已经有一份 data.db，请换一个空文件夹"});
    }
    // A folder with anything in it, a planted link included, is never written into.
    const fs::path planted = dir_.path() / "planted";
    fs::create_directories(planted);
    // The link leads nowhere, so fs::exists would deny it, yet it is an entry in the folder. A
    // write through it would create "victim", which is checked at the end.
    fs::create_symlink(dir_.path() / "victim", planted / ".tekwrite");
    cases.push_back({planted.string(), std::string(kNotEmpty)});
    fs::create_directories(dir_ / "photos" / "images");
    std::ofstream(dir_ / "photos" / "images" / "holiday.jpg") << "photo";
    cases.push_back({(dir_ / "photos").string(), std::string(kNotEmpty)});
    cases.push_back({"/", "不能把数据放在根目录 /，请选择或新建一个空文件夹"});
    // A link planted at the target leads to a folder someone else can write into, or owns.
    fs::create_directories(dir_ / "shared");
    fs::permissions(dir_ / "shared", fs::perms::all);
    fs::create_symlink(dir_ / "shared", dir_ / "link-to-shared");
    cases.push_back({(dir_ / "link-to-shared").string(),
                     "其他用户也能写入这个文件夹，请选择只有你能写入的文件夹"});
    // Giving a folder to another user takes root, so this case joins the list just when the test
    // runs as root.
    if (::geteuid() == 0) {
        fs::create_directories(dir_ / "theirs");
        ASSERT_EQ(::chown((dir_ / "theirs").c_str(), 4242, 4242), 0);
        fs::create_symlink(dir_ / "theirs", dir_ / "link-to-theirs");
        cases.push_back(
            {(dir_ / "link-to-theirs").string(), "这个文件夹属于其他用户，请选择你自己的文件夹"});
    }
    // Whoever can write into a folder above could rename the target away and put theirs there;
    // the sticky bit keeps them from renaming what is not theirs.
    fs::create_directories(dir_ / "open");
    // perms::all is 0777 without the sticky bit, so anyone may rename entries in this folder.
    fs::permissions(dir_ / "open", fs::perms::all);
    cases.push_back({(dir_ / "open" / "mine").string(),
                     "其他用户也能改动上层文件夹，请选择只有你能写入的位置："});
    if (::geteuid() == 0) {
        fs::create_directories(dir_ / "their-home");
        ASSERT_EQ(::chown((dir_ / "their-home").c_str(), 4242, 4242), 0);
        cases.push_back({(dir_ / "their-home" / "mine").string(),
                         "上层文件夹属于其他用户，请选择你自己的文件夹："});
    }
    // The root must be recognised behind a link too, not just by its spelling.
    fs::create_symlink("/", dir_ / "link-to-root");
    cases.push_back(
        {(dir_ / "link-to-root").string(), "不能把数据放在根目录 /，请选择或新建一个空文件夹"});
    for (const Case& c : cases) {
        const std::string answer = move_refusal(c.path);
        // Messages that end in the wide colon go on with a detail such as a path or a system
        // error, so just their start is compared.
        if (c.answer.ends_with("：")) {
            EXPECT_TRUE(answer.starts_with(c.answer)) << c.path << " -> " << answer;
        } else {
            EXPECT_EQ(answer, c.answer) << c.path;
        }
        EXPECT_FALSE(fs::exists(location_file())) << c.path;
        // Checked after every case, because a flag left up would make all later cases answer that
        // a move is running.
        EXPECT_FALSE(managed_state().db_switching.load());
    }
    // A relative path turned into a folder would have appeared in the working directory.
    EXPECT_FALSE(fs::exists("rel"));
    EXPECT_FALSE(fs::exists(dir_.path() / "victim"));
    EXPECT_EQ(text_of(dir_ / "photos" / "images" / "holiday.jpg"), "photo");
    // The refusal must come before anything is written: neither the folder behind the link nor the
    // open parent may keep a trace, "open/mine" included.
    EXPECT_TRUE(fs::is_empty(dir_ / "shared"));
    EXPECT_TRUE(fs::is_empty(dir_ / "open"));
    // Folders a refused move made for its target are gone again; the data folder's own stay.
    EXPECT_FALSE(fs::exists(current_ / "inner"));
    EXPECT_FALSE(fs::exists(current_ / "images"));
}

TEST_F(DataMove, AFolderWithoutWritePermissionIsRefused) {
    // Permission bits do not hold root back, so the refusal can be seen just as an ordinary user.
    if (testing::rerun_as_ordinary_user()) {
        return;
    }
    const fs::path closed = dir_ / "read-only";
    fs::create_directories(closed);
    // Reading and entering stay allowed, so the folder can be listed and found empty; the refusal
    // has to come from the write permission.
    fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string answer = move_refusal(closed.string());
    EXPECT_TRUE(answer.starts_with("这个文件夹不可写：")) << answer;
    EXPECT_FALSE(fs::exists(location_file()));
    EXPECT_FALSE(managed_state().db_switching.load());
    fs::permissions(closed, fs::perms::owner_all);
}

TEST_F(DataMove, AMoveWhileAnotherRunsIsRefusedAndOffThreadWorkGivesUp) {
    // Raising the flag by hand stands for a move in progress, without a second thread or any
    // timing.
    managed_state().db_switching = true;
    EXPECT_EQ(move_refusal((dir_ / "target").string()), kMoving);
    EXPECT_EQ(error_text(cleanup_old_images(managed_state(), 0, std::chrono::system_clock::now())),
              kMoving);
    // The managed state is shared with the other tests, so the flag has to come down again.
    managed_state().db_switching = false;
}

TEST_F(DataMove, TheDataMovesAndTheOldFolderKeepsItsFiles) {
    ok("create_item", {{"content", "travels along"}});
    fs::create_directories(current_ / "images");
    std::ofstream(current_ / "images" / "7_abc.png") << "png bytes";
    // This text is not a database. The item counted after the move can therefore only have come
    // through the open connection, not from a copy of this file.
    std::ofstream(current_ / "data.db") << "old";
    const fs::path target = dir_ / "new home";
    // Discards the lines produced by create_item, so the events below belong to the move.
    env_.take_lines();

    // Blanks around the path are trimmed, while the one inside "new home" stays. The reply is the
    // path as used.
    EXPECT_EQ(ok("change_data_dir", {{"path", "  " + target.string() + "\t"}}), target.string());

    std::vector<std::string> events;
    for (const json& line : env_.take_lines()) {
        if (line.contains("event")) {
            events.push_back(line["event"].get<std::string>());
        }
    }
    // The exact list is compared: each event is sent once, in this order.
    EXPECT_EQ(events, (std::vector<std::string>{"items-changed", "security-status-changed"}));
    EXPECT_EQ(text_of(location_file()), target.string());
    EXPECT_TRUE(fs::is_regular_file(target / "data.db"));
    EXPECT_EQ(text_of(target / "images" / "7_abc.png"), "png bytes");
    EXPECT_EQ(text_of(current_ / "data.db"), "old");
    EXPECT_TRUE(fs::exists(current_ / "images" / "7_abc.png"));
    EXPECT_FALSE(managed_state().db_switching.load());
    // Asked after the switch, so the item must be present in the database at the new place.
    EXPECT_EQ(ok("stats"), 1);
    const json info = ok("storage_info");
    EXPECT_EQ(info["data_dir"], target.string());
    EXPECT_EQ(info["custom"], true);
    std::uint64_t db_bytes = 0;
    for (const char* name : {"data.db", "data.db-wal", "data.db-shm"}) {
        std::error_code missing;
        const auto size = fs::file_size(target / name, missing);
        // file_size returns the largest possible value on error, so an absent -wal or -shm has to
        // be counted as 0 explicitly.
        db_bytes += missing ? 0 : size;
    }
    EXPECT_EQ(info["db_bytes"], db_bytes);
    // "png bytes" is 9 bytes long.
    EXPECT_EQ(info["image_bytes"], 9);
    // Moving again to where it is now.
    EXPECT_EQ(move_refusal(target.string()), "这已经是当前的数据位置");
}

TEST_F(DataMove, ACopyThatCannotBeOpenedSwitchesBack) {
    ok("create_item", {{"content", "stays put"}});
    // The copy carries a view where the schema wants a table, so opening it fails.
    ASSERT_TRUE(managed_state().db_conn.lock()->exec(
        "DROP TABLE item_live_counts; CREATE VIEW item_live_counts AS SELECT 'text' AS type, "
        "1 AS live"));
    const fs::path target = dir_ / "target";
    const std::string answer = move_refusal(target.string());
    // The start names the step that failed and the end tells the user that the old place is in use
    // again; both belong to one message.
    EXPECT_TRUE(answer.starts_with("打开新位置的数据库失败：")) << answer;
    EXPECT_TRUE(answer.ends_with("（已切回原来的位置）")) << answer;
    // With no pointer left, the next start opens the old folder too, not just the running program.
    EXPECT_FALSE(fs::exists(location_file()));
    EXPECT_FALSE(fs::exists(target));  // made by the move, so removed with the copy
    EXPECT_FALSE(managed_state().db_switching.load());
    EXPECT_EQ(item_rows(), 1);
}

// Each failure names its cause and takes back exactly what the move made: an empty folder the
// user chose stays, and so does everything beside it; a folder the move made is gone.
TEST_F(DataMove, AFailedMoveRemovesOnlyWhatItMadeAndNamesTheCause) {
    ok("create_item", {{"content", "stays put"}});
    fs::create_directories(current_ / "images");
    std::ofstream(current_ / "images" / "1_small.png") << "png";
    // 3 << 20 is 3 MiB, above the 2 MiB limit of the second case, so this file must break off
    // there while 1_small.png fits.
    std::ofstream(current_ / "images" / "2_large.png") << std::string(3 << 20, 'x');
    struct Case {
        std::string name;
        // Sets up the obstacle. A returned limit has to live as long as the move; an obstacle on
        // disk needs no object and gives null.
        std::function<std::unique_ptr<FileSizeLimit>()> arrange;
        std::string answer_start;
        // An empty cause is found at position 0 of any text, so that case checks just the start of
        // the message.
        std::string cause;
    };
    const std::vector<Case> cases{
        {"location.txt is a folder",
         [&] {
             fs::create_directories(location_file());
             return nullptr;
         },
         "写入位置配置失败：", "Is a directory"},
        {"the disk fills during the image copy",
         [] { return std::make_unique<FileSizeLimit>(2 << 20); }, "复制图片目录失败：",
         "File too large"},
        {"the disk fills during the export", [] { return std::make_unique<FileSizeLimit>(4096); },
         "导出数据库快照失败：", ""},
    };
    int round = 0;
    for (const Case& c : cases) {
        for (const bool target_exists : {true, false}) {
            // Three cases with two kinds of target give parent-1 to parent-6, so no round sees
            // what another left behind.
            const fs::path parent = dir_.path() / ("parent-" + std::to_string(++round));
            fs::create_directories(parent);
            std::ofstream(parent / "beside.txt") << "mine";
            const fs::path target = parent / "target";
            if (target_exists) {
                fs::create_directories(target);
            }
            std::string answer;
            {
                // The limit ends with this block, before the checks and the retry, which have to
                // write files without it.
                auto limit = c.arrange();
                // The new target is two levels deep, so the move makes both "target" and "deeper"
                // and has to take both away again.
                answer = move_refusal((target_exists ? target : target / "deeper").string());
            }
            SCOPED_TRACE(c.name + (target_exists ? ", existing target" : ", new target"));
            EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer;
            // "Success" is the system's text for error 0. It would show that errno was lost before
            // the message was built.
            EXPECT_EQ(answer.find("Success"), std::string::npos) << answer;
            EXPECT_NE(answer.find(c.cause), std::string::npos) << answer;
            EXPECT_EQ(fs::exists(target), target_exists);
            EXPECT_EQ(entries_below(target), std::vector<std::string>{});
            // The neighbour file stays in both variants, and "target" stays just when it was there
            // before the move.
            EXPECT_EQ(entries_below(parent),
                      (target_exists ? std::vector<std::string>{"beside.txt", "target"}
                                     : std::vector<std::string>{"beside.txt"}));
            EXPECT_FALSE(fs::exists(default_data_dir() / "move.pending"));
            EXPECT_EQ(item_rows(), 1);
            // Clears the folder that the first case put in the pointer's place; in the other cases
            // there is nothing to remove.
            fs::remove_all(location_file());
            // Nothing left behind blocks trying again.
            if (target_exists) {
                // The same target is used again, so any leftover would be refused as a folder that
                // is not empty.
                EXPECT_EQ(ok("change_data_dir", {{"path", target.string()}}), target.string());
                EXPECT_EQ(text_of(target / "images" / "1_small.png"), "png");
                // Undoes the successful retry: the pointer goes, and the connection is opened
                // again on the original database. Otherwise the next round would start from the
                // folder just moved to.
                ASSERT_TRUE(write_location_file(std::nullopt));
                *managed_state().db_conn.lock() = std::move(*open_database(dir_ / "data.db"));
            }
        }
    }
}

// Links and special files in the images folder are left out, never followed, and counted.
TEST_F(DataMove, OnlyRegularImageFilesAreCopiedAndTheRestIsReported) {
    const fs::path images = current_ / "images";
    fs::create_directories(images / "sub");
    std::ofstream(images / "3_real.png") << "real";
    std::ofstream(images / "sub" / "4_nested.png") << "nested";
    std::ofstream(dir_ / "secret.txt") << "not an image";
    fs::create_directories(dir_ / "elsewhere");
    std::ofstream(dir_ / "elsewhere" / "x") << "x";
    fs::create_symlink(dir_ / "secret.txt", images / "999_x.png");
    fs::create_symlink(dir_ / "elsewhere", images / "folder-link");
    fs::create_symlink(dir_ / "gone", images / "broken");
    // Opening a pipe nobody writes to would block, so a copy that did not check the type would
    // hang here.
    ASSERT_EQ(::mkfifo((images / "pipe.png").c_str(), 0600), 0);
    const fs::path target = dir_ / "target";
    env_.take_lines();

    EXPECT_EQ(ok("change_data_dir", {{"path", target.string()}}), target.string());

    // The nested folder is copied with its file, while the four other entries leave no trace, not
    // even an empty file.
    EXPECT_EQ(entries_below(target / "images"),
              (std::vector<std::string>{"3_real.png", "sub", "sub/4_nested.png"}));
    struct stat info {};
    ASSERT_EQ(::stat((target / "images" / "3_real.png").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((target / "images" / "sub").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::vector<std::string> notices;
    // value() with a default lets lines without a "platform" key pass as empty instead of
    // throwing.
    for (const json& line : env_.take_lines()) {
        if (line.value("platform", "") == "message-dialog") {
            notices.push_back(line["text"].get<std::string>());
        }
    }
    // One notice covers all skipped entries: 999_x.png, folder-link, broken and pipe.png make the
    // 4 in its text.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("有 4 个链接或特殊文件没有复制"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find((current_ / "images").string()), std::string::npos) << notices[0];
}

TEST_F(DataMove, TheStorageReportCountsFilesDirectlyInTheImagesFolder) {
    ok("create_item", {{"content", "one"}});
    // The writes below make no folder themselves, so they depend on this one existing after the
    // call.
    const fs::path images = images_dir();
    std::ofstream(images / "a.png") << "12345";
    std::ofstream(images / "b.png") << "123";
    fs::create_directories(images / "sub");
    std::ofstream(images / "sub" / "c.png") << "1234567";
    fs::create_symlink(images / "a.png", images / "link.png");
    const Reply reply = env_.call("storage_info");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const json info = json::parse(reply.value.dump());
    std::vector<std::string> keys;
    // Walks the original reply, since the parsed copy in `info` has its keys sorted.
    for (const auto& [key, value] : reply.value.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"items", "images", "image_bytes", "db_bytes", "images_dir",
                                        "data_dir", "custom", "portable", "location_missing"}));
    EXPECT_EQ(info["items"], 1);
    // Stays 0 although two image files lie in the folder, so this number does not count files;
    // image_bytes does look at them.
    EXPECT_EQ(info["images"], 0);
    // a.png with 5 bytes and b.png with 3 make 8. The 7 bytes in "sub" are left out, and link.png
    // does not count a.png a second time.
    EXPECT_EQ(info["image_bytes"], 8);
    EXPECT_EQ(info["images_dir"], images.string());
    EXPECT_EQ(info["data_dir"], current_.string());
    EXPECT_EQ(info["custom"], false);
    EXPECT_EQ(info["portable"], false);
    EXPECT_EQ(info["location_missing"], nullptr);
}

TEST_F(DataMove, PickerAndOpenersGoThroughThePlatform) {
    {
        // The block gives the mutex back before the commands below run, since they take their
        // answers from the same desktop.
        std::lock_guard lock(env_.desktop().mutex);
        env_.desktop().folder_answers.push_back("/chosen/folder");
        env_.desktop().folder_answers.push_back("relative");
    }
    EXPECT_EQ(ok("pick_data_dir"), "/chosen/folder");
    // A relative answer from the picker is treated like a cancelled one: null, not an error.
    EXPECT_EQ(ok("pick_data_dir"), nullptr);
    EXPECT_EQ(ok("pick_data_dir"), nullptr);  // nothing queued: cancelled
    // With the folder gone, opening it has to create it first; the images folder below it is in
    // the same position.
    fs::remove_all(current_);
    EXPECT_EQ(ok("open_data_folder"), nullptr);
    EXPECT_TRUE(fs::is_directory(current_));
    EXPECT_EQ(ok("open_images_folder"), nullptr);
    std::lock_guard lock(env_.desktop().mutex);
    // Both folders were opened once, in the order of the calls, and the picker calls added
    // nothing.
    EXPECT_EQ(env_.desktop().opened,
              (std::vector<std::string>{current_.string(), (current_ / "images").string()}));
}

}  // namespace
}  // namespace tekamo
