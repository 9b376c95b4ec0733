/* Thread-memory service: one record per thread under a process-wide key. */
#ifndef KEL_THREADMEM_H
#define KEL_THREADMEM_H

#include "kel_common.h"

KEL_BEGIN_DECLS

/* Creates a key and stores it at *key. A thread's record is made by alloc on its
 * first request; records the service discards (at thread end, at key deletion)
 * are handed to release. */
KEL_PLATFORM_API int cthreadmem_create_key(unsigned long *key, int size, void *(*alloc)(void),
                                           void (*release)(void *record));

/* The calling thread's record under key: made on the first request, the same
 * record afterwards. NULL when no record could be made. */
KEL_PLATFORM_API void *cthreadmem_get_specific(unsigned long key);

/* Ends the key; every record still alive is handed to the release callback. */
KEL_PLATFORM_API int cthreadmem_delete_key(unsigned long key);

KEL_END_DECLS

#endif
