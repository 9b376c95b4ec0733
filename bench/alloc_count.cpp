// Counts calls into libc's allocator. The executable defines malloc and its
// relatives, so every library of the process (libkelquery, libkelplatform, the
// C++ runtime, libc itself) calls these; each forwards to glibc's own
// implementation and counts the call for the calling thread.

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "bench.h"

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *block);
}

namespace {

// Initial-exec TLS in the executable: no allocation, no lock. Only the owning
// thread writes it; the atomic lets another thread read it (relaxed loads and
// stores are plain moves, no locked add).
thread_local std::atomic<unsigned long> t_calls{0};

inline void note_call() {
    t_calls.store(t_calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

unsigned long kel::bench::thread_malloc_calls() { return t_calls.load(std::memory_order_relaxed); }

const std::atomic<unsigned long> *kel::bench::thread_malloc_counter() { return &t_calls; }

extern "C" {

void *malloc(std::size_t size) {
    note_call();
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) {
    note_call();
    return __libc_calloc(count, size);
}

void *realloc(void *block, std::size_t size) {
    note_call();
    return __libc_realloc(block, size);
}

void free(void *block) { __libc_free(block); }

void *memalign(std::size_t alignment, std::size_t size) {
    note_call();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size) {
    note_call();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, std::size_t alignment, std::size_t size) {
    note_call();
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *block = __libc_memalign(alignment, size);
    if (block == nullptr) return ENOMEM;
    *out = block;
    return 0;
}

}  // extern "C"
