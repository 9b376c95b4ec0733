/* Text helpers: text variables holding allocator blocks, set by copy and cleared. */
#ifndef KEL_TEXT_H
#define KEL_TEXT_H

#include "kel_common.h"

KEL_BEGIN_DECLS

/* Replaces the variable's text by a copy of text (NULL text clears it). Returns
 * 0, or -1 when no copy could be made (the variable is then NULL). */
KEL_PLATFORM_API int str___set_text(char **var, const char *text);

/* Replaces the variable's text by a copy of the first n bytes of text,
 * NUL-terminated. Returns 0, or -1 (the variable is then NULL). */
KEL_PLATFORM_API int str___set_n_text(char **var, const char *text, int n);

/* Releases the variable's text and sets the variable to NULL. */
KEL_PLATFORM_API void str___clear_text(char **var);

/* strcmp that accepts NULL on either side; NULL sorts before any text. */
KEL_PLATFORM_API int strcmp_safe(const char *a, const char *b);

KEL_END_DECLS

#endif
