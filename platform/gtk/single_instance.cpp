#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include "config/app_config.h"

namespace tekamo {

namespace {

std::string system_error(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::filesystem::path lock_path(const std::filesystem::path& folder) {
    return folder / (std::string(app_identity().identifier) + ".lock");
}

std::filesystem::path socket_path(const std::filesystem::path& folder) {
    return folder / (std::string(app_identity().identifier) + ".sock");
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) {
        return std::unexpected("socket path too long: " + text);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

std::expected<int, std::string> listen_on(const std::filesystem::path& path) {
    auto address = socket_address(path);
    if (!address) {
        return std::unexpected(address.error());
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        return std::unexpected(system_error("socket"));
    }
    // We hold the lock, so a socket file left here belongs to an instance that is gone.
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
        return std::unexpected(system_error("bind " + path.string()));
    }
    if (::listen(fd.get(), 8) != 0) {
        return std::unexpected(system_error("listen"));
    }
    return fd.release();
}

bool send_wake_byte(const std::filesystem::path& path) {
    auto address = socket_address(path);
    if (!address) {
        return false;
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
        return false;
    }
    const char byte = 1;
    ssize_t sent = -1;
    do {
        sent = ::send(fd.get(), &byte, 1, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == 1;
}

}  // namespace

std::filesystem::path runtime_folder_for(const char* xdg_runtime_dir, uid_t uid,
                                         const std::filesystem::path& temp_root) {
    if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] == '/') {
        return xdg_runtime_dir;
    }
    return temp_root / ("tekamo-" + std::to_string(uid));
}

std::filesystem::path runtime_folder() {
    return runtime_folder_for(std::getenv("XDG_RUNTIME_DIR"), ::getuid());
}

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(system_error("cannot create " + folder.string()));
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return std::unexpected(system_error("cannot inspect " + folder.string()));
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(folder.string() + " is not a folder");
    }
    if (info.st_uid != ::getuid()) {
        return std::unexpected(folder.string() + " belongs to another user");
    }
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return std::unexpected(system_error("cannot restrict " + folder.string()));
    }
    return {};
}

InstanceLock::InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)),
      listen_fd_(std::exchange(other.listen_fd_, -1)),
      socket_path_(std::move(other.socket_path_)) {}

InstanceLock::~InstanceLock() {
    if (listen_fd_ >= 0) {
        ::unlink(socket_path_.c_str());
        ::close(listen_fd_);
    }
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
    }
}

std::expected<std::optional<InstanceLock>, std::string> claim_single_instance(
    const std::filesystem::path& folder) {
    const std::filesystem::path path = lock_path(folder);
    Fd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) {
        return std::unexpected(system_error("cannot open " + path.string()));
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return std::optional<InstanceLock>();
        }
        return std::unexpected(system_error("cannot lock " + path.string()));
    }
    auto listen_fd = listen_on(socket_path(folder));
    if (!listen_fd) {
        return std::unexpected(listen_fd.error());
    }
    return std::optional<InstanceLock>(std::in_place, lock.release(), *listen_fd,
                                       socket_path(folder));
}

std::expected<void, std::string> notify_first_instance(const std::filesystem::path& folder,
                                                       std::chrono::milliseconds patience) {
    const std::filesystem::path path = socket_path(folder);
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (!send_wake_byte(path)) {
        if (std::chrono::steady_clock::now() >= give_up) {
            return std::unexpected("the running instance does not answer at " + path.string());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

std::optional<int> accept_same_user_peer(int listen_fd) {
    Fd peer(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (peer.get() < 0) {
        return std::nullopt;
    }
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials) || credentials.uid != ::getuid()) {
        return std::nullopt;
    }
    return peer.release();
}

bool read_wake_byte(int fd) {
    char byte = 0;
    ssize_t got = -1;
    do {
        got = ::read(fd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1;
}

// --- Watching for second launches ------------------------------------------------------------

struct SecondLaunchWatch::State {
    GMainContext* context = nullptr;
    int listen_fd = -1;
    std::function<void()> on_wake;
    GSource* listener = nullptr;
    std::map<int, GSource*> peers;
};

namespace {

using WatchState = SecondLaunchWatch::State;

GSource* attach_fd_source(WatchState& state, int fd, GIOCondition condition,
                          GUnixFDSourceFunc callback, gpointer data) {
    GSource* source = g_unix_fd_source_new(fd, condition);
    g_source_set_callback(source, G_SOURCE_FUNC(callback), data, nullptr);
    g_source_attach(source, state.context);
    return source;
}

void drop_source(GSource* source) {
    g_source_destroy(source);
    g_source_unref(source);
}

void close_peer(WatchState& state, int fd) {
    const auto found = state.peers.find(fd);
    if (found != state.peers.end()) {
        drop_source(found->second);
        state.peers.erase(found);
    }
    ::close(fd);
}

gboolean on_peer_ready(gint fd, GIOCondition, gpointer data) {
    auto& state = *static_cast<WatchState*>(data);
    const bool woken = read_wake_byte(fd);
    close_peer(state, fd);
    if (woken) {
        state.on_wake();
    }
    return G_SOURCE_REMOVE;
}

gboolean on_listener_ready(gint fd, GIOCondition, gpointer data) {
    auto& state = *static_cast<WatchState*>(data);
    while (const auto peer = accept_same_user_peer(fd)) {
        state.peers[*peer] =
            attach_fd_source(state, *peer, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                             on_peer_ready, &state);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

SecondLaunchWatch::SecondLaunchWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

SecondLaunchWatch::SecondLaunchWatch(SecondLaunchWatch&& other) noexcept = default;

SecondLaunchWatch::~SecondLaunchWatch() {
    if (!state_) {
        return;
    }
    while (!state_->peers.empty()) {
        close_peer(*state_, state_->peers.begin()->first);
    }
    drop_source(state_->listener);
}

std::size_t SecondLaunchWatch::open_peers() const {
    return state_ ? state_->peers.size() : 0;
}

SecondLaunchWatch watch_second_launches(const InstanceLock& lock, std::function<void()> on_wake,
                                        GMainContext* context, const SecondLaunchLimits&) {
    auto state = std::make_unique<WatchState>();
    state->context = context;
    state->listen_fd = lock.listen_fd();
    state->on_wake = std::move(on_wake);
    state->listener =
        attach_fd_source(*state, state->listen_fd, G_IO_IN, on_listener_ready, state.get());
    return SecondLaunchWatch(std::move(state));
}

}  // namespace tekamo
