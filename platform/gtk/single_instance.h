#pragma once
// One running instance per user: a lock file held with flock and a unix socket beside it, both
// in our own private folder. A second launch connects, sends one byte and ends.
#include <glib.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime_folder.h"

namespace tekamo {

// The first instance's hold on the lock and its listening socket (non-blocking).
class InstanceLock {
  public:
    InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket_path);
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    InstanceLock& operator=(InstanceLock&&) = delete;
    // Removes the socket, then lets go of the lock.
    ~InstanceLock();

    int listen_fd() const { return listen_fd_; }

  private:
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    std::filesystem::path socket_path_;
};

// The lock when this process is the first instance; nothing when another one holds it. The
// lock file and the socket are named `name` with ".lock" and ".sock".
std::expected<std::optional<InstanceLock>, std::string> claim_single_instance(
    const std::filesystem::path& folder, std::string_view name);

// The second launch's whole job: connect to the first instance and send one byte. Retries
// while the first instance may still be setting its socket up or its queue is full, and never
// waits past `patience`.
std::expected<void, std::string> notify_first_instance(
    const std::filesystem::path& folder, std::string_view name,
    std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

// Accepts one waiting connection; nothing when none waits or the peer is another user.
std::optional<int> accept_same_user_peer(int listen_fd);

// Reads at most one byte from a peer; true when a byte came.
bool read_wake_byte(int fd);

// How the first instance guards itself against peers that connect and then stall. A peer that
// speaks is served at once, whatever number of silent ones there are.
struct SecondLaunchLimits {
    // Silent peers kept open; a new one pushes out the oldest.
    std::size_t max_open_peers = 32;
    // A peer that sends nothing within this time is dropped. A second launch sends its byte
    // right after connecting.
    std::chrono::milliseconds peer_patience{250};
    // When descriptors run out, the listener rests this long before accepting again.
    std::chrono::milliseconds rest_when_out_of_descriptors{500};
};

// The first instance's side of second launches, alive as long as this object: the listening
// socket and each accepted peer are watched from the main loop, and every wake byte calls
// `on_wake` there.
class SecondLaunchWatch {
  public:
    struct State;
    explicit SecondLaunchWatch(std::unique_ptr<State> state);
    SecondLaunchWatch(SecondLaunchWatch&& other) noexcept;
    SecondLaunchWatch(const SecondLaunchWatch&) = delete;
    SecondLaunchWatch& operator=(const SecondLaunchWatch&) = delete;
    SecondLaunchWatch& operator=(SecondLaunchWatch&&) = delete;
    // Removes the sources and closes the peers still open.
    ~SecondLaunchWatch();

    std::size_t open_peers() const;

  private:
    std::unique_ptr<State> state_;
};

// Watches `lock`'s socket from `context` (nullptr: the default main context). The lock must
// outlive the returned watch.
[[nodiscard]] SecondLaunchWatch watch_second_launches(const InstanceLock& lock,
                                                      std::function<void()> on_wake,
                                                      GMainContext* context = nullptr,
                                                      const SecondLaunchLimits& limits = {});

}  // namespace tekamo
