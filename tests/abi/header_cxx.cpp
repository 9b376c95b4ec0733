// The public header and the platform contract as a C++ program sees them, built
// with the warnings of a strict consumer and linked against libkelquery.so.1.
// (C linkage itself is proven by the C program beside this one: a library built
// without extern "C" exports mangled names that a C caller cannot resolve.)
// Built, not run.

// The public header comes first: it needs nothing included before it.
// clang-format off
#include "kelquery.h"
#include "kel_platform.h"
// clang-format on

namespace {

void on_reply(QueryValue *values) {
    for (const QueryValue *v = values; v != nullptr; v = v->next) {
        if (v->value_state > 0 && v->content != nullptr) static_cast<void>(v->content[0]);
    }
}

void on_table_done() {}

WebVar table[] = {{"sysinfo:uptime", nullptr, 0}, {nullptr, nullptr, 0}};

}  // namespace

int main() {
    if (QueryAsyncInit(on_reply) != 0) return 1;
    if (QueryAsync("sysinfo:uptime") != 0) return 1;
    QueryAsyncExit(0);
    if (query_webvars(table, on_table_done) != 0) return 1;
    query_webvars_exit();
    return 0;
}
