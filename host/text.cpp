// Text helpers: text variables hold allocator blocks (so slab_cbcontext_free
// releases them too), are set by copying and cleared by releasing.

#include <cstring>

#include "kel_slab.h"
#include "kel_text.h"
#include "slab_internal.h"

namespace kel::host {
namespace {

// Stores a copy made from text in the variable and releases the former text. The
// copy is made before the release, so that a variable may be set from its own
// text. A NULL text clears the variable.
int replace_text(char **var, const char *text, char *copy) noexcept {
    slab_free(*var);
    *var = copy;
    return text == nullptr || copy != nullptr ? 0 : -1;
}

int set_text(char **var, const char *text) noexcept {
    if (var == nullptr) return -1;
    return replace_text(var, text,
                        text != nullptr ? slab_dstrdup(text, __FILE_NAME__, __LINE__) : nullptr);
}

int set_n_text(char **var, const char *text, int n) noexcept {
    if (var == nullptr) return -1;
    if (n < 0) return replace_text(var, "", nullptr);  // fails, and clears the variable
    return replace_text(
        var, text, text != nullptr ? KEL_SLAB_STRNDUP(text, static_cast<std::size_t>(n)) : nullptr);
}

}  // namespace
}  // namespace kel::host

int str___set_text(char **var, const char *text) { return kel::host::set_text(var, text); }

int str___set_n_text(char **var, const char *text, int n) {
    return kel::host::set_n_text(var, text, n);
}

void str___clear_text(char **var) {
    if (var == nullptr) return;
    kel::host::slab_free(*var);
    *var = nullptr;
}

int strcmp_safe(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
    return std::strcmp(a, b);
}
