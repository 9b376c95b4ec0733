// The calling thread's attachment, as the messaging library sends through it.
#ifndef KEL_HOST_COMM_H
#define KEL_HOST_COMM_H

#include <cstddef>

namespace kel::host {

// Name of the calling thread's endpoint, or nullptr when it is not attached.
const char *comm_name() noexcept;

// Sends one datagram of length bytes from the calling thread's endpoint to the
// endpoint addressee in the same runtime directory, without waiting: when its
// queue is full, the datagram waits on the thread's loop until there is room,
// for one library timeout at most. 0, or -ENOTCONN (not attached), -EINVAL (not
// a valid name), -ENOENT (no such endpoint), -ECONNREFUSED (a stale socket),
// -EAGAIN (no room left to wait in), -EMSGSIZE, or another -errno.
int comm_send(const char *addressee, const char *data, std::size_t length) noexcept;

// Length of addressee when it is a valid name for the calling thread's
// runtime directory (the current runtime directory when not attached); 0
// otherwise.
std::size_t comm_name_length(const char *addressee) noexcept;

}  // namespace kel::host

#endif
