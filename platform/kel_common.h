/* Shared helpers for the platform declarations: C linkage, export and layout checks. */
#ifndef KEL_COMMON_H
#define KEL_COMMON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KEL_BEGIN_DECLS extern "C" {
#define KEL_END_DECLS }
#define KEL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KEL_BEGIN_DECLS
#define KEL_END_DECLS
#define KEL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Platform operations keep default visibility, so that whatever implements them
 * (the device's libraries, the host platform, a test fake) exports them even when
 * it is built with hidden visibility. */
#define KEL_PLATFORM_API __attribute__((visibility("default")))

/* The record offsets below are those of the 32-bit platform; they are checked only
 * where pointers are 32 bits wide. */
#if UINTPTR_MAX == 0xFFFFFFFFu
#define KEL_ILP32 1
#else
#define KEL_ILP32 0
#endif

#endif
