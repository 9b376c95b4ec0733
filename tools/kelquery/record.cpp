// kelquery --record: sends queries as a client of the host platform and
// writes each reply, part by part with its values, states and the time before
// each part, as an answer file that kel-mock serves. The library hands a
// reply over joined, so the recorder receives the parts itself.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "answers.h"
#include "cli.h"
#include "kel_comm.h"
#include "kel_msg.h"
#include "kelhost.h"
#include "kelquery.h"
#include "toolkit.h"

namespace kel::tools {
namespace {

constexpr char kClientText[] = "kelquery";

// The reply being recorded.
struct Recording {
    std::string trans_id;  // of the query outstanding
    Answer answer;
    int64_t last_ms = 0;  // when the query was sent or the last part came
    bool done = false;
};

Recording g_recording;

int on_receive(void * /*unused*/, char *data, int length) {
    Message *message = msg_parse(data, length);
    if (message == nullptr) return 0;
    const TransRecord *trans = message->trans;
    Recording &r = g_recording;
    // Only a part of our own outstanding transaction counts.
    if (!r.done && message->type == KEL_MSG_TYPE_REPLY && trans != nullptr &&
        trans->trans_id != nullptr && r.trans_id == trans->trans_id &&
        (trans->trans_state == KEL_TRANS_STATE_LAST ||
         trans->trans_state == KEL_TRANS_STATE_MORE)) {
        const int64_t now = monotonic_ms();
        AnswerPart part;
        part.pause_ms = now - r.last_ms;
        r.last_ms = now;
        for (const QueryValue *v = trans->values; v != nullptr; v = v->next)
            part.values.push_back(
                AnswerValue{v->value_state, v->content != nullptr ? v->content : ""});
        r.answer.parts.push_back(std::move(part));
        if (trans->trans_state == KEL_TRANS_STATE_LAST) {
            r.done = true;
            kel_loop_stop();
        }
    }
    msg_free(message);
    return 0;
}

// What a query gave: a reply, a timeout or a failed send.
enum class Outcome { kAnswered, kTimedOut, kNotSent, kInterrupted };

// Sends query ("addressee:text") and records its reply into *answer.
Outcome record_one(const std::string &query, const SignalWatch &signals, Answer *answer) {
    const std::size_t colon = query.find(':');
    const std::string addressee = query.substr(0, colon);
    const std::string text = query.substr(colon + 1);
    g_recording = Recording{};
    TransQuery *tq = msgr_makeTransQuery(nullptr, addressee.c_str(), 0, text.c_str());
    if (tq == nullptr) {
        std::fprintf(stderr, "kelquery: %s\n", send_failure_reason(-1, addressee).c_str());
        return Outcome::kNotSent;
    }
    g_recording.trans_id = tq->trans_id;
    std::memset(tq->reserved, 0, sizeof tq->reserved);
    tq->expect_reply = 1;
    g_recording.last_ms = monotonic_ms();
    const int sent = msg_send(tq);  // takes tq over whatever the result
    if (sent < 0) {
        std::fprintf(stderr, "kelquery: %s\n", send_failure_reason(sent, addressee).c_str());
        return Outcome::kNotSent;
    }
    // A reply is awaited as long as a client of the library waits for it.
    const int64_t timeout_ms = int64_t{KELQUERY_TIMEOUT_TICKS} * kel_timer_tick_ms();
    const int64_t deadline = g_recording.last_ms + timeout_ms;
    while (!g_recording.done && !signals.interrupted()) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) break;
        if (const int ran = kel_loop_run_once(static_cast<int>(left)); ran < 0) {
            std::fprintf(stderr, "kelquery: event loop: %s\n", std::strerror(-ran));
            return Outcome::kNotSent;
        }
    }
    if (signals.interrupted() && !g_recording.done) return Outcome::kInterrupted;
    *answer = std::move(g_recording.answer);
    if (g_recording.done) return Outcome::kAnswered;
    // What came is kept; the part that never came is the answer's silence.
    answer->silent = true;
    std::fprintf(stderr, "kelquery: %s: no reply within %g s (recorded as silent)\n",
                 printable(query).c_str(), timeout_ms / 1000.0);
    return Outcome::kTimedOut;
}

// The answers recorded for one query, in the order they came.
struct Recorded {
    std::string query;
    std::vector<Answer> answers;
};

std::string file_text(const std::vector<Recorded> &recorded) {
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (gmtime_r(&now, &tm) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string out = "# kel-mock answer file, recorded by kelquery --record at ";
    out += stamp;
    out += "\n# Serve it with: kel-mock NAME FILE\n";
    for (const Recorded &r : recorded) {
        if (r.answers.empty()) continue;
        // The key is the text after the colon, so any service name can serve it.
        const std::string text = r.query.substr(r.query.find(':') + 1);
        out += "\n# " + escape_answer_text(r.query) + "\n";
        for (const Answer &answer : r.answers) out += format_answer(text, false, answer);
    }
    return out;
}

// Writes text to path through a temporary file beside it, so that a file
// being served is replaced whole or not at all. "-" is stdout.
bool write_file(const char *path, const std::string &text) {
    if (std::strcmp(path, "-") == 0) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return flush_stdout("kelquery");
    }
    const std::string temporary = std::string(path) + ".tmp." + std::to_string(::getpid());
    std::FILE *file = std::fopen(temporary.c_str(), "wxe");
    bool ok = file != nullptr;
    if (ok) {
        ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        ok = std::fclose(file) == 0 && ok;
        ok = ok && std::rename(temporary.c_str(), path) == 0;
    }
    if (!ok) {
        std::fprintf(stderr, "kelquery: cannot write %s: %s\n", printable(path).c_str(),
                     std::strerror(errno));
        ::unlink(temporary.c_str());
    }
    return ok;
}

// Records queries[0..count) once each, or with a table, every entry once per
// run for settings.count runs (until a signal when no count is given).
int record(const Settings &settings, std::vector<Recorded> *recorded, const SignalWatch &signals) {
    int result = kExitOk;
    for (uint64_t run = 0; !signals.interrupted(); ++run) {
        const int64_t started = monotonic_ms();
        for (Recorded &r : *recorded) {
            if (signals.interrupted()) break;
            Answer answer;
            switch (record_one(r.query, signals, &answer)) {
                case Outcome::kAnswered: {
                    // As for a plain query: a reply without a usable value is exit 1.
                    bool usable = false;
                    for (const AnswerPart &part : answer.parts)
                        for (const AnswerValue &value : part.values)
                            usable = usable || value.state > 0;
                    if (!usable && result < kExitNoValue) result = kExitNoValue;
                    r.answers.push_back(std::move(answer));
                    break;
                }
                case Outcome::kTimedOut:
                    r.answers.push_back(std::move(answer));
                    if (result < kExitNoValue) result = kExitNoValue;
                    break;
                case Outcome::kNotSent:
                    result = kExitNotSent;
                    break;
                case Outcome::kInterrupted:
                    break;
            }
        }
        if (settings.mode != Mode::kWatch || (settings.count != 0 && run + 1 >= settings.count))
            break;
        // The next run starts an interval after this one started.
        const int64_t next = started + static_cast<int64_t>(settings.interval * 1000);
        for (int64_t left; !signals.interrupted() && (left = next - monotonic_ms()) > 0;)
            kel_loop_run_once(static_cast<int>(left));
    }
    return result;
}

}  // namespace

int run_record(const Settings &settings, char **operands, int count) {
    const char *path = settings.record;
    std::vector<Recorded> recorded;
    if (settings.mode != Mode::kWatch && settings.count != 0) {
        std::fprintf(stderr, "kelquery: --count goes with --watch\n");
        return kExitUsage;
    }
    if (settings.mode == Mode::kWatch) {
        std::vector<TableEntry> entries;
        std::string error;
        if (count != 1) {
            std::fprintf(stderr, "kelquery: --watch wants exactly one TABLE file\n");
            return kExitUsage;
        }
        if (!read_table(operands[0], &entries, &error)) {
            std::fprintf(stderr, "kelquery: %s\n", error.c_str());
            return kExitUsage;
        }
        for (const TableEntry &entry : entries) recorded.push_back(Recorded{entry.query, {}});
    } else {
        if (count == 0) {
            std::fprintf(stderr, "kelquery: no query given (see --help)\n");
            return kExitUsage;
        }
        for (int i = 0; i < count; ++i) {
            if (std::string problem = query_problem(operands[i]); !problem.empty()) {
                std::fprintf(stderr, "kelquery: %s\n", problem.c_str());
                return kExitUsage;
            }
            recorded.push_back(Recorded{operands[i], {}});
        }
    }

    SignalWatch signals;
    if (const int failed = start_session(&signals); failed != 0) return failed;
    if (kel_comminit(kClientText) != 0) {
        std::fprintf(stderr, "kelquery: cannot attach to the communication layer\n");
        return kExitNotSent;
    }
    kel_commsetrecvcb(on_receive);
    int result = record(settings, &recorded, signals);
    kel_commsetrecvcb(nullptr);
    kel_commexit();

    // What was recorded is written even when a signal ended the recording.
    if (!write_file(path, file_text(recorded))) return kExitNotSent;
    if (signals.interrupted()) return kExitSignalBase + signals.signal();
    return result;
}

}  // namespace kel::tools
