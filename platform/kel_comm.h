/* Communication layer: attaching the calling thread to the platform's message transport. */
#ifndef KEL_COMM_H
#define KEL_COMM_H

#include "kel_common.h"

KEL_BEGIN_DECLS

/* Handler for incoming data. The first argument carries nothing the library uses;
 * data is writable and length counts its terminating NUL. It runs on the thread
 * that installed it. Returns 1 when the data was consumed, -1 otherwise. */
typedef int (*kel_recv_handler)(void *unused, char *data, int length);

/* Attaches the calling thread under the given client text. Returns 0 when
 * attached; also 0 when the thread is attached already (the attachment is
 * counted and kept). Anything else is a failure. */
KEL_PLATFORM_API int kel_comminit(const char *client);

/* Closes the calling thread's connection. */
KEL_PLATFORM_API void kel_commexit(void);

/* Installs the receive handler of the calling thread; NULL removes it. Data is
 * delivered on the thread's event loop. */
KEL_PLATFORM_API int kel_commsetrecvcb(kel_recv_handler handler);

/* Name under which the calling thread is attached; owned by the layer, valid
 * until kel_commexit. */
KEL_PLATFORM_API const char *kel_commgetname(void);

KEL_END_DECLS

#endif
