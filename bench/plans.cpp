// Reply plans: which values a reply carries, and the datagrams it takes on the
// host platform's wire. The bare baseline sends those very datagrams, so the
// kernel moves the same bytes for both.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "bench.h"
#include "kel_msg.h"
#include "kelhost.h"

namespace kel::bench {

namespace {

constexpr const char *kQueries[kPlanCount] = {"short", "bulk 10", "bulk 1000", "bulk 100000",
                                              "bulk 1000000"};

// Names as long as the real ones: a client is "extern.<pid>.<tid>".
constexpr const char *kSampleClient = "extern.1234567.1234567";
constexpr const char *kSampleService = "bench-0";

// A transaction id as the messaging library makes them; only its length matters.
std::string sample_trans_id() {
    TransQuery *query = msgr_makeTransQuery(kSampleClient, "bench-none", 0, "x");
    if (query == nullptr) die("msgr_makeTransQuery", 0);
    std::string id = query->trans_id != nullptr ? query->trans_id : "";
    msg_send(query);  // hands the query back; nobody listens under that name
    return id;
}

// The datagrams of one reply exactly as the platform sends them: a service of
// this program answers a socket of its own, named like a client, on a thread of
// its own. Each datagram keeps a terminating NUL, as the platform's receiver
// sees it.
std::vector<std::string> encode_plan(int plan, const std::string &trans_id) {
    std::vector<std::string> datagrams;
    std::thread([&] {
        const char *dir = kel_runtime_dir();
        if (dir == nullptr) die(kel_runtime_dir_error(), 0);
        // Names as long as the samples, of this process alone: the service's
        // process and the clients' make their plans at the same time.
        char client[32], service_name[16];
        std::snprintf(client, sizeof client, "extern.%07d.1234567", int(getpid() % 10000000));
        std::snprintf(service_name, sizeof service_name, "bp%05d", int(getpid() % 100000));
        static_assert(sizeof "extern.1234567.1234567" == 23 && sizeof "bench-0" == 8,
                      "plan names as long as the samples");
        const std::string path = std::string(dir) + "/" + client;
        const int sink = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        unlink(path.c_str());
        if (sink < 0 || bind(sink, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            die("bind", errno);
        kel_service *service = nullptr;
        const int opened = kel_service_open(
            service_name, [](kel_service *, const kel_query *, void *) {}, nullptr, &service);
        if (opened != 0) die("kel_service_open", opened);

        const std::vector<std::string> &texts = plan_value_texts(plan);
        std::vector<kel_value> values(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) values[i] = kel_value{1, texts[i].c_str()};
        const int r = kel_service_reply(service, client, trans_id.c_str(), values.data(),
                                        static_cast<int>(values.size()), 1);
        if (r != 0) die("kel_service_reply", r);
        // Parts the socket has no room for go out on this thread's loop.
        std::vector<char> buffer(65536);
        for (bool last = false; !last;) {
            const ssize_t n = recv(sink, buffer.data(), buffer.size(), 0);
            if (n < 0) {
                if (errno != EAGAIN) die("recv", errno);
                kel_loop_run_once(10);
                continue;
            }
            datagrams.emplace_back(buffer.data(), static_cast<std::size_t>(n));
            datagrams.back().push_back('\0');
            last = datagrams.back().compare(0, 9, "KQ1 10 2 ") == 0;
        }
        kel_service_close(service);
        close(sink);
        unlink(path.c_str());
    }).join();
    return datagrams;
}

}  // namespace

const char *plan_query(int plan) { return plan >= 0 && plan < kPlanCount ? kQueries[plan] : ""; }

int plan_of_query(const char *text) {
    for (int plan = 0; plan < kPlanCount; ++plan)
        if (std::strcmp(text, kQueries[plan]) == 0) return plan;
    return -1;
}

const std::vector<std::string> &plan_value_texts(int plan) {
    static std::once_flag once;
    static std::vector<std::string> texts[kPlanCount];
    std::call_once(once, [] {
        char text[16];
        for (int p = 0; p < kPlanCount; ++p) {
            const int n = plan_values(p);
            texts[p].reserve(n);
            for (int i = 0; i < n; ++i) {
                if (p == kPlanShort) {
                    texts[p].emplace_back(kShortValue);
                } else {
                    value_text(i, text);
                    texts[p].emplace_back(text);
                }
            }
        }
    });
    return texts[plan];
}

const std::vector<std::string> &plan_datagrams(int plan) {
    static std::once_flag once;
    static std::vector<std::string> plans[kPlanCount];
    std::call_once(once, [] {
        const std::string id = sample_trans_id();
        for (int p = 0; p < kPlanCount; ++p) plans[p] = encode_plan(p, id);
    });
    return plans[plan];
}

std::size_t query_datagram_size(std::size_t text_length) {
    static std::once_flag once;
    static std::string id;
    std::call_once(once, [] { id = sample_trans_id(); });
    // The first line, the three names and the text, a line each (nothing in
    // them needs an escape), and the NUL the receiver sees: docs/wire-format.md.
    return std::strlen("KQ1 9 1 0\n") + std::strlen(kSampleClient) + 1 +
           std::strlen(kSampleService) + 1 + id.size() + 1 + text_length + 1 + 1;
}

}  // namespace kel::bench
