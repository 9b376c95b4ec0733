/*
 * Records query completions through a per-thread Outcome pointer: ask() installs it, sends the
 * query and runs the loop until capture() has counted a call.
 */
#include "query_support.h"

namespace kel::test {
namespace {
thread_local Outcome *t_outcome = nullptr;
}  // namespace

void capture_into(Outcome *outcome) { t_outcome = outcome; }

void capture(QueryValue *values) {
    Outcome *o = t_outcome;
    if (o == nullptr) return;
    ++o->calls;
    o->null = values == nullptr;
    o->values.clear();
    for (QueryValue *v = values; v != nullptr; v = v->next) {
        // Compares neighbours only; the prev of the first element is not checked.
        if (v->next != nullptr && v->next->prev != v) o->links_ok = false;
        o->values.emplace_back(v->value_state, v->content != nullptr ? v->content : "(null)");
    }
}

int ask(const std::string &query, Outcome *outcome, std::chrono::milliseconds limit) {
    *outcome = Outcome{};
    capture_into(outcome);
    const int sent = QueryAsync(query.c_str());
    if (sent != 0) return sent;
    // Running into the limit still returns 0, with calls left at 0.
    run_until([outcome] { return outcome->calls > 0; }, limit);
    return 0;
}

QueryResult query_once(const char *query, std::chrono::milliseconds limit) {
    QueryResult r;
    capture_into(&r.outcome);
    r.rc = QueryAsyncInit(capture);
    if (r.rc == 0) r.rc = ask(query, &r.outcome, limit);
    // A completion after this point is dropped.
    capture_into(nullptr);
    return r;
}

}  // namespace kel::test
