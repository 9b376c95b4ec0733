// Datagram sockets in the runtime directory, shared by every endpoint of the
// platform (a thread's client attachment and services): socket addresses,
// binding a name, receiving a datagram only from a peer of our own user, and
// sockets connected to one peer.
#ifndef KEL_HOST_SOCKET_H
#define KEL_HOST_SOCKET_H

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>

#include "fd.h"

namespace kel::host {

// Longest socket path, its NUL included.
constexpr std::size_t kPathMax = sizeof(sockaddr_un{}.sun_path);

// A socket address: prefix (dir + '/') filled in once, the name copied per use.
struct SocketAddress {
    sockaddr_un addr;
    std::size_t prefix_length = 0;
    socklen_t length = 0;

    // Sets the prefix for names under dir; false when dir is too long.
    bool set_directory(const char *dir) noexcept;
    // Points the address at name (already known to fit); false when it does not.
    bool set_name(const char *name, std::size_t name_length) noexcept;
    const sockaddr *get() const noexcept { return reinterpret_cast<const sockaddr *>(&addr); }
    const char *path() const noexcept { return addr.sun_path; }
};

// Binds a new non-blocking datagram socket at address, with SO_PASSCRED so
// that every datagram carries its sender's credentials. A socket file that no
// one receives on any more (its owner died) is replaced; a live one gives
// -EADDRINUSE, any other kind of file -EEXIST.
int bind_endpoint(const SocketAddress &address, UniqueFd *ret) noexcept;

// A non-blocking datagram socket connected to address: what is sent through it
// goes to that peer alone, and it polls writable only while the peer's queue
// has room, which is how a sender learns that a full peer can take more.
int connect_peer(const SocketAddress &address, UniqueFd *ret) noexcept;

// Where a received datagram came from: the path its sender is bound to (empty
// for an unbound sender).
struct Source {
    sockaddr_un addr;
    socklen_t length;
    // The sender's path, NUL-terminated, or "" for an unbound or abstract one.
    const char *path() const noexcept;
};

// Receives one datagram into buffer (at most capacity bytes). Returns its
// length, -EAGAIN when nothing is queued, or another -errno. *accepted is false
// for a datagram to be dropped: from another user, without credentials, or
// longer than capacity. Descriptors a peer passes along are closed. source,
// when given, receives the sender's address.
long receive_datagram(int fd, char *buffer, std::size_t capacity, bool *accepted,
                      Source *source) noexcept;

}  // namespace kel::host

#endif
