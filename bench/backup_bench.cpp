// A backup of a data folder with 10,000 items and 500 MB of images (TEKAMO_BENCH_IMAGE_MB
// changes the amount), beside `tar | openssl enc -aes-256-ctr` of the same folder; the archive
// stream cipher alone beside `openssl enc` of the same payload; and the backup's peak memory,
// measured in a process of its own, beside the database size plus 16 MiB. Every figure is taken
// in the same run as its baseline. The image files are incompressible bytes: the backup never
// decodes them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup/archive.h"
#include "backup/commands.h"
#include "backup/restore.h"
#include "bench/item_generator.h"
#include "store/app_state.h"
#include "store/data_dir.h"
#include "store/db.h"

// Builds a throwaway data folder under a fresh root, then times the program's backup, restore and
// stream cipher, each followed by external programs doing comparable work. The steps feed one
// another: the first archive is what the restore reads, and the encrypted tar of the first
// baseline is what the second one unpacks. The memory step starts this same binary again with
// --child-backup and reads two numbers from its output. The printed targets do not affect the exit
// status, while a step that fails ends the run at once.
extern char** environ;

namespace {

using namespace tekamo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kItems = 10000;
constexpr const char* kPassphrase = "bench passphrase";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "backup_bench: %s\n", why.c_str());
    std::exit(1);
}

// Runs a program, its standard output into `out_path` (or piped into a second program).
int run(std::vector<std::string> first, std::vector<std::string> second = {},
        const std::string& out_path = "") {
    // The pointers lead into the strings of `args`, so that vector has to outlive the spawn call;
    // the closing null ends the list, as exec requires.
    const auto argv = [](std::vector<std::string>& args) {
        std::vector<char*> out;
        for (auto& a : args) {
            out.push_back(a.data());
        }
        out.push_back(nullptr);
        return out;
    };
    int pipe_ends[2] = {-1, -1};
    if (!second.empty() && ::pipe(pipe_ends) != 0) {
        fail("pipe");
    }
    posix_spawn_file_actions_t a1;
    posix_spawn_file_actions_init(&a1);
    if (!second.empty()) {
        posix_spawn_file_actions_adddup2(&a1, pipe_ends[1], 1);
        posix_spawn_file_actions_addclose(&a1, pipe_ends[0]);
    } else if (!out_path.empty()) {
        posix_spawn_file_actions_addopen(&a1, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    }
    auto args1 = argv(first);
    pid_t p1 = 0;
    pid_t p2 = 0;
    if (posix_spawnp(&p1, args1[0], &a1, nullptr, args1.data(), environ) != 0) {
        fail("cannot start " + first[0]);
    }
    posix_spawn_file_actions_destroy(&a1);
    if (!second.empty()) {
        posix_spawn_file_actions_t a2;
        posix_spawn_file_actions_init(&a2);
        posix_spawn_file_actions_adddup2(&a2, pipe_ends[0], 0);
        // The second program must not hold the write end, or its reading of standard input would
        // never reach the end. The parent drops its own two copies below for the same reason.
        posix_spawn_file_actions_addclose(&a2, pipe_ends[1]);
        auto args2 = argv(second);
        if (posix_spawnp(&p2, args2[0], &a2, nullptr, args2.data(), environ) != 0) {
            fail("cannot start " + second[0]);
        }
        posix_spawn_file_actions_destroy(&a2);
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
    }
    int status = 0;
    int worst = 0;
    // Both programs are waited for even when the first has failed, so neither stays a zombie, and
    // a failure of either counts, death by a signal included. p2 stays 0 for a single program and
    // is skipped.
    for (pid_t p : {p1, p2}) {
        if (p > 0 && (waitpid(p, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status))) {
            worst = 1;
        }
    }
    return worst;
}

void write_random_file(const fs::path& path, std::size_t size, std::mt19937_64& random) {
    // Rounded up to whole words: a size of 10 gives (10 + 7) / 8 = 2 words, of which 10 bytes are
    // written. The generator comes by reference, so each file continues the sequence instead of
    // repeating it.
    std::vector<std::uint64_t> words((size + 7) / 8);
    for (auto& w : words) {
        w = random();
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
}

// The bytes in use on the file system of `path`, sampled until `stop`; the peak above the start.
class DiskWatch {
  public:
    // used() reads path_, so path_ has to be declared before start_: members are initialised in
    // the order of their declaration. The thread starts in the body, when the atomics it uses
    // exist.
    explicit DiskWatch(fs::path path) : path_(std::move(path)), start_(used()) {
        thread_ = std::thread([this] {
            while (!stop_) {
                // Only this thread writes peak_, so the separate load and store cannot lose an
                // update. A peak shorter than the pause can slip through.
                peak_ = std::max(peak_.load(), used());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    // Call it exactly once: a second join throws, and destroying the object with its thread still
    // joinable ends the process.
    double stop_mib() {
        stop_ = true;
        thread_.join();
        // The comparison keeps the unsigned difference from wrapping when space was freed or no
        // sample was taken. A start of 10 GiB and a peak of 10.5 GiB give 512.
        return static_cast<double>(peak_ > start_ ? peak_ - start_ : 0) / (1 << 20);
    }

  private:
    std::uint64_t used() const {
        struct statvfs info {};
        ::statvfs(path_.c_str(), &info);
        return static_cast<std::uint64_t>(info.f_blocks - info.f_bfree) * info.f_frsize;
    }
    fs::path path_;
    std::uint64_t start_;
    std::atomic<std::uint64_t> peak_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// 10,000 items; every image item's two files, the full images sharing `image_bytes`.
void build_data_folder(std::size_t image_bytes) {
    auto db = open_database_at_data_dir();
    if (!db) {
        fail(db.error().message);
    }
    bench::ItemGenerator(11).fill(*db, kItems, false);
    auto rows = db->prepare("SELECT meta FROM items WHERE type = 'image'");
    std::vector<std::pair<std::string, std::string>> files;
    while (rows && rows->step().value_or(false)) {
        const auto meta = nlohmann::json::parse(rows->column_text(0).value_or("{}"));
        files.emplace_back(meta.value("file", ""), meta.value("thumb", ""));
    }
    std::mt19937_64 random(5);
    const fs::path images = images_dir();
    for (const auto& [file, thumb] : files) {
        // With 1,000 image items, 500,000,000 bytes give 500,000 each; the remainder of the
        // division is dropped and the thumbnails come on top. Without image items the loop body,
        // and so a division by zero, is never reached.
        write_random_file(images / file, image_bytes / files.size(), random);
        write_random_file(images / thumb, 8 * 1024, random);
    }
}

AppState& open_state() {
    auto db = open_database_at_data_dir();
    if (!db) {
        fail(db.error().message);
    }
    register_app_state(std::make_unique<AppState>(Settings{}, std::move(*db),
                                                  std::array<std::uint8_t, 32>{}, false));
    return managed_state();
}

long rss_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) {
            // `field` includes the colon; std::stol skips the blanks after it and stops at the
            // unit, so a line "VmHWM:   51200 kB" gives 51200.
            return std::stol(line.substr(std::string(field).size()));
        }
    }
    return 0;
}

// In a process of its own, so the figure is the backup's: resident memory before, the peak
// after.
int child_backup(const std::string& backup_folder) {
    AppState& state = open_state();
    state.settings_cache.lock()->backup_dir = backup_folder;
    state.settings_cache.lock()->backup_keep = 0;
    // Taken once the database is open, so the memory that start-up still holds belongs to the base
    // and not to the backup.
    const long before = rss_kib("VmRSS:");
    auto info = backup_create(state, current_platform(), std::string(kPassphrase));
    if (!info) {
        fail(info.error());
    }
    // main parses exactly these two numbers from standard output; errors go to standard error and
    // do not mix with them.
    std::printf("%ld %ld\n", before, rss_kib("VmHWM:"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before anything else: the child works on the folder main built, through the APPDATA
    // it inherits, and must not create a root of its own.
    if (argc == 3 && std::string(argv[1]) == "--child-backup") {
        return child_backup(argv[2]);
    }
    const char* megabytes_text = std::getenv("TEKAMO_BENCH_IMAGE_MB");
    const std::size_t megabytes = megabytes_text ? std::stoul(megabytes_text) : 500;
    char pattern[] = "/var/tmp/tekamo-backup-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        fail("mkdtemp");
    }
    const fs::path root = pattern;
    ::setenv("APPDATA", (root / "appdata").c_str(), 1);
    // Asked after APPDATA is set, so the data folder lies under root and not in the user's own
    // profile.
    const fs::path data = images_dir().parent_path();
    std::printf("data folder: %zu items, %zu MB of images (%s)\n", kItems, megabytes, root.c_str());
    build_data_folder(megabytes * 1000 * 1000);
    const double db_mib = static_cast<double>(fs::file_size(data / "data.db")) / (1 << 20);

    // The backup (Argon2id, snapshot, payload, archive, self-check) beside tar | openssl.
    AppState& state = open_state();
    state.settings_cache.lock()->backup_dir = (root / "backups").string();
    state.settings_cache.lock()->backup_keep = 0;
    auto start = Clock::now();
    auto info = backup_create(state, current_platform(), std::string(kPassphrase));
    const double ours = seconds_since(start);
    if (!info) {
        fail(info.error());
    }
    start = Clock::now();
    if (run({"tar", "-cf", "-", "-C", data.string(), "."},
            {"openssl", "enc", "-aes-256-ctr", "-pbkdf2", "-pass", "pass:bench", "-out",
             (root / "baseline.tar.enc").string()}) != 0) {
        fail("tar | openssl failed");
    }
    const double baseline = seconds_since(start);
    std::printf(
        "backup_create        %8.2f s   tar | openssl enc %8.2f s   ratio %.2fx (target <= 4x)\n",
        ours, baseline, ours / baseline);

    // The restore of that archive beside openssl enc -d | tar -x of the same data, and the disk
    // space the restore needs at its peak (sampled, so other writers on the disk blur it).
    DiskWatch disk(root);
    start = Clock::now();
    auto restored = backup_restore(state, current_platform(), info->path, std::string(kPassphrase));
    const double restore = seconds_since(start);
    // Stopped after the time is taken, as joining the sampler may wait out its 10 ms pause.
    const double restore_disk = disk.stop_mib();
    if (!restored) {
        fail(restored.error());
    }
    fs::create_directories(root / "untarred");
    start = Clock::now();
    if (run({"openssl", "enc", "-d", "-aes-256-ctr", "-pbkdf2", "-pass", "pass:bench", "-in",
             (root / "baseline.tar.enc").string()},
            {"tar", "-xf", "-", "-C", (root / "untarred").string()}) != 0) {
        fail("openssl enc -d | tar -x failed");
    }
    const double unpack = seconds_since(start);
    std::printf(
        "backup_restore       %8.2f s   openssl -d | tar -x %6.2f s   ratio %.2fx (target <= 5x)\n",
        restore, unpack, restore / unpack);
    std::printf("restore peak disk    %8.1f MiB above the start (archive %.1f MiB)\n", restore_disk,
                static_cast<double>(info->bytes) / (1 << 20));

    // The stream cipher alone over the same payload.
    const fs::path payload = root / "payload.bin";
    if (run({"tar", "-cf", payload.string(), "-C", data.string(), "."}) != 0) {
        fail("tar failed");
    }
    BackupSalt salt = random_salt();
    // The key is derived before the clock starts, and openssl below gets a raw key too, so neither
    // side's time includes a derivation.
    const VaultKey key = derive_backup_key(kPassphrase, salt).value();
    start = Clock::now();
    if (!encrypt_backup_stream(payload, root / "stream.tkmbak", key, salt)) {
        fail("encrypt_backup_stream failed");
    }
    const double stream = seconds_since(start);
    start = Clock::now();
    // -K and -iv take hexadecimal: 64 digits are the 32 bytes of an AES-256 key, 32 digits the 16
    // bytes of the counter block.
    if (run({"openssl", "enc", "-aes-256-ctr", "-K", std::string(64, 'a'), "-iv",
             std::string(32, 'b'), "-in", payload.string(), "-out",
             (root / "stream.openssl").string()}) != 0) {
        fail("openssl enc failed");
    }
    const double openssl = seconds_since(start);
    std::printf(
        "encrypt_backup_stream %7.2f s   openssl enc       %8.2f s   ratio %.2fx (target <= "
        "1.4x)\n",
        stream, openssl, stream / openssl);

    // Peak memory of a backup in a fresh process.
    const fs::path measured = root / "memory.txt";
    // The empty second list means no pipe, so the child's output lands in `measured`. The link is
    // resolved here to this binary's own path.
    if (run({fs::read_symlink("/proc/self/exe").string(), "--child-backup",
             (root / "backups").string()},
            {}, measured.string()) != 0) {
        fail("child backup failed");
    }
    long before = 0;
    long peak = 0;
    std::ifstream(measured) >> before >> peak;
    // Kibibytes to mebibytes: 20480 before and 61440 at the peak give 40.0 added.
    const double added_mib = static_cast<double>(peak - before) / 1024;
    std::printf(
        "backup peak memory   %8.1f MiB above the %.1f MiB before it; target <= database "
        "%.1f MiB + 16 MiB = %.1f MiB\n",
        added_mib, static_cast<double>(before) / 1024, db_mib, db_mib + 16);

    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
