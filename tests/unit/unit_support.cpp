/*
 * Records the library's callbacks and builds the text the tests expect in the fake's log. The
 * callbacks copy what they saw into one recorder shared by all threads, add a log line and then
 * run the test's own hook. The line builders look up file:line in the library's sources at run
 * time, so a call that moves to another line needs no change here. The fixture resets the fake and
 * the recorder around each test.
 */
#include "unit_support.h"

#include <fstream>
#include <mutex>

namespace kel::unit {

namespace {
// Guards the recorder, since callbacks can run on several threads at once. recorder() itself takes
// no lock, so a test should read it only after its other threads are joined.
std::recursive_mutex g_recorder_mu;
}  // namespace

Recorder &recorder() {
    static Recorder r;
    return r;
}

void on_done(QueryValue *values) {
    Completion c;
    std::string line = "on_done";
    c.null = values == nullptr;
    if (c.null) line += " NULL";
    const QueryValue *prev = nullptr;
    // The limit of 1000 entries ends the walk when a list loops back on itself, so the test fails
    // on its contents instead of hanging.
    for (const QueryValue *v = values; v != nullptr && c.contents.size() < 1000; v = v->next) {
        if (v->prev != prev) c.links_ok = false;
        c.contents.push_back(v->content != nullptr ? v->content : "(null)");
        line += " " + c.contents.back();
        prev = v;
    }
    std::function<void(QueryValue *)> inside;
    {
        std::lock_guard<std::recursive_mutex> lock(g_recorder_mu);
        recorder().completions.push_back(c);
        // The hook is copied under the lock but called after its release, so it can call the
        // library without holding up other threads' callbacks.
        inside = recorder().inside;
    }
    fake::platform().note(line);
    if (inside) inside(values);
}

void done() {
    std::function<void()> inside;
    {
        std::lock_guard<std::recursive_mutex> lock(g_recorder_mu);
        ++recorder().done_calls;
        inside = recorder().inside_done;
    }
    fake::platform().note("done");
    if (inside) inside();
}

std::string at(const char *file, const char *needle) {
    std::ifstream in(std::string(KEL_SOURCE_DIR) + "/src/" + file);
    std::string line;
    int number = 0, found = 0, matches = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.find(needle) != std::string::npos) {
            found = number;
            ++matches;
        }
    }
    // Several matches are refused as well as none, since only the last line number was kept. A
    // file that cannot be opened also ends here, with 0 matches.
    if (matches != 1)
        return std::string("<") + std::to_string(matches) + " lines of " + file + " contain " +
               needle + ">";
    return std::string(file) + ":" + std::to_string(found);
}

std::string state_alloc_at() {
    return at("queryasync.cpp", "KQ_CALLOC(1, sizeof(QueryAsyncState))");
}
std::string record_alloc_line() {
    return "slab_dcalloc 1 " + std::to_string(fake::kRecordSize) + " " + state_alloc_at();
}
std::string state_free_at() { return at("queryasync.cpp", "KQ_FREE(record)"); }
std::string trans_id_free_at() { return at("queryasync.cpp", "KQ_FREE(state->trans_id)"); }
std::string value_free_at() { return at("query_webvars.cpp", "KQ_FREE(entry->value)"); }
std::string value_copy_at() { return at("query_webvars.cpp", "KQ_STRDUP(content)"); }

std::string timer_setup_line() {
    return "ctimer_setup_internal 0 &record+" + std::to_string(fake::kRecordTimerOffset) + " 2 0 " +
           std::to_string(KELQUERY_TIMEOUT_TICKS) + " 1 handler 0 0 0";
}

std::string timer_unsetup_line() {
    return "ctimer_unsetup_internal &record+" + std::to_string(fake::kRecordTimerOffset) + " 2";
}

std::string trans_id_set_line(const std::string &id) {
    return "str___set_text &record+" + std::to_string(fake::kRecordTransIdOffset) + " \"" + id +
           "\"";
}

std::string send_line(const std::string &id) {
    return "msg_send " + id + " reserved=0000000000000000 expect_reply=1";
}

Calls query_calls(const std::string &addressee, const std::string &text, const std::string &id) {
    return Calls{
        "str___set_n_text &local \"" + addressee + "\" " + std::to_string(addressee.size()),
        "kel_commgetname",
        "msgr_makeTransQuery \"extern.test\" \"" + addressee + "\" 0 \"" + text + "\"",
        "str___clear_text \"" + addressee + "\"",
        trans_id_set_line(id),
        send_line(id),
        timer_setup_line(),
    };
}

Calls exit_calls(bool close, const std::string &id, const std::string &list_label) {
    Calls out{timer_unsetup_line(), "kel_commsetrecvcb NULL"};
    if (close) out.push_back("kel_commexit");
    out.push_back("slab_cbcontext_free " + (id.empty() ? std::string("NULL") : "\"" + id + "\"") +
                  " " + trans_id_free_at());
    out.push_back("msg_free_values " + list_label);
    return out;
}

Part part(int32_t trans_state, std::vector<fake::Value> values) {
    Part p;
    p.trans_state = trans_state;
    // The id is read as the part is built, so a part for an earlier query must be made before the
    // next one is sent.
    p.trans_id = fake::platform().last_sent_id();
    p.values = std::move(values);
    return p;
}

void LibraryTest::SetUp() {
    fake.reset();
    std::lock_guard<std::recursive_mutex> lock(g_recorder_mu);
    recorder() = Recorder{};
}

void LibraryTest::TearDown() {
    // Comes before the check, so that a record still held is released as at a thread's end and not
    // reported as a leak.
    fake.discard_thread_records();
    EXPECT_THAT(fake.problems(), ::testing::IsEmpty());
    {
        std::lock_guard<std::recursive_mutex> lock(g_recorder_mu);
        recorder() = Recorder{};
    }
    fake.reset();
}

}  // namespace kel::unit
