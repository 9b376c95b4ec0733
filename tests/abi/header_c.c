/* The public header and the platform contract as a C11 program sees them: strict
 * C (prototypes included), names with C linkage, which the link against
 * libkelquery.so.1 confirms. Built, not run. */

/* The public header comes first: it needs nothing included before it. */
/* clang-format off */
#include "kelquery.h"
#include "kel_platform.h"
/* clang-format on */

#include <stddef.h>

static void on_reply(QueryValue *values) {
    for (const QueryValue *v = values; v != NULL; v = v->next) {
        if (v->value_state > 0 && v->content != NULL) (void)v->content[0];
    }
}

static void on_table_done(void) {}

static WebVar table[] = {
    {.query = "sysinfo:uptime", .value = NULL, .changed = 0},
    {.query = NULL, .value = NULL, .changed = 0},
};

int main(void) {
    if (QueryAsyncInit(on_reply) != 0) return 1;
    if (QueryAsync("sysinfo:uptime") != 0) return 1;
    QueryAsyncExit(0);
    if (query_webvars(table, on_table_done) != 0) return 1;
    query_webvars_exit();
    return 0;
}
