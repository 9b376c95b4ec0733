// Capture of query completions for tests of the library on the host platform.
#ifndef KEL_TESTS_SUPPORT_QUERY_SUPPORT_H
#define KEL_TESTS_SUPPORT_QUERY_SUPPORT_H

#include <string>
#include <utility>
#include <vector>

#include "kelquery.h"
#include "support.h"

namespace kel::test {

using Values = std::vector<std::pair<int, std::string>>;

// What a query brought: the number of completion calls, whether the last one
// got NULL, and the values it carried (state, content; "(null)" for no content).
struct Outcome {
    int calls = 0;
    bool null = false;
    Values values;
    bool links_ok = true;  // next and prev agree along the list
};

// QueryAsyncCallback that records into the calling thread's current Outcome.
void capture(QueryValue *values);
// Sets the Outcome that capture() records into on this thread (NULL: none).
void capture_into(Outcome *outcome);

// Sends query on the calling thread, whose callback is capture(), and runs the
// loop until its completion or limit. Returns QueryAsync's result.
int ask(const std::string &query, Outcome *outcome, std::chrono::milliseconds limit = kPatience);

// The same with the thread attached first (QueryAsyncInit(capture)): rc is the
// result of QueryAsync, or of QueryAsyncInit when that failed.
struct QueryResult {
    int rc = 0;
    Outcome outcome;
};
QueryResult query_once(const char *query, std::chrono::milliseconds limit);

}  // namespace kel::test

#endif
