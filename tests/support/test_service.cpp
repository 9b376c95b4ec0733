// The scripted service of the tests on the host platform: binds the name given
// as its first argument in $KEL_RUNTIME_DIR, writes "ready" on stdout and
// answers until its stdin closes. Exit status 0 only when it closed cleanly,
// every reply was sent and no allocator block is left alive.
//
// usage: test_service NAME [GENERATION [DIE_ON_QUERY]]
// GENERATION (default 1) tags the "tag" answers; with DIE_ON_QUERY N > 0 the
// process ends, unanswered, on its Nth query. The queries it answers are listed
// at ServiceProcess in support.h.

#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kelhost.h"

namespace {

// Answers scripted queries from an event loop until stdin closes. main opens the service, watches
// stdin and runs the loop; on_query splits each query into a verb and an argument and replies
// through answer, at once or later. g_state carries what must outlive one callback: stored values,
// counters and the queries put aside. Those are copied as strings, so a reply can go out after the
// callback that received the query has returned. Failed replies are only counted while the loop
// runs and become the exit status at the end.
struct Held {
    std::string sender;
    std::string trans_id;
    std::string text;
};

struct State {
    int generation = 1;
    // 0 matches no query: on_query increments the count before comparing, so the first query is
    // number 1.
    long die_on_query = 0;
    long queries = 0;
    std::map<std::string, std::string> store;
    std::vector<Held> held;     // "hold"
    std::vector<Held> barrier;  // "barrier"
    int failures = 0;           // replies that failed
};

State g_state;

// Sends one reply part with one value per text, all of the same state; empty texts give a part
// without values. last 0 leaves the transaction open for a further part.
void answer(kel_service *service, const char *sender, const char *trans_id,
            const std::vector<std::string> &texts, int state = 1, int last = 1) {
    std::vector<kel_value> values;
    values.reserve(texts.size());
    // Each value only points into texts, which the caller keeps alive until the reply call has
    // returned.
    for (const std::string &t : texts) values.push_back(kel_value{state, t.c_str()});
    const int result = kel_service_reply(service, sender, trans_id, values.data(),
                                         static_cast<int>(values.size()), last);
    if (result != 0) {
        std::fprintf(stderr, "test_service: reply failed: %s\n", std::strerror(-result));
        ++g_state.failures;
    }
}

void on_query(kel_service *service, const kel_query *query, void * /*context*/) {
    const std::string text = query->text;
    // "echo a b" gives verb "echo" and arg "a b". Without a blank, substr(0, npos) takes the whole
    // text as the verb.
    const std::size_t space = text.find(' ');
    const std::string verb = text.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : text.substr(space + 1);
    const char *sender = query->sender;
    const char *id = query->trans_id;
    // Counted for every verb, before any answer. With 3, two queries are answered and the third
    // ends the process; _exit skips kel_service_close and the checks at the end of main.
    if (++g_state.queries == g_state.die_on_query) ::_exit(0);

    if (verb == "echo") {
        answer(service, sender, id, {arg});
    } else if (verb == "tag") {
        answer(service, sender, id, {std::to_string(g_state.generation) + ":" + arg});
    } else if (verb == "count") {
        std::vector<std::string> texts;
        const long n = std::strtol(arg.c_str(), nullptr, 10);
        for (long i = 1; i <= n; ++i) texts.push_back(std::to_string(i));
        answer(service, sender, id, texts);
    } else if (verb == "bulk") {
        long n = 0, size = 0;
        std::sscanf(arg.c_str(), "%ld %ld", &n, &size);
        std::vector<std::string> texts;
        for (long i = 1; i <= n; ++i) {
            std::string t = std::to_string(i) + ":";
            // Pads or cuts to the exact size: "bulk 2 5" gives "1:xxx" and "2:xxx", while size 1
            // leaves just "1".
            t.resize(static_cast<std::size_t>(size), 'x');
            texts.push_back(t);
        }
        answer(service, sender, id, texts);
    } else if (verb == "big") {
        const long n = std::strtol(arg.c_str(), nullptr, 10);
        // A negative n counts as 0; cast directly, it would become a huge length.
        std::string content(static_cast<std::size_t>(n > 0 ? n : 0), 'a');
        // A repeating alphabet shows where bytes are lost or shifted; "big 28" ends in "ab".
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 26);
        answer(service, sender, id, {content});
    } else if (verb == "parts") {
        long parts = 0, per_part = 0;
        std::sscanf(arg.c_str(), "%ld %ld", &parts, &per_part);
        for (long p = 0; p < parts; ++p) {
            std::vector<std::string> texts;
            for (long v = 0; v < per_part; ++v)
                texts.push_back("p" + std::to_string(p) + ".v" + std::to_string(v));
            // Only the final part closes the transaction: "parts 2 1" sends p0.v0 with last 0,
            // then p1.v0 with last 1.
            answer(service, sender, id, texts, 1, p == parts - 1 ? 1 : 0);
        }
    } else if (verb == "die-after-more") {
        answer(service, sender, id, {"first"}, 1, 0);
        ::_exit(0);
    } else if (verb == "die") {
        ::_exit(0);
    } else if (verb == "none") {
        answer(service, sender, id, {});
    } else if (verb == "silent") {
    } else if (verb == "hold") {
        g_state.held.push_back(Held{sender, id, arg});
    } else if (verb == "release") {
        // The held queries are answered before the releasing one, and the list is cleared so that
        // a second "release" does not answer them again.
        for (const Held &h : g_state.held)
            answer(service, h.sender.c_str(), h.trans_id.c_str(), {"late"});
        g_state.held.clear();
        answer(service, sender, id, {"released"});
    } else if (verb == "wrongid" || verb == "onlywrongid") {
        const std::string other = std::string(id) + "0";
        answer(service, sender, other.c_str(), {"wrong"});
        if (verb == "wrongid") answer(service, sender, id, {arg});
    } else if (verb == "barrier") {
        char *rest = nullptr;
        const long n = std::strtol(arg.c_str(), &rest, 10);
        // For "barrier 3 x", rest points at " x" and the stored text is "x".
        g_state.barrier.push_back(Held{sender, id, *rest == ' ' ? rest + 1 : rest});
        // n comes from the query that just arrived. With 3, two queries wait and the third answers
        // all three in order of arrival, each with its own text.
        if (static_cast<long>(g_state.barrier.size()) >= n) {
            for (const Held &h : g_state.barrier)
                answer(service, h.sender.c_str(), h.trans_id.c_str(), {h.text});
            g_state.barrier.clear();
        }
    } else if (verb == "set") {
        const std::size_t split = arg.find(' ');
        g_state.store[arg.substr(0, split)] =
            split == std::string::npos ? "" : arg.substr(split + 1);
        answer(service, sender, id, {"ok"});
    } else if (verb == "get") {
        const auto found = g_state.store.find(arg);
        if (found != g_state.store.end()) {
            answer(service, sender, id, {found->second});
        } else {
            // The state -1 tells a missing key from one stored with an empty value.
            answer(service, sender, id, {"unknown key"}, -1);
        }
    } else {
        answer(service, sender, id, {"unknown query"}, -1);
    }
}

void on_input(int fd, uint32_t /*events*/, void * /*context*/) {
    char buffer[64];
    if (::read(fd, buffer, sizeof buffer) <= 0) kel_loop_stop();  // the test is done with us
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: test_service NAME [GENERATION [DIE_ON_QUERY]]\n");
        return 2;
    }
    if (argc > 2) g_state.generation = std::atoi(argv[2]);
    if (argc > 3) g_state.die_on_query = std::atol(argv[3]);
    kel_service *service = nullptr;
    const int opened = kel_service_open(argv[1], on_query, nullptr, &service);
    if (opened != 0) {
        std::fprintf(stderr, "test_service: cannot open %s: %s (%s)\n", argv[1],
                     std::strerror(-opened), kel_runtime_dir_error());
        return 1;
    }
    if (kel_loop_add_fd(0, EPOLLIN, on_input, nullptr) != 0) return 1;
    std::printf("ready\n");
    // Into a pipe stdout is fully buffered, so without the flush a test waiting for the line would
    // not get it.
    std::fflush(stdout);
    const int ran = kel_loop_run();
    kel_loop_remove_fd(0);
    kel_service_close(service);
    if (ran != 0) return 1;
    if (g_state.failures != 0) return 4;
    // Counted after the service is closed, so its own blocks are not taken for leaks.
    return kel_slab_live() == 0 ? 0 : 3;
}
