// Allocator entry points for the host platform's own code. Blocks made here are
// ordinary allocator blocks: they show in kel_slab_report() under the file and
// line given, count in kel_slab_live() and kel_slab_allocations(), obey
// kel_slab_fail_after(), and may be released with slab_cbcontext_free() as well
// as with slab_free(), from any thread.
#ifndef KEL_HOST_SLAB_INTERNAL_H
#define KEL_HOST_SLAB_INTERNAL_H

#include <cstddef>

namespace kel::host {

// A block of size bytes recorded under file:line, not zeroed; nullptr when
// memory ran out or an injected failure hit this allocation.
void *slab_alloc(std::size_t size, const char *file, int line) noexcept;

// The same, zeroed.
void *slab_zalloc(std::size_t size, const char *file, int line) noexcept;

// A NUL-terminated copy of the first n bytes at text (which need not hold a NUL
// within them); nullptr on failure.
char *slab_strndup(const char *text, std::size_t n, const char *file, int line) noexcept;

// Releases a block of this allocator; nullptr does nothing.
void slab_free(void *block) noexcept;

}  // namespace kel::host

// The call site's file name (not its path) and line go with every block.
#define KEL_SLAB_ALLOC(size) ::kel::host::slab_alloc((size), __FILE_NAME__, __LINE__)
#define KEL_SLAB_ZALLOC(size) ::kel::host::slab_zalloc((size), __FILE_NAME__, __LINE__)
#define KEL_SLAB_STRNDUP(text, n) ::kel::host::slab_strndup((text), (n), __FILE_NAME__, __LINE__)
#define KEL_SLAB_FREE(block) ::kel::host::slab_free(block)

#endif
