// The calling thread's event loop, as the platform's own services use it: the
// communication layer, the timer service and the service side register their
// descriptors here.
#ifndef KEL_HOST_LOOP_H
#define KEL_HOST_LOOP_H

#include <cstdint>

#include "kelhost.h"

namespace kel::host {

// Watches fd on the calling thread's loop (level-triggered). 0, -EEXIST when fd
// is watched already, -ESHUTDOWN once the thread's loop has been torn down at
// thread exit, or another -errno.
int loop_add(int fd, uint32_t events, kel_fd_handler handler, void *context) noexcept;

// Watches fd, already watched, for events instead. 0, -ENOENT or another -errno.
int loop_modify(int fd, uint32_t events) noexcept;

// Stops watching fd. Safe inside any handler of the same loop: an event of the
// current batch for a removed fd is not dispatched. 0 or -ENOENT.
int loop_remove(int fd) noexcept;

}  // namespace kel::host

#endif
