/* Allocator: every block carries the source file and line that asked for it. */
#ifndef KEL_SLAB_H
#define KEL_SLAB_H

#include "kel_common.h"

KEL_BEGIN_DECLS

/* A zeroed block of count * size bytes, or NULL. */
KEL_PLATFORM_API void *slab_dcalloc(int count, int size, const char *file, int line);

/* A new block holding a copy of text and its terminator, or NULL. */
KEL_PLATFORM_API char *slab_dstrdup(const char *text, const char *file, int line);

/* Releases a block of this allocator; NULL does nothing. */
KEL_PLATFORM_API void slab_cbcontext_free(void *block, const char *file, int line);

KEL_END_DECLS

#endif
