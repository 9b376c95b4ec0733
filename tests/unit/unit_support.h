// What the unit tests share: a fixture that starts each test on a clean fake and
// ends it by checking that nothing leaked and nothing was released twice, a
// recorder for the library's callbacks, and the line of a call in the library's
// sources (so that the allocator's file:line argument is checked exactly).
#ifndef KEL_TESTS_UNIT_UNIT_SUPPORT_H
#define KEL_TESTS_UNIT_UNIT_SUPPORT_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "kelquery.h"

namespace kel::unit {

using fake::Calls;
using fake::Part;
using fake::value;

// One call of a QueryAsyncCallback as the callback saw it.
struct Completion {
    bool null = false;                  // called with NULL
    std::vector<std::string> contents;  // the contents in list order
    bool links_ok = true;               // next/prev agree, the first prev is NULL
};

// Records every completion and WebVarsDone call; a test may run its own code
// inside the completion (after recording), as a caller's callback would.
struct Recorder {
    std::vector<Completion> completions;
    int done_calls = 0;
    std::function<void(QueryValue *)> inside;  // runs within on_done
    std::function<void()> inside_done;         // runs within done
};
Recorder &recorder();

// The QueryAsyncCallback and WebVarsDone the tests install. Each also notes
// "on_done a b" / "on_done NULL" / "done" in the fake's log.
void on_done(QueryValue *values);
void done();

// "file:line" of the one line in src/<file> that contains needle; a text that
// cannot match any log line when there is not exactly one such line.
std::string at(const char *file, const char *needle);

// Where the library allocates and releases, as its sources spell the calls.
std::string state_alloc_at();     // the thread record's slab_dcalloc
std::string record_alloc_line();  // that call as the fake logs it
std::string state_free_at();      // the release callback's slab_cbcontext_free
std::string trans_id_free_at();   // QueryAsyncExit releasing the transaction id
std::string value_free_at();      // query_webvars releasing an entry's old value
std::string value_copy_at();      // query_webvars copying a reply value

// Log lines that recur in the transcripts.
std::string timer_setup_line();  // ctimer_setup_internal with the library's ten arguments
std::string timer_unsetup_line();
std::string trans_id_set_line(const std::string &id);
std::string send_line(const std::string &id);
// The calls of one accepted QueryAsync of "addressee:text" that gets id.
Calls query_calls(const std::string &addressee, const std::string &text, const std::string &id);
// The calls of QueryAsyncExit with transaction id text id ("" for none) and the
// collected list as list_label ("NULL" when empty).
Calls exit_calls(bool close, const std::string &id, const std::string &list_label);

// A part of the reply to the last query sent.
Part part(int32_t trans_state, std::vector<fake::Value> values);

class LibraryTest : public ::testing::Test {
   protected:
    void SetUp() override;
    // Discards the thread's record as a thread end would, then expects no leak,
    // no second release and no other fault of the library's platform use.
    void TearDown() override;

    fake::Platform &fake = fake::platform();
};

}  // namespace kel::unit

#endif
