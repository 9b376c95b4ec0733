// Runtime directory and endpoint names, as the communication layer and the
// service side use them to address sockets.
#ifndef KEL_HOST_RUNDIR_H
#define KEL_HOST_RUNDIR_H

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>

namespace kel::host {

// The runtime directory, checked and made on first use and cached afterwards
// (again only when the environment names another one). nullptr when it is
// unusable; *error (when given) is then a negative errno and
// kel_runtime_dir_error() says why on this thread.
const char *runtime_dir(int *error) noexcept;

// Length of name when it is a valid endpoint name whose socket path, under a
// directory of dir_length bytes, fits sockaddr_un; 0 otherwise.
std::size_t name_length(const char *name, std::size_t dir_length) noexcept;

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
};

}  // namespace kel::host

#endif
