// Datagram endpoints in the runtime directory, shared by the communication layer
// (clients) and the service side: binding a name, and receiving a datagram only
// from a peer of our own user.
#ifndef KEL_HOST_SOCKET_H
#define KEL_HOST_SOCKET_H

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "fd.h"
#include "rundir.h"

namespace kel::host {

// Our effective uid, read once: peers are accepted when they run as this user.
inline uid_t own_uid() noexcept {
    static const uid_t uid = ::geteuid();
    return uid;
}

// Binds a new non-blocking datagram socket at address, with SO_PASSCRED so
// that every datagram carries its sender's credentials. A socket file that no
// one receives on any more (its owner died) is replaced; a live one gives
// -EADDRINUSE, any other kind of file -EEXIST.
inline int bind_endpoint(const SocketAddress &address, UniqueFd *ret) noexcept {
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return -errno;
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return -errno;
    for (int attempt = 0;; ++attempt) {
        if (::bind(fd.get(), address.get(), address.length) == 0) break;
        if (errno != EADDRINUSE || attempt > 0) return -errno;
        struct stat st {};
        if (::lstat(address.addr.sun_path, &st) != 0) continue;  // gone meanwhile: retry
        if (!S_ISSOCK(st.st_mode)) return -EEXIST;
        // Only a socket that refuses connections is stale; anything else may
        // belong to a live endpoint and is left alone.
        UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!probe) return -errno;
        if (::connect(probe.get(), address.get(), address.length) == 0 || errno != ECONNREFUSED)
            return -EADDRINUSE;
        ::unlink(address.addr.sun_path);
    }
    // Only our own user may write to the socket; the directory already keeps
    // everybody else out, this also covers a directory made less strict later.
    ::chmod(address.addr.sun_path, 0600);
    *ret = std::move(fd);
    return 0;
}

// Receives one datagram into buffer (at most capacity bytes). Returns its
// length, -EAGAIN when nothing is queued, or another -errno. *accepted is false
// for a datagram to be dropped: from another user, without credentials, or
// longer than capacity. Descriptors a peer passes along are closed.
inline long receive_datagram(int fd, char *buffer, std::size_t capacity, bool *accepted) noexcept {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(4 * sizeof(int))];
    iovec iov{buffer, capacity};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;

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

#endif
