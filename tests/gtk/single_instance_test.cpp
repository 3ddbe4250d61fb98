/*
 * Checks how one running copy of the program is kept and how later launches wake it. A private
 * folder is chosen and prepared, claim_single_instance takes a lock there and listens on a socket,
 * and a launch that finds the lock held connects and sends one byte instead. The later tests run
 * the first instance's watch on a GLib context that the test thread has to pump, and strain it
 * with silent peers, a crowd of connections and a lack of descriptors. The sockets and folders are
 * real ones, kept in temporary folders.
 */
#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "tests/store/temp_dir.h"

namespace tekamo {
namespace {

// The name the lock file and the socket are made from.
constexpr std::string_view kInstanceName = "com.tekamo.desktop";

using testing::TempDir;
using namespace std::chrono_literals;

// lstat reports on a link itself, not on its target. The mask 07777 keeps the sticky, set-user and
// set-group bits beside the permissions; the 01777 check needs the sticky one.
mode_t entry_mode(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(SingleInstance, RuntimeFolderChoice) {
    struct Case {
        const char* runtime;
        const char* cache;
        const char* home;
        uid_t uid;
        const char* preferred;
        const char* fallback;
    };
    // An empty or relative variable counts as unset: in the third case "" leads to /tmp/tekamo-42,
    // and the relative cache folder gives way to /h/.cache/tekamo-run. With neither a cache nor a
    // home folder, the fallback is empty.
    for (const Case& c : {
             Case{"/run/user/1000", nullptr, "/home/a", 1000, "/run/user/1000/tekamo",
                  "/home/a/.cache/tekamo-run"},
             Case{nullptr, "/c", "/home/a", 1000, "/tmp/tekamo-1000", "/c/tekamo-run"},
             Case{"", "relative", "/h", 42, "/tmp/tekamo-42", "/h/.cache/tekamo-run"},
             Case{"relative/dir", nullptr, nullptr, 42, "/tmp/tekamo-42", ""},
         }) {
        const auto choice = runtime_folder_choice(c.runtime, c.cache, c.home, c.uid);
        EXPECT_EQ(choice.preferred, c.preferred);
        EXPECT_EQ(choice.fallback, c.fallback);
    }
}

TEST(SingleInstance, SharedRuntimeFolderKeepsItsMode) {
    TempDir temp;
    const auto shared = temp / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // The umask cuts the mode given to mkdir, so chmod sets it exactly.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const auto prepared = prepare_runtime_folder({shared / "tekamo", {}});
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->path, shared / "tekamo");
    EXPECT_EQ(prepared->notice, "");
    EXPECT_EQ(entry_mode(shared), 01777u);
    EXPECT_EQ(entry_mode(shared / "tekamo"), 0700u);
}

// Someone else got to the preferred folder first: every launch takes the same fallback.
TEST(SingleInstance, TakenRuntimeFolderIsAvoided) {
    struct Case {
        const char* how;
        void (*take)(const std::filesystem::path&, const std::filesystem::path& elsewhere);
        const char* reason;
        bool needs_root = false;  // only root can hand a folder to another user
    };
    const Case cases[] = {
        {"link",
         [](const auto& path, const auto& elsewhere) {
             std::filesystem::create_directory_symlink(elsewhere, path);
         },
         "is a link"},
        {"file",
         [](const auto& path, const auto&) {
             ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
         },
         "is not a folder"},
        {"another user's folder",
         [](const auto& path, const auto&) {
             ::mkdir(path.c_str(), 0700);
             EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         },
         "belongs to user 65534", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        if (c.needs_root && ::getuid() != 0) {
            continue;
        }
        TempDir temp;
        ASSERT_EQ(::mkdir((temp / "elsewhere").c_str(), 0755), 0);
        const RuntimeFolderChoice choice{temp / "tekamo-1000", temp / "cache" / "tekamo-run"};
        c.take(choice.preferred, temp / "elsewhere");

        const auto first = prepare_runtime_folder(choice);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(first->path, choice.fallback);
        EXPECT_EQ(entry_mode(choice.fallback), 0700u);
        EXPECT_NE(first->notice.find(choice.preferred.string() + " " + c.reason), std::string::npos)
            << first->notice;
        // This call finds the fallback already made and must settle on it again. Launches that
        // ended up in different folders would each take a lock of their own, and both would run.
        const auto second = prepare_runtime_folder(choice);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->path, first->path);
        EXPECT_EQ(entry_mode(temp / "elsewhere"), 0755u);  // a link's target is left alone

        const auto stuck = prepare_runtime_folder({choice.preferred, {}});
        ASSERT_FALSE(stuck);
        EXPECT_TRUE(stuck.error().starts_with(choice.preferred.string() + " " + c.reason))
            << stuck.error();
    }
}

TEST(SingleInstance, PrivateFolderIsCreatedAndChecked) {
    TempDir temp;
    const auto fresh = temp / "run";
    ASSERT_TRUE(ensure_private_folder(fresh));
    EXPECT_EQ(entry_mode(fresh), 0700u);

    // An existing folder of the user's own is tightened from 0755 to 0700, not refused. The chmod
    // after mkdir makes the starting mode independent of the umask.
    const auto open = temp / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    ASSERT_TRUE(ensure_private_folder(open));
    EXPECT_EQ(entry_mode(open), 0700u);

    // The target is a proper private folder, so the refusal is due to the link alone.
    const auto link = temp / "link";
    std::filesystem::create_directory_symlink(fresh, link);
    EXPECT_FALSE(ensure_private_folder(link));

    const auto file = temp / "file";
    ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    EXPECT_FALSE(ensure_private_folder(file));
}

TEST(SingleInstance, SecondClaimLosesAndWakesTheFirst) {
    TempDir temp;
    auto first = claim_single_instance(temp.path(), kInstanceName);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->has_value());

    // A claim has two layers: the outer expected holds an error when claiming fails, and the inner
    // optional is empty when someone else has the lock, so losing is an ordinary result. Both
    // claims are made in one process, so the lock must belong to its holder and not to the process
    // as a whole.
    auto second = claim_single_instance(temp.path(), kInstanceName);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->has_value());

    // Nothing is waiting yet.
    EXPECT_FALSE(accept_same_user_peer((*first)->listen_fd()));

    // One thread can play both sides because the connection and its byte wait in the kernel:
    // notify returns before anything has accepted.
    ASSERT_TRUE(notify_first_instance(temp.path(), kInstanceName));
    const auto peer = accept_same_user_peer((*first)->listen_fd());
    ASSERT_TRUE(peer);
    EXPECT_TRUE(read_wake_byte(*peer));
    EXPECT_FALSE(read_wake_byte(*peer));  // exactly one byte, then the end
    ::close(*peer);
}

TEST(SingleInstance, LockIsFreedWithItsHolder) {
    TempDir temp;
    {
        auto first = claim_single_instance(temp.path(), kInstanceName);
        ASSERT_TRUE(first && first->has_value());
    }
    EXPECT_FALSE(std::filesystem::exists(temp / "com.tekamo.desktop.sock"));
    auto again = claim_single_instance(temp.path(), kInstanceName);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->has_value());
}

TEST(SingleInstance, StaleSocketIsReplaced) {
    TempDir temp;
    // A socket file left by an instance that is gone.
    {
        auto first = claim_single_instance(temp.path(), kInstanceName);
        ASSERT_TRUE(first && first->has_value());
    }
    // A plain file takes the place of the leftover, because the lock's destructor has already
    // removed the real socket. The next claim has to clear the path first, since bind fails on a
    // name that exists.
    ASSERT_EQ(::close(::open((temp / "com.tekamo.desktop.sock").c_str(), O_CREAT | O_WRONLY, 0600)),
              0);
    auto claim = claim_single_instance(temp.path(), kInstanceName);
    ASSERT_TRUE(claim) << claim.error();
    ASSERT_TRUE(claim->has_value());
    EXPECT_TRUE(notify_first_instance(temp.path(), kInstanceName));
}

TEST(SingleInstance, NoRunningInstanceToWake) {
    TempDir temp;
    EXPECT_FALSE(notify_first_instance(temp.path(), kInstanceName, std::chrono::milliseconds(0)));
}

// --- The first instance's watch -------------------------------------------------------------

std::filesystem::path socket_in(const std::filesystem::path& folder) {
    return folder / (std::string(kInstanceName) + ".sock");
}

// A client connection that never sends; -1 when the listener's queue is full.
int connect_idle(const std::filesystem::path& socket) {
    // Non-blocking, so that a full queue makes connect fail at once instead of waiting for room.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// For a one-byte read on a stream, 0 means the other side has closed. A connection that is open
// but quiet gives -1, because MSG_DONTWAIT does not wait for data.
bool closed_by_peer(int fd) {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// A first instance whose watch runs on a private main context.
class WatchedInstance {
  public:
    explicit WatchedInstance(const SecondLaunchLimits& limits = {})
        : context_(g_main_context_new()),
          claim_(claim_single_instance(temp_.path(), kInstanceName)) {
        // Aborts the whole test program, as gtest's ASSERT macros cannot be used in a constructor.
        if (!claim_ || !claim_->has_value()) {
            std::abort();
        }
        watch_.emplace(watch_second_launches(
            **claim_, [this] { ++wakes; }, context_, limits));
    }
    // The watch is dropped by hand while its context and the claimed lock still exist; left to
    // member destruction, it would go only after the context's unref.
    ~WatchedInstance() {
        watch_.reset();
        g_main_context_unref(context_);
    }
    // The wake callback holds this object's address, so the object must stay where it was built.
    WatchedInstance(const WatchedInstance&) = delete;
    WatchedInstance& operator=(const WatchedInstance&) = delete;

    const std::filesystem::path& folder() const { return temp_.path(); }
    GMainContext* context() const { return context_; }
    const SecondLaunchWatch& watch() const { return *watch_; }

    // Runs the loop until `done` holds; false when ten seconds pass first.
    template <typename Done>
    bool run_until(Done done) {
        // Iterations block until something happens on the context, so this timer is what wakes the
        // loop when nothing else does. The condition is checked only between iterations: a change
        // made on another thread is noticed after the next event, not at once.
        bool expired = false;
        GSource* guard = g_timeout_source_new_seconds(10);
        g_source_set_callback(
            guard,
            [](gpointer flag) {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &expired, nullptr);
        g_source_attach(guard, context_);
        while (!done() && !expired) {
            g_main_context_iteration(context_, TRUE);
        }
        // Needed when the condition came true first, since the timer still points at a local
        // variable. After the timer has fired the destroy does nothing, and the reference held
        // here keeps the source valid until the unref.
        g_source_destroy(guard);
        g_source_unref(guard);
        return !expired;
    }

    int wakes = 0;

  private:
    // The order of these members matters. The claim is made in the folder of temp_, so temp_
    // stands above it; on destruction the claim goes first, while its folder still exists.
    TempDir temp_;
    GMainContext* context_;
    std::expected<std::optional<InstanceLock>, std::string> claim_;
    std::optional<SecondLaunchWatch> watch_;
};

TEST(SecondLaunchWatch, EachWakeByteCallsBack) {
    WatchedInstance first;
    ASSERT_TRUE(notify_first_instance(first.folder(), kInstanceName));
    ASSERT_TRUE(notify_first_instance(first.folder(), kInstanceName));
    EXPECT_TRUE(first.run_until([&] { return first.wakes == 2; }));
    EXPECT_TRUE(first.run_until([&] { return first.watch().open_peers() == 0; }));
}

TEST(SecondLaunchWatch, SilentPeersAreCappedAndDroppedWithoutLosingAWake) {
    // Small limits bring out both rules quickly: five silent peers compete for three places, and
    // 50 ms is the patience a peer is given.
    WatchedInstance first({.max_open_peers = 3, .peer_patience = 50ms});
    std::vector<int> silent;
    for (int i = 0; i < 5; ++i) {
        silent.push_back(connect_idle(socket_in(first.folder())));
        ASSERT_GE(silent.back(), 0);
    }
    // Queued behind the silent ones, and served before them.
    ASSERT_TRUE(notify_first_instance(first.folder(), kInstanceName));

    std::size_t most_open = 0;
    const bool settled = first.run_until([&] {
        // The condition runs between iterations, so the count is sampled throughout and the
        // highest value seen is held against the cap.
        most_open = std::max(most_open, first.watch().open_peers());
        return first.wakes == 1 && std::ranges::all_of(silent, closed_by_peer);
    });
    EXPECT_TRUE(settled) << "silent peers are kept or the wake was lost";
    EXPECT_LE(most_open, 3u);
    for (const int fd : silent) {
        ::close(fd);
    }
}

// A client connection that never sends, made the way a stalled program makes it: the connect
// waits in the kernel for room in the listener's queue and takes that room as soon as it frees.
// -1 once the listener is gone.
int connect_waiting(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Hundreds of silent connections keep arriving; a second launch among them, with its usual
// patience, is still served.
TEST(SecondLaunchWatch, ASecondLaunchIsServedAmongManySilentConnections) {
    constexpr int kSilent = 500;
    std::optional<WatchedInstance> first(std::in_place);
    const std::filesystem::path folder = first->folder();
    std::vector<int> silent;
    // Only this thread touches the list until the join, after which the test reads it, so no lock
    // is needed.
    std::thread crowd([&silent, socket = socket_in(folder)] {
        for (int i = 0; i < kSilent; ++i) {
            const int fd = connect_waiting(socket);
            if (fd < 0) {
                return;
            }
            silent.push_back(fd);
        }
    });
    // Every place for a silent peer is taken before the launch comes.
    ASSERT_TRUE(first->run_until(
        [&] { return first->watch().open_peers() == SecondLaunchLimits{}.max_open_peers; }));
    std::future<std::expected<void, std::string>> launch = std::async(
        std::launch::async, [&folder] { return notify_first_instance(folder, kInstanceName); });
    // The launch runs on another thread while this one pumps the loop; a plain wait on the future
    // would leave nobody to accept the connection.
    ASSERT_TRUE(first->run_until([&] { return launch.wait_for(0s) == std::future_status::ready; }));
    const auto sent = launch.get();
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
    EXPECT_TRUE(first->run_until([&] { return first->wakes == 1; }));

    first.reset();  // a connect still waiting for room ends with the listener
    crowd.join();
    for (const int fd : silent) {
        ::close(fd);
    }
}

// Lowers the descriptor limit and takes every free descriptor below it, until destroyed.
class DescriptorShortage {
  public:
    DescriptorShortage() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        // Lowering the limit to at most 256 keeps the number of duplicates small on systems that
        // allow far more.
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        // dup fails once no descriptor below the limit is free, and that ends the loop.
        for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
            taken_.push_back(fd);
        }
    }
    ~DescriptorShortage() {
        for (const int fd : taken_) {
            ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  private:
    rlimit saved_{};
    std::vector<int> taken_;
};

TEST(SecondLaunchWatch, ListenerRestsWhileDescriptorsRunOut) {
    WatchedInstance first;
    // The launch connects before the shortage begins, as it needs a descriptor itself; its
    // connection then waits in the listener's queue.
    ASSERT_TRUE(notify_first_instance(first.folder(), kInstanceName));
    {
        const DescriptorShortage shortage;
        int dispatched = 0;
        for (int i = 0; i < 100; ++i) {
            // Each call returns at once and adds 1 if it dispatched something. A listener still
            // being polled would be ready in all 100 rounds, so a count above 3 shows that it is
            // spinning.
            dispatched += g_main_context_iteration(first.context(), FALSE);
        }
        EXPECT_LE(dispatched, 3) << "the listener spins on a connection it cannot accept";
        EXPECT_EQ(first.wakes, 0);
    }
    // The waiting launch is served once descriptors are free again.
    EXPECT_TRUE(first.run_until([&] { return first.wakes == 1; }));
}

// --- The second launch ----------------------------------------------------------------------

TEST(SingleInstance, SecondLaunchGivesUpWhenTheQueueIsFull) {
    TempDir temp;
    auto first = claim_single_instance(temp.path(), kInstanceName);
    ASSERT_TRUE(first && first->has_value());
    // A first instance that accepts nothing (stopped, say) until its queue is full.
    std::vector<int> queued;
    for (int fd = connect_idle(socket_in(temp.path())); fd >= 0;
         fd = connect_idle(socket_in(temp.path()))) {
        queued.push_back(fd);
        ASSERT_LT(queued.size(), 1000u);
    }

    // The launch gets a detached thread, so that a hang becomes a failure after 10 seconds;
    // joining the thread, or dropping a future from std::async, would hang along with it. The
    // promise is shared so that a thread that outlives the test still has something valid to write
    // to.
    auto outcome = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto ended = outcome->get_future();
    std::thread([outcome, folder = temp.path()] {
        outcome->set_value(notify_first_instance(folder, kInstanceName, 200ms));
    }).detach();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the second launch hangs";
    const auto sent = ended.get();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "the running instance does not answer at " +
                                socket_in(temp.path()).string() + ": it takes no more connections");
    for (const int fd : queued) {
        ::close(fd);
    }
}

}  // namespace
}  // namespace tekamo
