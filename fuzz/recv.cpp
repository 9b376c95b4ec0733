// Fuzzes the library's receive path through the real host platform: with a query
// pending, arbitrary datagrams arrive on the client's socket and go through the
// communication layer into the library's receive handler, exactly as a hostile
// or broken peer's would.
//
// Set-up, once: a private runtime directory, a stand-in service "fuzzsvc" bound
// on this thread's loop that records the transaction id of each query it gets,
// and the library attached on the same thread.
//
// Per input: QueryAsync("fuzzsvc:q") and run the loop until the service saw the
// query. The input is cut into datagrams at kSplit; in each, every kIdToken is
// replaced by the pending transaction id and every kMeToken by the client's
// name (so that the fuzzer can reach the accepting branches, not only the
// rejections). Each datagram is sent to the
// client's socket from an unbound socket of this process and the loop is run
// until nothing is left to dispatch. Then QueryAsyncExit(0).
//
// Checked: no crash or sanitizer finding; every list handed to the callback is
// well linked and its texts readable; at most one completion per query; after
// QueryAsyncExit(0) the allocator holds exactly the blocks it held before the
// input (nothing leaked, nothing released twice).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_target.h"
#include "kelhost.h"
#include "kelquery.h"

namespace {

constexpr char kService[] = "fuzzsvc";
constexpr char kQuery[] = "fuzzsvc:q";
constexpr char kIdToken[] = "@ID@";
constexpr char kMeToken[] = "@ME@";
constexpr char kSplit[] = "\n@@\n";
constexpr int kMaxDatagrams = 64;

struct Harness {
    std::string dir;
    kel_service *service = nullptr;
    std::string trans_id;
    std::string name;  // the client's own
    bool got_query = false;
    int completions = 0;
    sockaddr_un client{};
    socklen_t client_len = 0;
    int out_fd = -1;
    size_t baseline = 0;
};

Harness *h;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "recv fuzz: %s\n", what);
    kel_slab_report();
    std::abort();
}

void on_query(kel_service * /*service*/, const kel_query *query, void * /*context*/) {
    h->trans_id = query->trans_id;
    h->got_query = true;
}

void on_done(QueryValue *values) {
    if (++h->completions > 1) fail("more than one completion for one query");
    size_t total = 0;
    for (QueryValue *v = values; v != nullptr; v = v->next) {
        if (v->next != nullptr && v->next->prev != v) fail("value list badly linked");
        if (v->content != nullptr) total += std::strlen(v->content);  // readable to its NUL
        if (total > (1u << 24)) fail("value list longer than any datagram");
    }
}

// Runs the loop until it has nothing left to dispatch, or until done() holds.
template <typename Pred>
bool run_until(Pred done, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (kel_loop_run_once(static_cast<int>(left.count())) < 0) fail("loop failed");
    }
    return true;
}

void drain() {
    for (int i = 0; i < 1000; ++i) {
        const int n = kel_loop_run_once(0);
        if (n < 0) fail("loop failed");
        if (n == 0) return;
    }
    fail("loop never ran dry");
}

void start_query() {
    if (QueryAsyncInit(on_done) != 0) fail("QueryAsyncInit failed");
    h->got_query = false;
    h->completions = 0;
    if (QueryAsync(kQuery) != 0) fail("QueryAsync failed");
    if (!run_until([] { return h->got_query; }, 10000)) fail("the service never saw the query");
}

void send_datagram(const std::string &bytes) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const ssize_t n = ::sendto(h->out_fd, bytes.data(), bytes.size(), MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr *>(&h->client), h->client_len);
        if (n >= 0 || errno == EMSGSIZE) return;  // too big for the socket: never arrives
        if (errno != EAGAIN && errno != ENOBUFS && errno != EINTR) fail("sendto failed");
        drain();
    }
    fail("the client's socket never took the datagram");
}

void replace_all(std::string &chunk, const char *token, size_t token_length,
                 const std::string &by) {
    for (size_t at = chunk.find(token); at != std::string::npos;
         at = chunk.find(token, at + by.size())) {
        chunk.replace(at, token_length, by);
    }
}

std::string with_tokens(std::string chunk) {
    replace_all(chunk, kIdToken, sizeof kIdToken - 1, h->trans_id);
    replace_all(chunk, kMeToken, sizeof kMeToken - 1, h->name);
    return chunk;
}

void teardown() {
    if (h == nullptr) return;
    QueryAsyncExit(1);
    kel_service_close(h->service);
    if (h->out_fd >= 0) ::close(h->out_fd);
    ::rmdir(h->dir.c_str());
}

void setup() {
    h = new Harness;
    char dir[] = "/tmp/kel-fuzz-recv-XXXXXX";
    if (::mkdtemp(dir) == nullptr) fail("mkdtemp failed");
    h->dir = dir;
    ::setenv("KEL_RUNTIME_DIR", dir, 1);
    if (kel_service_open(kService, on_query, nullptr, &h->service) != 0) fail("no service");
    if (QueryAsyncInit(on_done) != 0) fail("QueryAsyncInit failed");
    h->name = kel_commgetname();
    const std::string path = h->dir + "/" + h->name;
    if (path.size() >= sizeof h->client.sun_path) fail("client path too long");
    h->client.sun_family = AF_UNIX;
    std::memcpy(h->client.sun_path, path.c_str(), path.size() + 1);
    h->client_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    h->out_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (h->out_fd < 0) fail("no socket");
    std::atexit(teardown);

    // One full cycle first, answered by the service itself, so that whatever the
    // platform makes once per thread is in the baseline, and so that a harness
    // that could no longer reach the library's accepting path fails loudly.
    start_query();
    const kel_value ok{1, "ok"};
    if (kel_service_reply(h->service, h->name.c_str(), h->trans_id.c_str(), &ok, 1, 1) != 0)
        fail("the service could not answer");
    if (!run_until([] { return h->completions == 1; }, 10000)) fail("a genuine reply was refused");
    QueryAsyncExit(0);
    drain();
    h->baseline = kel_slab_live();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (h == nullptr) setup();
    const std::string input(reinterpret_cast<const char *>(data), size);

    start_query();
    size_t from = 0;
    for (int sent = 0; sent < kMaxDatagrams && from <= input.size(); ++sent) {
        size_t to = input.find(kSplit, from);
        if (to == std::string::npos) to = input.size();
        send_datagram(with_tokens(input.substr(from, to - from)));
        drain();
        from = to + sizeof kSplit - 1;
    }
    QueryAsyncExit(0);
    drain();
    if (kel_slab_live() != h->baseline) fail("allocator blocks changed across one input");
    return 0;
}
