// Table refresh: queries a caller's table entry by entry, keeps each entry's
// latest value and marks the entries whose value changed.

#include <cstring>

#include "kel_platform.h"
#include "kelquery.h"

#define KQ_STRDUP(text) slab_dstrdup((text), __FILE_NAME__, __LINE__)
#define KQ_FREE(block) slab_cbcontext_free((block), __FILE_NAME__, __LINE__)

namespace {

WebVar *webvars_current;   // entry whose reply is awaited; where the last run stopped
WebVarsDone webvars_done;  // the caller's callback for the current run
bool webvars_running;      // a run is going on: completions may touch the table

void finish_run() {
    webvars_running = false;
    QueryAsyncExit(0);
    if (webvars_done != nullptr) webvars_done();
}

void store_value(WebVar *entry, const char *content) {
    if (entry->value != nullptr && std::strcmp(entry->value, content) != 0) entry->changed = 1;
    KQ_FREE(entry->value);
    entry->value = KQ_STRDUP(content);  // NULL when the copy failed
}

void webvars_on_result(QueryValue *values) {
    // A completion outside a run (after it finished or was ended, or for a query
    // sent on this thread by someone else) belongs to no table.
    if (!webvars_running || webvars_current == nullptr) return;
    // A positive state without text carries no usable value.
    if (values != nullptr && values->value_state > 0 && values->content != nullptr)
        store_value(webvars_current, values->content);
    ++webvars_current;
    if (webvars_current->query != nullptr && QueryAsync(webvars_current->query) == 0) return;
    finish_run();
}

}  // namespace

int query_webvars(WebVar *table, WebVarsDone done) {
    if (table == nullptr || table->query == nullptr) return -1;
    const int attached = QueryAsyncInit(webvars_on_result);
    if (attached != 0) return attached;
    webvars_current = table;
    webvars_done = done;
    const int sent = QueryAsync(table->query);
    if (sent != 0) {
        webvars_running = false;
        QueryAsyncExit(0);
        return sent;
    }
    webvars_running = true;
    return 0;
}

void query_webvars_exit() {
    QueryAsyncExit(1);
    webvars_running = false;
    webvars_current = nullptr;
    webvars_done = nullptr;
}
