// The vault's costly steps: the key derivation (the first in the process and warm ones), and
// set-up and passphrase change on 10,000 items and 500 image files of 400 KB in a data folder on
// the disk. While set-up and change run, a second thread sends `detect_text` (a synchronous
// command that needs no database) every 5 ms and the slowest answer is reported beside them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.h"
#include "ipc/dispatcher.h"
#include "shell/command_table.h"
#include "store/app_state.h"
#include "store/data_dir.h"
#include "store/db.h"
#include "store/vault_key.h"
#include "vault/key_derivation.h"

namespace {

using namespace tekamo;
namespace fs = std::filesystem;

// One library holds 500 × 409,600 bytes of images, about 205 MB, and vault_operation builds a new
// one in each iteration, so these figures also set how long the untimed preparation takes.
constexpr int kItems = 10'000;
constexpr int kImages = 500;
constexpr std::size_t kImageBytes = 400 * 1024;
constexpr const char* kPass = "correct horse";

double elapsed_ms(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from)
        .count();
}

// mkdtemp overwrites the six X's inside the string's own buffer, so `pattern` must be a writable
// copy and holds the real folder name on return.
fs::path make_folder() {
    std::string pattern = (fs::temp_directory_path() / "tekamo-vault-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("no temporary folder");
    }
    return pattern;
}

// A fresh data folder with the items and image files, registered as the state's database.
class Library {
  public:
    // APPDATA is pointed into the new folder before database_path() and images_dir() are called;
    // keep that order when adding steps here.
    explicit Library(bool with_vault) : folder_(make_folder()) {
        ::setenv("APPDATA", (folder_ / "appdata").c_str(), 1);
        auto connection = open_database(database_path());
        if (!connection) {
            throw std::runtime_error(connection.error().message);
        }
        fill_items(*connection);
        // The state is registered once per process. Later libraries move their connection into it
        // under the connection's lock, which replaces the one left by the library before.
        if (registered_app_state() == nullptr) {
            register_app_state(std::make_unique<AppState>(Settings{}, std::move(*connection),
                                                          std::array<std::uint8_t, 32>{}, false));
        } else {
            *managed_state().db_conn.lock() = std::move(*connection);
        }
        // The iteration before ended with encryption switched on; the lock flag and the key in
        // memory are reset so that this library starts plain.
        managed_state().locked = false;
        clear_vault_key();
        fill_images();
        // A passphrase change needs a vault to change, and it is set up here, before
        // vault_operation starts its clock.
        if (with_vault && !call("enable_encryption", {{"pass", kPass}, {"remember", false}}).ok) {
            throw std::runtime_error("set-up failed");
        }
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~Library() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // Each call has its own one-thread pool, so a running vault command does not share a queue
    // with the Prober's requests. The dispatcher points at the pool, which therefore is declared
    // first and destroyed last.
    static Reply call(const std::string& command, nlohmann::json args) {
        WorkerPool workers(1);
        const Dispatcher dispatcher{command_table(), &workers, nullptr, registered_sources()};
        Request request;
        request.command = command;
        request.args = std::move(args);
        return invoke_and_wait(dispatcher, std::move(request));
    }

  private:
    // One transaction spans all the inserts, so the database commits once rather than 10,000
    // times. The statement is prepared once and reset before each new binding.
    static void fill_items(Connection& connection) {
        (void)connection.exec("BEGIN");
        auto insert = connection.prepare(
            "INSERT INTO items (type, title, content, meta, tags, note, created_at, updated_at) "
            "VALUES ('text', ?1, ?2, '{}', 'work', ?3, '2026-01-01T00:00:00.000Z', "
            "'2026-01-01T00:00:00.000Z')");
        for (int i = 0; i < kItems; ++i) {
            insert->reset();
            // Every third item, from 0 on, has an empty note: 3,334 of the 10,000.
            const std::string n = std::to_string(i);
            (void)insert->bind_all({"title " + n,
                                    "a pasted fragment of some length, number " + n +
                                        ", with a key sk-" + n + "abcdefghijklmnop",
                                    i % 3 == 0 ? "" : "note " + n});
            (void)insert->run();
        }
        (void)connection.exec("COMMIT");
    }
    static void fill_images() {
        // The fixed seed gives every library the same image bytes, which keeps runs comparable.
        // Each 32-bit random number supplies one byte, its lowest.
        std::mt19937 random(5);
        std::vector<std::uint8_t> bytes(kImageBytes);
        const fs::path folder = images_dir();
        for (int i = 0; i < kImages; ++i) {
            std::generate(bytes.begin(), bytes.end(),
                          [&random] { return static_cast<std::uint8_t>(random()); });
            (void)write_file_atomic(folder / (std::to_string(i + 1) + "_abcd1234.png"), bytes,
                                    FolderFlush::by_caller);
        }
        // The files were written with FolderFlush::by_caller, so this single flush stands in for
        // 500.
        flush_folder(folder);
    }
    fs::path folder_;
};

// The slowest `detect_text` answer while `busy` is set.
class Prober {
  public:
    Prober()
        : thread_([this] {
              WorkerPool workers(1);
              const Dispatcher dispatcher{command_table(), &workers, nullptr, registered_sources()};
              // The 5 ms pause follows the answer, so a slow answer also delays the next probe:
              // one that takes 20 ms puts the next start about 25 ms after its own.
              while (!stop_) {
                  Request request;
                  request.command = "detect_text";
                  request.args = {{"text", "0x52908400098527886E0F7030069857D2E4169EE7"}};
                  const auto start = std::chrono::steady_clock::now();
                  (void)invoke_and_wait(dispatcher, std::move(request));
                  const double ms = elapsed_ms(start);
                  double seen = worst_.load();
                  // Raises the maximum without a lock. A failed exchange reloads `seen`, and the
                  // loop ends once the value is stored or is no longer larger: with 3.0 held, 4.5
                  // is stored and a later 2.0 changes nothing.
                  while (ms > seen && !worst_.compare_exchange_weak(seen, ms)) {
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    // The flag must be set before the join, or the loop would not end. Destroying a thread that is
    // still joinable would terminate the process.
    ~Prober() {
        stop_ = true;
        thread_.join();
    }
    double worst() const { return worst_.load(); }

  private:
    // Members are initialised in the order of declaration. The thread uses both atomics as soon as
    // it starts, so it has to stay last.
    std::atomic<bool> stop_{false};
    std::atomic<double> worst_{0};
    std::thread thread_;
};

// Filled by vault_operation and printed by main after the run. A benchmark that was filtered out
// or failed leaves no entry and so prints no line.
std::map<std::string, double> worst_probe_ms;

// Measures warm derivations, since main has already derived a key once. DoNotOptimize keeps the
// compiler from dropping the unused result.
void derive(benchmark::State& state) {
    const std::vector<std::uint8_t> salt(16, 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(derive_vault_key(kPass, salt));
    }
}

void vault_operation(benchmark::State& state, const std::string& command) {
    const bool change = command == "change_passphrase";
    // The old passphrase has to be kPass, the one the Library constructor sets the vault up with.
    const nlohmann::json args =
        change ? nlohmann::json{{"old", kPass}, {"new", "battery staple"}, {"remember", false}}
               : nlohmann::json{{"pass", kPass}, {"remember", false}};
    double worst = 0;
    for (auto _ : state) {
        Library library(change);
        const auto start = std::chrono::steady_clock::now();
        Reply reply;
        {
            // The probe runs only within this block. The clock is read after it closes, so the
            // time includes starting and joining the probe thread, but not building or removing
            // the library.
            Prober prober;
            reply = Library::call(command, args);
            worst = std::max(worst, prober.worst());
        }
        // Manual time is given in seconds: 2,500 ms is passed as 2.5.
        state.SetIterationTime(elapsed_ms(start) / 1000);
        if (!reply.ok) {
            state.SkipWithError(reply.value.dump().c_str());
            return;
        }
    }
    worst_probe_ms[command] = worst;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::uint8_t> salt(16, 9);
    // This must stay ahead of every other derivation in the process; after the benchmarks it would
    // time a warm one.
    const auto first = std::chrono::steady_clock::now();
    (void)derive_vault_key(kPass, salt);
    const double first_ms = elapsed_ms(first);

    benchmark::RegisterBenchmark("derive_vault_key/warm", derive)->Unit(benchmark::kMillisecond);
    for (const std::string command : {"enable_encryption", "change_passphrase"}) {
        // The lambda copies `command` because it runs later, in RunSpecifiedBenchmarks, when the
        // loop variable is gone. The iteration count is fixed because each pass builds a whole
        // library.
        benchmark::RegisterBenchmark(
            ("vault/" + command + "/10000_items_500_images").c_str(),
            [command](benchmark::State& state) { vault_operation(state, command); })
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nderive_vault_key/first in process: %.1f ms\n", first_ms);
    for (const auto& [command, worst] : worst_probe_ms) {
        std::printf("slowest detect_text answer during %s: %.2f ms (target <= 50 ms)\n",
                    command.c_str(), worst);
    }
    std::printf("targets: enable_encryption <= 3000 ms, change_passphrase <= 5000 ms\n");
    return 0;
}
