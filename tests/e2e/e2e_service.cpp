// Test service for the end-to-end tests: binds the name given as its argument
// in $KEL_RUNTIME_DIR, writes "ready" on stdout and answers until its stdin
// closes. Exit status 0 only when it closed cleanly with no allocator block
// left alive.
//
// Queries (the first word selects; the rest is the argument):
//   echo TEXT           one value: TEXT
//   count N             N values "1".."N" in one answer (split into parts)
//   bulk N SIZE         N values of SIZE bytes, "<i>:" padded with 'x'
//   parts K             K answers of one value each ("p1".."pK"), only the last final
//   none                a final part without values
//   silent              no answer
//   hold                no answer now; kept for "release"
//   release             answers the held query with "late", then this one with "released"
//   wrongid TEXT        "wrong" to another transaction id, then TEXT to the right one
//   onlywrongid         only the answer to another transaction id
//   barrier N TEXT      held until N barrier queries arrived, then each gets its TEXT
//   set KEY VALUE       stores VALUE, answers "ok"
//   get KEY             the stored value, or state -1 "unknown key"
//   anything else       state -1 "unknown query"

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

struct Held {
    std::string sender;
    std::string trans_id;
    std::string text;
};

struct State {
    std::map<std::string, std::string> store;
    std::vector<Held> held;     // "hold"
    std::vector<Held> barrier;  // "barrier"
    int failures = 0;           // replies that failed
};

State g_state;

void answer(kel_service *service, const char *sender, const char *trans_id,
            const std::vector<std::string> &texts, int state = 1, int last = 1) {
    std::vector<kel_value> values;
    values.reserve(texts.size());
    for (const std::string &t : texts) values.push_back(kel_value{state, t.c_str()});
    const int result = kel_service_reply(service, sender, trans_id, values.data(),
                                         static_cast<int>(values.size()), last);
    if (result != 0) {
        std::fprintf(stderr, "e2e_service: reply failed: %s\n", std::strerror(-result));
        ++g_state.failures;
    }
}

void on_query(kel_service *service, const kel_query *query, void * /*context*/) {
    const std::string text = query->text;
    const std::size_t space = text.find(' ');
    const std::string verb = text.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : text.substr(space + 1);
    const char *sender = query->sender;
    const char *id = query->trans_id;

    if (verb == "echo") {
        answer(service, sender, id, {arg});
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
            t.resize(static_cast<std::size_t>(size), 'x');
            texts.push_back(t);
        }
        answer(service, sender, id, texts);
    } else if (verb == "parts") {
        const long k = std::strtol(arg.c_str(), nullptr, 10);
        for (long i = 1; i <= k; ++i)
            answer(service, sender, id, {"p" + std::to_string(i)}, 1, i == k ? 1 : 0);
    } else if (verb == "none") {
        answer(service, sender, id, {});
    } else if (verb == "silent") {
    } else if (verb == "hold") {
        g_state.held.push_back(Held{sender, id, arg});
    } else if (verb == "release") {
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
        g_state.barrier.push_back(Held{sender, id, *rest == ' ' ? rest + 1 : rest});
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
    if (argc != 2) {
        std::fprintf(stderr, "usage: e2e_service NAME\n");
        return 2;
    }
    kel_service *service = nullptr;
    const int opened = kel_service_open(argv[1], on_query, nullptr, &service);
    if (opened != 0) {
        std::fprintf(stderr, "e2e_service: cannot open %s: %s (%s)\n", argv[1],
                     std::strerror(-opened), kel_runtime_dir_error());
        return 1;
    }
    if (kel_loop_add_fd(0, EPOLLIN, on_input, nullptr) != 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    const int ran = kel_loop_run();
    kel_loop_remove_fd(0);
    kel_service_close(service);
    if (ran != 0) return 1;
    if (g_state.failures != 0) return 4;
    return kel_slab_live() == 0 ? 0 : 3;
}
