// Traffic monitor: the copies that endpoints send (see monitor.h) and the
// monitor's own side, which attaches to a slot of the runtime directory's
// table and takes the copies from the connections of the endpoints'
// processes.
//
// A copy is one message on a process's connection to <dir>/.monitor.<slot>:
// a line "KM1 <S|R> <result>\n", then the bytes of the datagram sent or
// received. It is sent without waiting; a monitor that stops reading fills
// only the buffers of its own connections, the copies that do not fit are
// counted in its slot, and the traffic goes on as before.

#include "monitor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "context.h"
#include "fd.h"
#include "kelhost.h"
#include "rundir.h"
#include "socket.h"

namespace kel::host::monitor {
namespace {

constexpr int kMaxLinks = 8;               // runtime directories per process
constexpr int64_t kCheckEveryMs = 1000;    // how often a missing table is looked for
constexpr std::size_t kTableBytes = 4096;  // size of the mapped file
constexpr int64_t kRetryConnectMs = 100;   // after a monitor's backlog was full
constexpr int64_t kFullBackoffMs = 10;     // after a monitor's connection was full
constexpr int kBacklog = 128;              // connections waiting for a monitor's accept
constexpr std::size_t kHeaderMax = 32;     // "KM1 S -2147483648\n"
constexpr std::size_t kCopyMax = 65536 + kHeaderMax;
static_assert(sizeof(Table) <= kTableBytes, "the table fits its file");

std::mutex g_links_mutex;
Link g_links[kMaxLinks];
int g_link_count = 0;  // under g_links_mutex; links are never removed

bool table_path(const char *dir, std::size_t dir_length,
                char (&out)[sizeof(sockaddr_un{}.sun_path)]) {
    const int n =
        std::snprintf(out, sizeof out, "%.*s/%s", static_cast<int>(dir_length), dir, kTableName);
    return n > 0 && static_cast<std::size_t>(n) < sizeof out;
}

// The socket address of slot's monitor under dir.
bool slot_address(const char *dir, std::size_t dir_length, int slot, SocketAddress *ret) {
    char name[sizeof kSocketPrefix + 8];
    std::snprintf(name, sizeof name, "%s%d", kSocketPrefix, slot);
    char path[sizeof(sockaddr_un{}.sun_path)];
    const int n = std::snprintf(path, sizeof path, "%.*s", static_cast<int>(dir_length), dir);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return false;
    return ret->set_directory(path) && ret->set_name(name, std::strlen(name));
}

// Maps the table file of dir read-write; nullptr when it is missing or not a
// file of ours of the right size. With create, makes it first.
Table *map_table(const char *dir, std::size_t dir_length, bool create, UniqueFd *keep, int *error) {
    char path[sizeof(sockaddr_un{}.sun_path)];
    if (!table_path(dir, dir_length, path)) {
        *error = -ENAMETOOLONG;
        return nullptr;
    }
    UniqueFd fd(::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
    if (!fd) {
        *error = -errno;
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        *error = -errno;
        return nullptr;
    }
    // Only a plain file of our own user that nobody else may write: anything
    // else is not the table (whoever writes it decides where copies go and how
    // often endpoints try to connect).
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = -EPERM;
        return nullptr;
    }
    if (static_cast<std::size_t>(st.st_size) < kTableBytes) {
        if (!create || ::ftruncate(fd.get(), kTableBytes) != 0) {
            *error = create ? -errno : -ENODATA;
            return nullptr;
        }
    }
    void *at = ::mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (at == MAP_FAILED) {
        *error = -errno;
        return nullptr;
    }
    if (keep != nullptr) *keep = std::move(fd);
    return static_cast<Table *>(at);
}

// A connection to the monitor at address; -errno when there is none.
int connect_monitor(const SocketAddress &address) noexcept {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    int done;
    do {
        done = ::connect(fd, address.get(), address.length);
    } while (done != 0 && errno == EINTR);
    if (done == 0) return fd;
    const int error = errno == EINPROGRESS ? -EAGAIN : -errno;
    ::close(fd);
    return error;
}

}  // namespace

Link *link_for(const char *dir) noexcept {
    if (dir == nullptr) return nullptr;
    const std::size_t length = std::strlen(dir);
    SocketAddress probe;
    if (length >= sizeof(Link::dir) || !slot_address(dir, length, kSlots - 1, &probe))
        return nullptr;  // no room for the monitors' names
    std::lock_guard<std::mutex> lock(g_links_mutex);
    for (int i = 0; i < g_link_count; ++i)
        if (g_links[i].dir_length == length && std::memcmp(g_links[i].dir, dir, length) == 0)
            return &g_links[i];
    if (g_link_count == kMaxLinks) return nullptr;
    Link *link = &g_links[g_link_count++];
    std::memcpy(link->dir, dir, length);
    link->dir_length = length;
    int error = 0;
    if (Table *table = map_table(dir, length, false, nullptr, &error); table != nullptr) {
        link->table.store(table, std::memory_order_release);
    } else {
        link->next_check_ms.store(coarse_ms() + kCheckEveryMs, std::memory_order_relaxed);
    }
    return link;
}

void copy(Link *link, Direction direction, const char *data, std::size_t length,
          int result) noexcept {
    Table *table = link->table.load(std::memory_order_acquire);
    if (table == nullptr) {
        link->next_check_ms.store(coarse_ms() + kCheckEveryMs, std::memory_order_relaxed);
        int error = 0;
        table = map_table(link->dir, link->dir_length, false, nullptr, &error);
        if (table == nullptr) return;
        Table *expected = nullptr;
        if (!link->table.compare_exchange_strong(expected, table, std::memory_order_acq_rel)) {
            ::munmap(table, kTableBytes);  // another thread mapped it first
            table = expected;
        }
    }
    if (table->version.load(std::memory_order_acquire) != kVersion) return;
    const uint32_t attached = table->attached.load(std::memory_order_acquire);
    if (attached == 0) return;

    char header[kHeaderMax];
    const int header_length =
        std::snprintf(header, sizeof header, "KM1 %c %d\n", static_cast<char>(direction), result);
    iovec iov[2] = {{header, static_cast<std::size_t>(header_length)},
                    {const_cast<char *>(data), length}};
    for (int slot = 0; slot < kSlots; ++slot) {
        if ((attached & (1u << slot)) == 0) continue;
        Slot &s = table->slots[slot];
        const uint32_t epoch = s.epoch.load(std::memory_order_acquire);
        Link::Connection &c = link->connections[slot];
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.fd >= 0 && c.epoch != epoch) {  // another monitor took the slot
            ::close(c.fd);
            c.fd = -1;
        }
        if (c.fd < 0) {
            if (c.failed == epoch + 1 && coarse_ms() < c.retry_ms) {
                if (c.retry_ms != INT64_MAX) s.lost.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            SocketAddress address;
            const int fd = slot_address(link->dir, link->dir_length, slot, &address)
                               ? connect_monitor(address)
                               : -ENAMETOOLONG;
            if (fd < 0) {
                c.failed = epoch + 1;
                if (fd == -EAGAIN) {
                    // Its backlog is full: it does not accept. Tried again soon.
                    c.retry_ms = coarse_ms() + kRetryConnectMs;
                    s.lost.fetch_add(1, std::memory_order_relaxed);
                } else {
                    c.retry_ms = INT64_MAX;  // gone: nothing until the slot is taken again
                }
                continue;
            }
            c.fd = fd;
            c.epoch = epoch;
        }
        // A monitor whose connection was full a moment ago is not tried again
        // at once: a stopped monitor costs its copies, not a system call each.
        if (c.full_until_ms != 0 && coarse_ms() < c.full_until_ms) {
            s.lost.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        ssize_t sent;
        do {
            sent = ::sendmsg(c.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent >= 0) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EMSGSIZE) {
            s.lost.fetch_add(1, std::memory_order_relaxed);  // it does not keep up
            c.full_until_ms = coarse_ms() + kFullBackoffMs;
        } else {
            // The monitor went away (killed, it could not detach).
            ::close(c.fd);
            c.fd = -1;
            c.failed = epoch + 1;
            c.retry_ms = INT64_MAX;
        }
    }
}

}  // namespace kel::host::monitor

struct kel_monitor {
    kel::host::UniqueFd file;  // the table's file, locked while slots change
    kel::host::monitor::Table *table = nullptr;
    int slot = -1;
    kel::host::UniqueFd listener;  // where endpoints connect
    kel::host::UniqueFd poller;    // epoll over the listener and every connection
    std::vector<int> connections;
    kel::host::SocketAddress self;
    std::unique_ptr<char[]> buffer;
    unsigned generation = kel::host::fork_generation();

    ~kel_monitor() {
        for (const int fd : connections) ::close(fd);
        if (table != nullptr && slot >= 0 && generation == kel::host::fork_generation()) {
            ::flock(file.get(), LOCK_EX);
            table->attached.fetch_and(~(1u << slot), std::memory_order_acq_rel);
            table->slots[slot].pid.store(0, std::memory_order_relaxed);
            ::flock(file.get(), LOCK_UN);
            ::unlink(self.addr.sun_path);
        }
        if (table != nullptr) ::munmap(table, kel::host::monitor::kTableBytes);
    }
};

namespace kel::host::monitor {
namespace {

bool process_alive(uint32_t pid) {
    return pid != 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Binds and listens at address; a socket file whose monitor is gone is
// replaced, a live one gives -EADDRINUSE, another kind of file -EEXIST.
int listen_at(const SocketAddress &address, UniqueFd *ret) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return -errno;
    if (::bind(fd.get(), address.get(), address.length) != 0) {
        if (errno != EADDRINUSE) return -errno;
        struct stat st {};
        if (::lstat(address.addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return -EEXIST;
        const int probe = connect_monitor(address);
        if (probe >= 0) ::close(probe);
        if (probe != -ECONNREFUSED) return -EADDRINUSE;
        ::unlink(address.addr.sun_path);
        if (::bind(fd.get(), address.get(), address.length) != 0) return -errno;
    }
    ::chmod(address.addr.sun_path, 0600);
    if (::listen(fd.get(), kBacklog) != 0) return -errno;
    *ret = std::move(fd);
    return 0;
}

int open_monitor(kel_monitor **ret) noexcept {
    if (ret == nullptr) return -EINVAL;
    *ret = nullptr;
    int error = 0;
    const char *dir = runtime_dir(&error);
    if (dir == nullptr) return error;
    const std::size_t dir_length = std::strlen(dir);
    try {
        auto monitor = std::make_unique<kel_monitor>();
        monitor->buffer.reset(new char[kCopyMax + 1]);
        monitor->poller.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!monitor->poller) return -errno;
        monitor->table = map_table(dir, dir_length, true, &monitor->file, &error);
        if (monitor->table == nullptr) return error;
        Table *table = monitor->table;
        if (::flock(monitor->file.get(), LOCK_EX) != 0) return -errno;
        struct Unlock {
            int fd;
            ~Unlock() { ::flock(fd, LOCK_UN); }
        } unlock{monitor->file.get()};
        uint32_t version = 0;
        table->version.compare_exchange_strong(version, kVersion, std::memory_order_acq_rel);
        if (version != 0 && version != kVersion) return -EPROTO;
        // A monitor that was killed left its slot taken: free it.
        for (int slot = 0; slot < kSlots; ++slot) {
            const uint32_t bit = 1u << slot;
            if ((table->attached.load(std::memory_order_relaxed) & bit) != 0 &&
                !process_alive(table->slots[slot].pid.load(std::memory_order_relaxed)))
                table->attached.fetch_and(~bit, std::memory_order_acq_rel);
        }
        for (int slot = 0; slot < kSlots; ++slot) {
            const uint32_t bit = 1u << slot;
            if ((table->attached.load(std::memory_order_relaxed) & bit) != 0) continue;
            if (!slot_address(dir, dir_length, slot, &monitor->self)) return -ENAMETOOLONG;
            UniqueFd listener;
            error = listen_at(monitor->self, &listener);
            if (error == -EADDRINUSE || error == -EEXIST) continue;  // not ours to take
            if (error != 0) return error;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = listener.get();
            if (::epoll_ctl(monitor->poller.get(), EPOLL_CTL_ADD, listener.get(), &event) != 0) {
                ::unlink(monitor->self.addr.sun_path);
                return -errno;
            }
            Slot &s = table->slots[slot];
            s.pid.store(static_cast<uint32_t>(::getpid()), std::memory_order_relaxed);
            s.lost.store(0, std::memory_order_relaxed);
            s.epoch.fetch_add(1, std::memory_order_release);
            table->attached.fetch_or(bit, std::memory_order_release);
            monitor->listener = std::move(listener);
            monitor->slot = slot;
            *ret = monitor.release();
            return 0;
        }
        return -EBUSY;
    } catch (...) {
        return -ENOMEM;
    }
}

void drop_connection(kel_monitor *monitor, int fd) {
    ::epoll_ctl(monitor->poller.get(), EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    for (std::size_t i = 0; i < monitor->connections.size(); ++i) {
        if (monitor->connections[i] == fd) {
            monitor->connections[i] = monitor->connections.back();
            monitor->connections.pop_back();
            break;
        }
    }
}

// Takes every endpoint waiting to connect; only those of our own user stay.
void accept_all(kel_monitor *monitor) {
    for (;;) {
        const int fd =
            ::accept4(monitor->listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        ucred cred{};
        socklen_t size = sizeof cred;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
            cred.uid != ::geteuid() ||
            ::epoll_ctl(monitor->poller.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
            ::close(fd);
            continue;
        }
        try {
            monitor->connections.push_back(fd);
        } catch (...) {
            ::epoll_ctl(monitor->poller.get(), EPOLL_CTL_DEL, fd, nullptr);
            ::close(fd);
        }
    }
}

// One copy from connection fd into *ret: 1, or 0 when it had none to give.
int receive_copy(kel_monitor *monitor, int fd, kel_monitor_copy *ret) {
    char *buffer = monitor->buffer.get();
    ssize_t n;
    do {
        n = ::recv(fd, buffer, kCopyMax, MSG_DONTWAIT | MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n <= 0) {  // the endpoint's process ended
        drop_connection(monitor, fd);
        return 0;
    }
    if (static_cast<std::size_t>(n) > kCopyMax) return 0;  // longer than any copy
    buffer[n] = '\0';
    // "KM1 <S|R> <result>\n", then the datagram.
    const char *newline = static_cast<const char *>(std::memchr(buffer, '\n', n));
    if (n < 8 || newline == nullptr || std::memcmp(buffer, "KM1 ", 4) != 0 ||
        (buffer[4] != kSent && buffer[4] != kReceived) || buffer[5] != ' ')
        return 0;
    char *end = nullptr;
    const long result = std::strtol(buffer + 6, &end, 10);
    if (end != newline || result > 0 || result < -4095) return 0;
    ret->direction = buffer[4] == kSent ? KEL_MONITOR_SENT : KEL_MONITOR_RECEIVED;
    ret->result = static_cast<int>(result);
    ret->data = const_cast<char *>(newline + 1);
    ret->length = static_cast<int>(buffer + n - newline);  // the datagram and its NUL
    return 1;
}

int read_copy(kel_monitor *monitor, kel_monitor_copy *ret) noexcept {
    if (monitor == nullptr || ret == nullptr || !monitor->listener) return -EINVAL;
    // Ready descriptors come back in turn, so no connection starves the others.
    for (int round = 0; round < 64; ++round) {
        epoll_event events[16];
        const int ready = ::epoll_wait(monitor->poller.get(), events, 16, 0);
        if (ready < 0) return errno == EINTR ? 0 : -errno;
        if (ready == 0) return 0;
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == monitor->listener.get()) {
                accept_all(monitor);
            } else if (receive_copy(monitor, fd, ret) == 1) {
                return 1;
            }
        }
    }
    return 0;
}

}  // namespace
}  // namespace kel::host::monitor

int kel_monitor_open(kel_monitor **ret) { return kel::host::monitor::open_monitor(ret); }

int kel_monitor_fd(const kel_monitor *monitor) {
    return monitor != nullptr ? monitor->poller.get() : -EINVAL;
}

int kel_monitor_read(kel_monitor *monitor, kel_monitor_copy *copy) {
    return kel::host::monitor::read_copy(monitor, copy);
}

uint64_t kel_monitor_lost(const kel_monitor *monitor) {
    if (monitor == nullptr || monitor->table == nullptr) return 0;
    return monitor->table->slots[monitor->slot].lost.load(std::memory_order_relaxed);
}

void kel_monitor_close(kel_monitor *monitor) { delete monitor; }
