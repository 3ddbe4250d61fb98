/*
 * Lets one process per folder and name hold a flock lock and a listening unix socket, while later
 * launches wake it with one byte. claim_single_instance takes the lock first and binds the socket
 * only under it; notify_first_instance is the connecting side. In the first process the listener
 * accepts connections in batches, and take_peer serves a peer whose byte is already there. Silent
 * peers are kept as Peer records until a byte, a hang-up, their deadline or the cap closes them.
 * The callbacks share one State without a mutex, so they belong on the thread that runs its
 * GMainContext.
 */
#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include "common/unique_fd.h"

namespace tekamo {

namespace {

// Reads errno, so it has to be called before another system call can overwrite the value.
std::string system_error(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::filesystem::path lock_path(const std::filesystem::path& folder, std::string_view name) {
    return folder / (std::string(name) + ".lock");
}

std::filesystem::path socket_path(const std::filesystem::path& folder, std::string_view name) {
    return folder / (std::string(name) + ".sock");
}

// The array must hold the path and its ending zero byte, so a text as long as the array is refused
// too: with the 108 bytes Linux gives sun_path, 107 characters fit and 108 do not. Refusing is
// needed because a cut path would name another socket.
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

// Call this only with the lock held: it deletes whatever socket file is at the path, which would
// cut a live instance off from later launches. On success the caller owns the returned descriptor.
std::expected<int, std::string> listen_on(const std::filesystem::path& path) {
    auto address = socket_address(path);
    if (!address) {
        return std::unexpected(address.error());
    }
    // Non-blocking, so that accepting from an empty queue ends with EAGAIN instead of stalling the
    // main loop. Close-on-exec keeps the socket out of programs started from this process.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        return std::unexpected(system_error("socket"));
    }
    // We hold the lock, so a socket file left here belongs to an instance that is gone.
    ::unlink(path.c_str());
    // bind creates the socket file and fails with EADDRINUSE when the path exists, hence the
    // unlink just before.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
        return std::unexpected(system_error("bind " + path.string()));
    }
    // Room for a burst of launches while the loop is busy elsewhere.
    if (::listen(fd.get(), 64) != 0) {
        return std::unexpected(system_error("listen"));
    }
    return fd.release();
}

// The failures are kept apart because the accept loop reacts differently to each: it goes on after
// a stranger or try_again, stops at none_waiting, and pauses the listener at out_of_resources.
enum class AcceptOutcome { peer, stranger, none_waiting, try_again, out_of_resources };

struct Accepted {
    AcceptOutcome outcome;
    int fd = -1;
};

// The descriptor in the result is set only with the outcome peer, and then belongs to the caller.
Accepted accept_one(int listen_fd) {
    UniqueFd peer(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (peer.get() < 0) {
        switch (errno) {
            // The queue is empty, which is how a batch of accepts normally ends.
            case EAGAIN:
                return {AcceptOutcome::none_waiting};
            // These concern one interrupted call or one failed connection, so the next accept may
            // well succeed.
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
            case EPERM:
                return {AcceptOutcome::try_again};
            default:
                // Out of descriptors or memory, mostly; anything that would fail again at once.
                return {AcceptOutcome::out_of_resources};
        }
    }
    // The kernel fills in the user id of the process that connected, so the peer cannot simply
    // claim one. A failed query or a reply of unexpected size counts as a stranger.
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials) || credentials.uid != ::getuid()) {
        return {AcceptOutcome::stranger};
    }
    return {AcceptOutcome::peer, peer.release()};
}

using Clock = std::chrono::steady_clock;

// Waits until `fd` can take data; false when the deadline passes first.
bool wait_writable(int fd, Clock::time_point deadline) {
    for (;;) {
        // Worked out anew after each interrupted poll, so signals cannot stretch the wait.
        // Rounding up turns 0.4 ms left into 1 ms; rounding down would give 0 and a busy loop of
        // polls. The clamp below matters because poll takes a negative timeout as no limit.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{fd, POLLOUT, 0};
        const int count = ::poll(&ready, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
        if (count > 0) {
            return true;
        }
        if (count == 0 || errno != EINTR) {
            return false;
        }
    }
}

// One attempt at handing over the wake byte without ever blocking past the deadline: 0 when
// it went out, else why not. A full queue (EAGAIN) is worth another attempt.
int try_wake(const sockaddr_un& address, Clock::time_point deadline) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        return errno;
    }
    // On a full queue a non-blocking unix connect gives EAGAIN, which goes straight back to the
    // caller to retry with a new socket.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS) {
            return errno;
        }
        int error = 0;
        socklen_t length = sizeof(error);
        if (!wait_writable(fd.get(), deadline)) {
            return ETIMEDOUT;
        }
        // Being writable only says the connect has ended; SO_ERROR tells whether it succeeded.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return errno;
        }
        if (error != 0) {
            return error;
        }
    }
    const char byte = 1;
    for (;;) {
        // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error; otherwise SIGPIPE would
        // by default end this process.
        if (::send(fd.get(), &byte, 1, MSG_NOSIGNAL) == 1) {
            return 0;
        }
        if (errno == EAGAIN) {
            if (!wait_writable(fd.get(), deadline)) {
                return ETIMEDOUT;
            }
        } else if (errno != EINTR) {
            return errno;
        }
    }
}

}  // namespace

// Takes over both descriptors; the destructor closes them and deletes the file at socket_path.
InstanceLock::InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

// The -1 left in the source makes its destructor do nothing. Otherwise destroying the moved-from
// object would delete the live socket file and release the lock.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)),
      listen_fd_(std::exchange(other.listen_fd_, -1)),
      socket_path_(std::move(other.socket_path_)) {}

// The socket goes while the lock is still held. In the other order a new instance could take the
// lock and bind its own socket, and the unlink here would then delete that one. The lock file
// itself stays on disk.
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
    const std::filesystem::path& folder, std::string_view name) {
    const std::filesystem::path path = lock_path(folder, name);
    // Close-on-exec matters for the lock: a program started from here that inherited the
    // descriptor would keep the flock held after this process ends. O_NOFOLLOW makes the open fail
    // when the last part of the path is a symbolic link.
    UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) {
        return std::unexpected(system_error("cannot open " + path.string()));
    }
    // LOCK_NB gives an answer at once. A lock held elsewhere is an expected result, an empty
    // optional, while other failures are errors. The kernel drops a flock when its holder dies, so
    // a leftover lock file does not block the next start.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return std::optional<InstanceLock>();
        }
        return std::unexpected(system_error("cannot lock " + path.string()));
    }
    auto listen_fd = listen_on(socket_path(folder, name));
    if (!listen_fd) {
        return std::unexpected(listen_fd.error());
    }
    return std::optional<InstanceLock>(std::in_place, lock.release(), *listen_fd,
                                       socket_path(folder, name));
}

std::expected<void, std::string> notify_first_instance(const std::filesystem::path& folder,
                                                       std::string_view name,
                                                       std::chrono::milliseconds patience) {
    const std::filesystem::path path = socket_path(folder, name);
    const auto address = socket_address(path);
    if (!address) {
        return std::unexpected(address.error());
    }
    // One deadline covers all the attempts and the pauses between them. At least one attempt is
    // made even with zero patience.
    const auto give_up = Clock::now() + patience;
    // Any error is retried, since a missing socket file or a refused connection may just mean the
    // first instance is between taking the lock and listening. With 3000 ms and immediate failures
    // that makes about 30 attempts, 100 ms apart.
    for (int error = try_wake(*address, give_up); error != 0; error = try_wake(*address, give_up)) {
        const auto now = Clock::now();
        if (now >= give_up) {
            const std::string why =
                error == EAGAIN ? "it takes no more connections" : std::strerror(error);
            return std::unexpected("the running instance does not answer at " + path.string() +
                                   ": " + why);
        }
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(100), give_up - now));
    }
    return {};
}

// Every outcome but a same-user peer becomes nullopt, so the caller cannot tell an empty queue
// from a lack of descriptors. The returned descriptor is non-blocking and the caller must close
// it.
std::optional<int> accept_same_user_peer(int listen_fd) {
    const Accepted accepted = accept_one(listen_fd);
    if (accepted.outcome != AcceptOutcome::peer) {
        return std::nullopt;
    }
    return accepted.fd;
}

// On a non-blocking descriptor with no data yet this returns false at once, the same as for a peer
// that has closed.
bool read_wake_byte(int fd) {
    char byte = 0;
    ssize_t got = -1;
    do {
        got = ::read(fd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1;
}

// --- Watching for second launches ------------------------------------------------------------

// Every waiting connection is taken at once and a peer that has spoken is served on the spot,
// so a second launch never queues behind silent peers; those are kept only up to a cap (the
// oldest make room for the newest) and for a short while.
struct SecondLaunchWatch::State {
    // The address of a Peer is the callback data of both its sources, so it is held by unique_ptr
    // and must not move while they are attached. arrival is its own key in the map, which lets
    // close_peer erase it.
    struct Peer {
        State* state = nullptr;
        std::uint64_t arrival = 0;
        int fd = -1;
        GSource* readable = nullptr;
        GSource* deadline = nullptr;
    };

    GMainContext* context = nullptr;
    int listen_fd = -1;
    std::function<void()> on_wake;
    SecondLaunchLimits limits;
    // Null while the listener rests; connections wait in the queue meanwhile.
    GSource* listener = nullptr;
    // Set while the listener is paused; listener and rest are not both set outside a callback.
    GSource* rest = nullptr;
    // Silent peers by order of arrival, oldest first.
    std::map<std::uint64_t, std::unique_ptr<Peer>> peers;
    // The next key. It only grows, so the first entry of the map is the oldest peer.
    std::uint64_t arrivals = 0;
};

namespace {

using WatchState = SecondLaunchWatch::State;
using Peer = WatchState::Peer;

// Connections taken per wake of the listener, so a flood cannot hold up the rest of the loop.
constexpr int kAcceptsPerTurn = 64;

// The context takes a reference of its own; the one from creating the source stays with the
// caller, who gives it back through drop_source.
GSource* attach(GSource* source, GMainContext* context, GSourceFunc callback, gpointer data) {
    g_source_set_callback(source, callback, data, nullptr);
    g_source_attach(source, context);
    return source;
}

GSource* timeout_source(std::chrono::milliseconds delay) {
    return g_timeout_source_new(static_cast<guint>(delay.count()));
}

// Usable from inside the source's own callback, because GLib holds a reference while dispatching.
// Clearing the pointer makes a second call do nothing.
void drop_source(GSource*& source) {
    if (source != nullptr) {
        g_source_destroy(source);
        g_source_unref(std::exchange(source, nullptr));
    }
}

gboolean on_listener_ready(gint fd, GIOCondition, gpointer data);

void listen_unless_resting(WatchState& state) {
    if (state.listener == nullptr && state.rest == nullptr) {
        state.listener = attach(g_unix_fd_source_new(state.listen_fd, G_IO_IN), state.context,
                                G_SOURCE_FUNC(on_listener_ready), &state);
    }
}

enum class PeerSaid { wake, nothing_yet, gone };

// A return of 0 means the peer closed without a byte and counts as gone, as do errors other than
// EAGAIN.
PeerSaid read_without_waiting(int fd) {
    char byte = 0;
    ssize_t got = -1;
    do {
        got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got == 1) {
        return PeerSaid::wake;
    }
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? PeerSaid::nothing_yet
                                                                : PeerSaid::gone;
}

// Closes a peer; a byte that came meanwhile still wakes, so no second launch is lost to a drop.
void close_peer(Peer& peer) {
    // The state and the descriptor are copied out first because the erase below destroys the Peer.
    // The sources are dropped before the descriptor is closed, so none still polls a number the
    // system may hand out again. on_wake runs last, when the map is consistent.
    WatchState& state = *peer.state;
    const int fd = peer.fd;
    const bool woken = read_without_waiting(fd) == PeerSaid::wake;
    drop_source(peer.readable);
    drop_source(peer.deadline);
    ::close(fd);
    state.peers.erase(peer.arrival);
    if (woken) {
        state.on_wake();
    }
}

gboolean on_peer_ready(gint, GIOCondition, gpointer data) {
    close_peer(*static_cast<Peer*>(data));
    return G_SOURCE_REMOVE;
}

gboolean on_peer_too_slow(gpointer data) {
    close_peer(*static_cast<Peer*>(data));
    return G_SOURCE_REMOVE;
}

void watch_silent_peer(WatchState& state, int fd) {
    // With a cap of 32, the 33rd silent peer closes the oldest and the map stays at 32. The cap
    // must be at least 1: with 0 this would take the first entry of an empty map.
    // watch_second_launches sees to that.
    if (state.peers.size() >= state.limits.max_open_peers) {
        close_peer(*state.peers.begin()->second);
    }
    auto peer = std::make_unique<Peer>();
    peer->state = &state;
    peer->arrival = state.arrivals++;
    peer->fd = fd;
    // Hang-up and error are watched as well, so a peer that leaves without a word is closed at
    // once and not at its deadline.
    peer->readable =
        attach(g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)),
               state.context, G_SOURCE_FUNC(on_peer_ready), peer.get());
    peer->deadline = attach(timeout_source(state.limits.peer_patience), state.context,
                            on_peer_too_slow, peer.get());
    state.peers[peer->arrival] = std::move(peer);
}

// A second launch has sent its byte by the time it is accepted, mostly: it is served then.
void take_peer(WatchState& state, int fd) {
    switch (read_without_waiting(fd)) {
        case PeerSaid::wake:
            ::close(fd);
            // The accept loop goes on using the state after this returns, so on_wake must not
            // destroy the watch.
            state.on_wake();
            return;
        case PeerSaid::gone:
            ::close(fd);
            return;
        case PeerSaid::nothing_yet:
            watch_silent_peer(state, fd);
            return;
    }
}

gboolean on_rest_over(gpointer data) {
    auto& state = *static_cast<WatchState*>(data);
    // rest has to be cleared first, or listen_unless_resting would still see a rest and never
    // attach the listener again.
    drop_source(state.rest);
    listen_unless_resting(state);
    return G_SOURCE_REMOVE;
}

gboolean on_listener_ready(gint fd, GIOCondition, gpointer data) {
    auto& state = *static_cast<WatchState*>(data);
    // Strangers and failed tries use up turns too. If connections remain after 64 turns the socket
    // stays readable, and the next round of the loop carries on.
    for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
        const Accepted accepted = accept_one(fd);
        if (accepted.outcome == AcceptOutcome::peer) {
            take_peer(state, accepted.fd);
        } else if (accepted.outcome == AcceptOutcome::none_waiting) {
            break;
        } else if (accepted.outcome == AcceptOutcome::out_of_resources) {
            // The connection stays readable: without a rest the loop would spin on it.
            drop_source(state.listener);
            state.rest = attach(timeout_source(state.limits.rest_when_out_of_descriptors),
                                state.context, on_rest_over, &state);
            return G_SOURCE_REMOVE;
        }
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

SecondLaunchWatch::SecondLaunchWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The sources point to the State on the heap, not to this object, so a move leaves their callback
// data valid.
SecondLaunchWatch::SecondLaunchWatch(SecondLaunchWatch&& other) noexcept = default;

// A moved-from watch has nothing to release. Peers are closed here without a last read, so on_wake
// is not called during destruction. The listening descriptor stays open, as it belongs to the
// InstanceLock.
SecondLaunchWatch::~SecondLaunchWatch() {
    if (!state_) {
        return;
    }
    drop_source(state_->listener);
    drop_source(state_->rest);
    for (auto& [arrival, peer] : state_->peers) {
        drop_source(peer->readable);
        drop_source(peer->deadline);
        ::close(peer->fd);
    }
}

std::size_t SecondLaunchWatch::open_peers() const {
    return state_ ? state_->peers.size() : 0;
}

SecondLaunchWatch watch_second_launches(const InstanceLock& lock, std::function<void()> on_wake,
                                        GMainContext* context, const SecondLaunchLimits& limits) {
    auto state = std::make_unique<WatchState>();
    state->context = context;
    state->listen_fd = lock.listen_fd();
    state->on_wake = std::move(on_wake);
    state->limits = limits;
    state->limits.max_open_peers = std::max<std::size_t>(state->limits.max_open_peers, 1);
    listen_unless_resting(*state);
    return SecondLaunchWatch(std::move(state));
}

}  // namespace tekamo
