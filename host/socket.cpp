// Datagram sockets of the platform's endpoints; see socket.h.

#include "socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kel::host {
namespace {

// Our effective uid, read once: peers are accepted when they run as this user.
uid_t own_uid() noexcept {
    static const uid_t uid = ::geteuid();
    return uid;
}

// Room a reply part of many sockets in flight needs; the kernel caps it at its
// maximum.
constexpr int kSendBuffer = 1 << 20;

}  // namespace

bool SocketAddress::set_directory(const char *dir) noexcept {
    const std::size_t n = std::strlen(dir);
    if (n + 2 >= kPathMax) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, dir, n);
    addr.sun_path[n] = '/';
    prefix_length = n + 1;
    length = 0;
    return true;
}

bool SocketAddress::set_name(const char *name, std::size_t name_length) noexcept {
    if (prefix_length == 0 || prefix_length + name_length + 1 > kPathMax) return false;
    std::memcpy(addr.sun_path + prefix_length, name, name_length);
    addr.sun_path[prefix_length + name_length] = '\0';
    length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + prefix_length + name_length + 1);
    return true;
}

int bind_endpoint(const SocketAddress &address, UniqueFd *ret) noexcept {
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return -errno;
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return -errno;
    // Every datagram in a peer's queue counts against the sender's buffer until
    // it is read: room for many in flight at once.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    for (int attempt = 0;; ++attempt) {
        if (::bind(fd.get(), address.get(), address.length) == 0) break;
        if (errno != EADDRINUSE || attempt > 0) return -errno;
        struct stat st {};
        if (::lstat(address.path(), &st) != 0) continue;  // gone meanwhile: retry
        if (!S_ISSOCK(st.st_mode)) return -EEXIST;
        // Only a socket that refuses connections is stale; anything else may
        // belong to a live endpoint and is left alone.
        UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!probe) return -errno;
        if (::connect(probe.get(), address.get(), address.length) == 0 || errno != ECONNREFUSED)
            return -EADDRINUSE;
        ::unlink(address.path());
    }
    // Only our own user may write to the socket; the directory already keeps
    // everybody else out, this also covers a directory made less strict later.
    ::chmod(address.path(), 0600);
    *ret = std::move(fd);
    return 0;
}

int connect_peer(const SocketAddress &address, UniqueFd *ret) noexcept {
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return -errno;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    int rc;
    do {
        rc = ::connect(fd.get(), address.get(), address.length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return -errno;
    *ret = std::move(fd);
    return 0;
}

const char *Source::path() const noexcept {
    const std::size_t base = offsetof(sockaddr_un, sun_path);
    if (length <= base || addr.sun_path[0] == '\0') return "";
    return addr.sun_path;
}

long receive_datagram(int fd, char *buffer, std::size_t capacity, bool *accepted,
                      Source *source) noexcept {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(4 * sizeof(int))];
    iovec iov{buffer, capacity};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (source != nullptr) {
        msg.msg_name = &source->addr;
        // One byte short, so that a path of the full length still ends in a NUL.
        msg.msg_namelen = sizeof source->addr - 1;
        std::memset(&source->addr, 0, sizeof source->addr);
    }
    ssize_t n;
    do {
        n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    if (source != nullptr) source->length = msg.msg_namelen;

    bool own_user = false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred;
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            own_user = cred.uid == own_uid();
        } else if (c->cmsg_type == SCM_RIGHTS) {
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                ::close(passed);
            }
        }
    }
    *accepted = own_user && (msg.msg_flags & MSG_TRUNC) == 0;
    return static_cast<long>(n);
}

}  // namespace kel::host
