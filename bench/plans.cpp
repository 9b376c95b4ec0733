// Reply plans: which values a reply carries, and the datagrams it takes on the
// host platform's wire. The bare baseline sends those very datagrams, so the
// kernel moves the same bytes for both.

#include <cstring>
#include <mutex>

#include "bench.h"
#include "kel_msg.h"
#include "kel_slab.h"
#include "slab_internal.h"
#include "wire_strings.h"

// The wire codec compiled into this program calls the platform library's
// internal allocator entry points, which the library does not export; these
// forward to its exported allocator. Only encoding is used here.
namespace kel::host {
void *slab_alloc(std::size_t size, const char *file, int line) noexcept {
    return slab_dcalloc(1, static_cast<int>(size), file, line);
}
void *slab_zalloc(std::size_t size, const char *file, int line) noexcept {
    return slab_dcalloc(1, static_cast<int>(size), file, line);
}
char *slab_strndup(const char *text, std::size_t n, const char *file, int line) noexcept {
    auto *copy = static_cast<char *>(slab_dcalloc(1, static_cast<int>(n + 1), file, line));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}
void slab_free(void *block) noexcept { slab_cbcontext_free(block, __FILE_NAME__, __LINE__); }
}  // namespace kel::host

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

std::vector<std::string> encode_plan(int plan, const std::string &trans_id) {
    const std::vector<std::string> &texts = plan_value_texts(plan);
    std::vector<kel_value> values(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) values[i] = kel_value{1, texts[i].c_str()};
    std::vector<std::string> datagrams;
    std::size_t offset = 0;
    do {
        std::string part;
        std::size_t consumed = 0;
        const int r = host::wire::encode_reply_part(part, kSampleService, kSampleClient,
                                                    trans_id.c_str(), values.data() + offset,
                                                    values.size() - offset, true, &consumed);
        if (r != 0) die("encode_reply_part", r);
        datagrams.push_back(std::move(part));
        offset += consumed;
    } while (offset < values.size());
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
    std::string text(text_length, 'q');
    std::string out;
    const int r =
        host::wire::encode_query(out, kSampleClient, kSampleService, id.c_str(), text.c_str());
    if (r != 0) die("encode_query", r);
    return out.size();
}

}  // namespace kel::bench
