// kelquery --monitor: attaches a monitor to the runtime directory and shows
// every query and reply part that passes, as lines or as JSON. Both ends of a
// datagram send a copy; each datagram is shown once, on its first copy.

#include <fnmatch.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>

#include "cli.h"
#include "kel_msg.h"
#include "kelhost.h"
#include "toolkit.h"

namespace kel::tools {
namespace {

// A bound on the work of one on_copies call, so that steady traffic cannot keep the loop from
// noticing a signal.
constexpr int kCopiesPerWake = 64;     // then other events get a turn
constexpr int64_t kPairWaitMs = 5000;  // how long the second copy of a datagram is waited for
// Up to this many unpaired datagrams, first_copy does not spend time on looking for old entries.
constexpr std::size_t kPruneAbove = 4096;
// The hard limit on the table, 262144 entries. It is reached only when entries arrive faster than
// the pruning by age removes them.
constexpr std::size_t kForgetAbove = 1 << 18;
// Compared with a message's type to label it "query" and to decide whether the JSON object gets a
// "query" member.
constexpr int kTypeQuery = 9;

// Copies seen of one datagram, by side.
struct Seen {
    // An entry exists only while the two counts differ. After one sent copy it is 1 and 0; the
    // received copy makes it 1 and 1, and first_copy removes it.
    int sent = 0;
    int received = 0;
    // Monotonic time of the latest copy, not of the first, so each further copy starts the wait
    // anew.
    int64_t at_ms = 0;
};

// The state shared by run_monitor and the loop's callback, which gets it as a bare pointer. It
// must therefore stay at its address until the descriptor is removed from the loop. Settings and
// patterns are borrowed; the handle has no destructor here and must be closed by hand on each way
// out.
struct Monitor {
    const Settings *settings = nullptr;
    char **patterns = nullptr;  // services to show; none: all
    int pattern_count = 0;
    kel_monitor *handle = nullptr;
    std::unordered_map<uint64_t, Seen> seen;  // by a hash of the datagram's bytes
    // Counts datagrams, not copies, and only those that passed the filter; malformed ones are
    // included.
    uint64_t shown = 0;
    // The total of lost copies as last reported, so that show_lost speaks only when it has
    // changed.
    uint64_t lost_shown = 0;
    int64_t pruned_ms = 0;
    // Set when stdout can no longer be written; it ends the loop in run_monitor just as a signal
    // does.
    bool output_closed = false;
};

// Both copies of a datagram hold the same bytes and so get the same key, which is how they find
// each other. The length is mixed into the top 16 bits.
uint64_t hash_bytes(const char *data, std::size_t length) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (std::size_t i = 0; i < length; ++i) {
        // The cast keeps a byte from 0x80 up from being sign-extended, which would flip all the
        // upper bits of the hash.
        h ^= static_cast<unsigned char>(data[i]);
        h *= 1099511628211ull;
    }
    return h ^ (static_cast<uint64_t>(length) << 48);
}

// Whether this copy is the first of its datagram: a copy from one side is
// the first unless the other side's copy came before it. Identical datagrams
// (the same part sent twice) count one by one.
bool first_copy(Monitor *m, const kel_monitor_copy &copy) {
    const int64_t now = monotonic_ms();
    // Copies whose pair never came (one end did not copy) are forgotten after
    // a while; the walk over them is made at most once a second.
    if (m->seen.size() > kPruneAbove && now - m->pruned_ms >= 1000) {
        m->pruned_ms = now;
        // erase returns the iterator after the removed entry, so the walk goes on without touching
        // an invalid one.
        for (auto it = m->seen.begin(); it != m->seen.end();)
            it = now - it->second.at_ms > kPairWaitMs ? m->seen.erase(it) : std::next(it);
    }
    // Keeps memory bounded at the price of the pairing: a second copy that arrives after this
    // counts as a first one and is shown again.
    if (m->seen.size() > kForgetAbove) m->seen.clear();  // a flood of unpaired copies
    const uint64_t key = hash_bytes(copy.data, static_cast<std::size_t>(copy.length));
    // Creates the entry with both counts at 0 when the datagram is new.
    Seen &s = m->seen[key];
    s.at_ms = now;
    const bool sent = copy.direction == KEL_MONITOR_SENT;
    int &mine = sent ? s.sent : s.received;
    const int other = sent ? s.received : s.sent;
    ++mine;
    // Two identical datagrams whose copies arrive as sent, sent, received, received compare 1 > 0,
    // 2 > 0, 1 > 2 and 2 > 2, so exactly the first two are shown. The result must be taken before
    // the erase below, because "mine" refers into the entry.
    const bool first = mine > other;
    if (s.sent == s.received) m->seen.erase(key);
    return first;
}

// One match on either end is enough, so a pattern shows both what a service sends and what it
// gets. A missing name matches no pattern, not even "*". Without flags, fnmatch lets "*" match a
// slash too.
bool wanted(const Monitor &m, const char *sender, const char *addressee) {
    if (m.pattern_count == 0) return true;
    for (int i = 0; i < m.pattern_count; ++i)
        if ((sender != nullptr && fnmatch(m.patterns[i], sender, 0) == 0) ||
            (addressee != nullptr && fnmatch(m.patterns[i], addressee, 0) == 0))
            return true;
    return false;
}

// Gives the time at which the line is made, not one carried by the datagram. JSON gets UTC with a
// "Z"; plain lines get local time with its offset, such as "09:05:07.042 +0200".
std::string clock_text(bool json) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm tm{};
    char buf[40];
    if (json) {
        gmtime_r(&now.tv_sec, &tm);
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    } else {
        localtime_r(&now.tv_sec, &tm);
        std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    }
    char ms[8];
    // Nanoseconds are cut, not rounded, to milliseconds: 42999999 gives ".042". Rounding up could
    // reach 1000 and no longer fit the second already printed.
    std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(now.tv_nsec / 1000000) % 1000);
    if (json) return std::string(buf) + ms + "Z";
    // Local time carries its offset, so that lines from two zones compare.
    char zone[16];
    std::strftime(zone, sizeof zone, " %z", &tm);
    return std::string(buf) + ms + zone;
}

// A type without a name of its own keeps its number, for example "type 12", so unfamiliar traffic
// can still be told apart.
std::string type_name(int type) {
    if (type == kTypeQuery) return "query";
    if (type == KEL_MSG_TYPE_REPLY) return "reply";
    return "type " + std::to_string(type);
}

// Building a std::string from a null pointer is undefined, so each optional text of a message
// passes through here first.
std::string text_or_empty(const char *text) { return text != nullptr ? text : ""; }

// ", "name": text, and where text is not UTF-8 (so that JSON shows it only
// approximately) its exact bytes as "name_base64", as the other modes do.
void append_text(std::string *out, const char *name, std::string_view text) {
    *out += std::string(", \"") + name + "\": ";
    append_json_string(out, text);
    if (!is_utf8(text)) *out += std::string(", \"") + name + "_base64\": \"" + base64(text) + '"';
}

// Writes one object on one line per datagram. A null message means that the bytes could not be
// parsed, and only their number is given. A message without a transaction record keeps the same
// members, with an empty id, state 0 and an empty list of values, so readers need no special case.
void show_json(const Message *message, const kel_monitor_copy &copy) {
    std::string out = "{\"time\": ";
    append_json_string(&out, clock_text(true));
    if (message == nullptr) {
        out += ", \"malformed\": true, \"bytes\": " + std::to_string(copy.length - 1) + "}\n";
        std::fputs(out.c_str(), stdout);
        return;
    }
    const TransRecord *trans = message->trans;
    out += ", \"sender\": ";
    append_json_string(&out, text_or_empty(message->sender));
    out += ", \"addressee\": ";
    append_json_string(&out, text_or_empty(message->addressee));
    out += ", \"trans_id\": ";
    append_json_string(&out, trans != nullptr ? text_or_empty(trans->trans_id) : "");
    out += ", \"type\": " + std::to_string(message->type) + ", \"kind\": ";
    append_json_string(&out, type_name(message->type));
    out += ", \"state\": " + std::to_string(trans != nullptr ? trans->trans_state : 0);
    if (message->type == kTypeQuery) {
        append_text(&out, "query", trans != nullptr ? text_or_empty(trans->query) : "");
    }
    out += ", \"values\": [";
    bool first = true;
    for (const QueryValue *v = trans != nullptr ? trans->values : nullptr; v != nullptr;
         v = v->next) {
        out += first ? "" : ", ";
        first = false;
        out += "{\"state\": " + std::to_string(v->value_state);
        append_text(&out, "content", text_or_empty(v->content));
        out += '}';
    }
    // Tells which end's copy arrived first and was shown, since the other one is dropped by
    // first_copy.
    out += "], \"copy\": ";
    out += copy.direction == KEL_MONITOR_SENT ? "\"sent\"" : "\"received\"";
    // A negative result is a negated errno value, hence the sign change before strerror.
    if (copy.result < 0) {
        out += ", \"error\": ";
        append_json_string(&out, std::strerror(-copy.result));
    }
    out += "}\n";
    std::fputs(out.c_str(), stdout);
}

// Writes a head line and one indented line per value. Text from the datagram goes through
// printable(), so a line break inside a value cannot pass for a new record.
void show_plain(const Message *message, const kel_monitor_copy &copy) {
    std::string out = clock_text(false);
    if (message == nullptr) {
        out += " malformed datagram of " + std::to_string(copy.length - 1) + " bytes\n";
        std::fputs(out.c_str(), stdout);
        return;
    }
    const TransRecord *trans = message->trans;
    out += ' ' + printable(text_or_empty(message->sender)) + " \u2192 " +
           printable(text_or_empty(message->addressee)) + ' ' + type_name(message->type) + ' ' +
           printable(trans != nullptr ? text_or_empty(trans->trans_id) : "?") + " state " +
           std::to_string(trans != nullptr ? trans->trans_state : 0);
    // A reply shows whether more parts follow and how many values this part has; other types show
    // the query text instead.
    if (message->type == KEL_MSG_TYPE_REPLY && trans != nullptr) {
        out += trans->trans_state == KEL_TRANS_STATE_MORE ? " (more)" : " (last)";
        out += ", " + std::to_string(trans->value_count) +
               (trans->value_count == 1 ? " value" : " values");
    } else if (trans != nullptr) {
        out += ": " + printable(text_or_empty(trans->query));
    }
    if (copy.result < 0)
        out += std::string(" (not delivered: ") + std::strerror(-copy.result) + ")";
    out += '\n';
    for (const QueryValue *v = trans != nullptr ? trans->values : nullptr; v != nullptr;
         v = v->next)
        out += "    " + std::to_string(v->value_state) + ' ' +
               printable(text_or_empty(v->content)) + '\n';
    std::fputs(out.c_str(), stdout);
}

// Reports the running total, not the increase: if the count goes from 3 to 5, the second line says
// 5. The notice goes to stdout among the datagrams, so a reader sees where the gap lies.
void show_lost(Monitor *m) {
    const uint64_t lost = kel_monitor_lost(m->handle);
    if (lost == m->lost_shown) return;
    if (m->settings->json) {
        std::string out = "{\"time\": ";
        append_json_string(&out, clock_text(true));
        out += ", \"lost\": " + std::to_string(lost) + "}\n";
        std::fputs(out.c_str(), stdout);
    } else {
        std::printf("%s -- %" PRIu64 " copies lost so far: the monitor did not keep up\n",
                    clock_text(false).c_str(), lost);
    }
    m->lost_shown = lost;
}

// Takes each waiting copy through pairing, parsing, filter and display, then reports losses and
// flushes once for the whole batch. The copies beyond the limit are left for a later call.
void on_copies(int /*fd*/, uint32_t /*events*/, void *context) {
    auto *m = static_cast<Monitor *>(context);
    for (int i = 0; i < kCopiesPerWake; ++i) {
        kel_monitor_copy copy{};
        const int got = kel_monitor_read(m->handle, &copy);
        if (got <= 0) break;
        // Comes before the filter, since both copies of each datagram must be counted to cancel
        // out. It also means that a second copy costs a hash but no parsing.
        if (!first_copy(m, copy)) continue;
        Message *message = msg_parse(copy.data, copy.length);
        // A datagram that cannot be parsed has no names to compare, so it is shown whatever
        // patterns were given.
        if (message == nullptr || wanted(*m, message->sender, message->addressee)) {
            if (m->settings->json) {
                show_json(message, copy);
            } else {
                show_plain(message, copy);
            }
            ++m->shown;
        }
        msg_free(message);
    }
    show_lost(m);
    // Flushing after each batch lets a program at the other end of a pipe see the traffic as it
    // passes. When it fails, stopping the loop makes kel_loop_run return, and the flag keeps
    // run_monitor from starting it again.
    if (!flush_stdout("kelquery")) {
        m->output_closed = true;
        kel_loop_stop();
    }
}

}  // namespace

// Takes things in the order session, monitor, loop entry and gives them back in reverse. Each
// early return has to release what was acquired before it.
int run_monitor(const Settings &settings, char **services, int count) {
    for (int i = 0; i < count; ++i)
        if (services[i][0] == '\0') {
            std::fprintf(stderr, "kelquery: --monitor: an empty SERVICE name\n");
            return kExitUsage;
        }
    SignalWatch signals;
    if (const int failed = start_session(&signals); failed != 0) return failed;
    Monitor m;
    m.settings = &settings;
    m.patterns = services;
    m.pattern_count = count;
    if (const int opened = kel_monitor_open(&m.handle); opened < 0) {
        std::fprintf(stderr, "kelquery: cannot attach a monitor in %s: %s\n",
                     printable(kel_runtime_dir()).c_str(),
                     opened == -EBUSY   ? "16 monitors are attached already"
                     : opened == -EPERM ? "its " KEL_MONITOR_PREFIX
                                          " is not a plain file of this user that only it may write"
                                        : std::strerror(-opened));
        return kExitNotSent;
    }
    // The loop keeps the address of m, a local variable, so the descriptor must be removed before
    // this function returns.
    if (const int added = kel_loop_add_fd(kel_monitor_fd(m.handle), EPOLLIN, on_copies, &m);
        added < 0) {
        std::fprintf(stderr, "kelquery: event loop: %s\n", std::strerror(-added));
        kel_monitor_close(m.handle);
        return kExitNotSent;
    }
    // Notices go to stderr, which leaves stdout to the traffic, so that --json output can be read
    // by a program as it is.
    std::fprintf(stderr, "kelquery: monitoring %s\n", printable(kel_runtime_dir()).c_str());
    // kel_loop_run may return for other reasons, so the two end conditions are tested again before
    // each run.
    while (!signals.interrupted() && !m.output_closed) {
        const int ran = kel_loop_run();
        if (ran < 0) {
            std::fprintf(stderr, "kelquery: event loop: %s\n", std::strerror(-ran));
            break;
        }
    }
    // Removed while the handle is still open, because the descriptor is asked from it; the count
    // of lost copies is read before the close for the same reason.
    kel_loop_remove_fd(kel_monitor_fd(m.handle));
    const uint64_t lost = kel_monitor_lost(m.handle);
    kel_monitor_close(m.handle);
    std::fprintf(stderr,
                 "kelquery: monitor: %" PRIu64 " datagrams shown, %" PRIu64 " copies lost\n",
                 m.shown, lost);
    // Ctrl-C is signal 2 and gives 130.
    return signals.interrupted() ? kExitSignalBase + signals.signal() : kExitOk;
}

}  // namespace kel::tools
