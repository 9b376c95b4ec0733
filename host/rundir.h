// Runtime directory and endpoint names, as the communication layer and the
// service side use them to address sockets.
#ifndef KEL_HOST_RUNDIR_H
#define KEL_HOST_RUNDIR_H

#include <cstddef>

namespace kel::host {

// The runtime directory, checked and made on first use and cached afterwards
// (again only when the environment names another one). nullptr when it is
// unusable; *error (when given) is then a negative errno and
// kel_runtime_dir_error() says why on this thread.
const char *runtime_dir(int *error) noexcept;

// 0 when every endpoint name the client text can get ("<client>.<pid>.<tid>",
// with ids as long as this system makes them) fits a socket path under dir;
// otherwise -ENAMETOOLONG, and kel_runtime_dir_error() says why and by how much.
// Checked up front, so that whether a thread can attach never depends on the
// digits of its own ids.
int check_client_room(const char *dir, const char *client) noexcept;

// Length of name when it is a valid endpoint name whose socket path, under a
// directory of dir_length bytes, fits sockaddr_un; 0 otherwise.
std::size_t name_length(const char *name, std::size_t dir_length) noexcept;

}  // namespace kel::host

#endif
