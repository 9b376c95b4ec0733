// Messaging library, sending side: transaction queries with unguessable ids,
// encoded into a per-thread buffer and sent from the thread's endpoint.

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "comm.h"
#include "context.h"
#include "kel_msg.h"
#include "slab_internal.h"
#include "wire.h"

namespace kel::host {
namespace {

constexpr std::size_t kIdBytes = 16;  // 128 random bits per transaction id
// Ids drawn from one read of random bytes: getrandom of 512 bytes took 1.04 us
// here, of 16 bytes 0.25 us, so an id's randomness costs 0.03 us instead of
// 0.25 us, about 0.6 % of a round trip's CPU time.
constexpr std::size_t kPoolIds = 32;
// 32 hex digits, '-', up to 16 hex digits of the counter, NUL.
constexpr std::size_t kIdTextMax = 2 * kIdBytes + 1 + 16 + 1;

// Transactions of this thread that lost a reply part, because memory ran out
// while it was decoded or because the reply grew past its bounds. Their later
// parts are refused too, so that the receiver never completes a reply with a
// hole in it: it sees nothing, and its timeout ends the query as for a reply
// that never came. A few are kept, the oldest overwritten first; a receiver has
// one query outstanding at a time.
constexpr std::size_t kLostKept = 4;
// Queries sent lately, with what their replies have brought so far.
constexpr std::size_t kSentKept = 4;

// Bounds on what one reply may bring: its values, and the bytes of its parts.
// kel-sysinfo's largest answer (count 10000000: about 97 MB of parts) fits.
constexpr uint64_t kDefaultReplyValues = uint64_t{1} << 24;
constexpr uint64_t kDefaultReplyBytes = uint64_t{256} << 20;

}  // namespace

struct MsgThread {
    std::unique_ptr<char[]> encoded;  // encoding buffer, reused for every query sent
    unsigned char pool[kIdBytes * kPoolIds];
    std::size_t pool_used = sizeof pool;
    uint64_t counter = 0;
    char lost[kLostKept][kIdTextMax] = {};
    std::size_t next_lost = 0;
    struct Sent {
        char id[kIdTextMax];
        uint64_t values;
        uint64_t bytes;
    } sent[kSentKept] = {};
    std::size_t next_sent = 0;
};

void end_msg(MsgThread *msg) noexcept { delete msg; }

namespace {

// The calling thread's messaging state; nullptr when it cannot be made.
MsgThread *msg_thread() noexcept {
    ThreadContext &c = thread_context();
    if (c.msg != nullptr) return c.msg;
    if (c.ended || !own_thread_context(c)) return nullptr;
    c.msg = new (std::nothrow) MsgThread;
    return c.msg;
}

// A bound from the environment (a positive decimal number), else fallback.
uint64_t setting(const char *name, uint64_t fallback) noexcept {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0' && value > 0 && text[0] != '-' ? value : fallback;
}

uint64_t reply_values_bound() noexcept {
    static const uint64_t bound = setting("KEL_REPLY_MAX_VALUES", kDefaultReplyValues);
    return bound;
}

uint64_t reply_bytes_bound() noexcept {
    static const uint64_t bound = setting("KEL_REPLY_MAX_BYTES", kDefaultReplyBytes);
    return bound;
}

// Calls read_some(at, wanted) until size bytes are in out, retrying on EINTR;
// returns how many bytes it got.
template <typename ReadSome>
std::size_t read_fully(ReadSome read_some, unsigned char *out, std::size_t size,
                       std::size_t got) noexcept {
    while (got < size) {
        const ssize_t n = read_some(out + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return got;
}

bool fill_random(unsigned char *out, std::size_t size) noexcept {
    std::size_t got = read_fully(
        [](unsigned char *at, std::size_t n) { return ::getrandom(at, n, 0); }, out, size, 0);
    if (got == size) return true;
    // A kernel without getrandom: the same bytes from the device.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    got = read_fully([fd](unsigned char *at, std::size_t n) { return ::read(fd, at, n); }, out,
                     size, got);
    ::close(fd);
    return got == size;
}

// Writes a fresh id: 128 random bits and the thread's counter, as hex text. The
// random part makes it unguessable; the counter keeps ids of this thread
// distinct even if the random source were to repeat itself.
bool make_id(MsgThread &t, char *out) noexcept {
    if (t.pool_used + kIdBytes > sizeof t.pool) {
        if (!fill_random(t.pool, sizeof t.pool)) return false;
        t.pool_used = 0;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    char *p = out;
    for (std::size_t i = 0; i < kIdBytes; ++i) {
        const unsigned char byte = t.pool[t.pool_used + i];
        *p++ = kHex[byte >> 4];
        *p++ = kHex[byte & 15];
    }
    std::memset(t.pool + t.pool_used, 0, kIdBytes);  // an id's bits are used once
    t.pool_used += kIdBytes;
    *p++ = '-';
    uint64_t counter = ++t.counter;
    char digits[16];
    int n = 0;
    do {
        digits[n++] = kHex[counter & 15];
        counter >>= 4;
    } while (counter != 0);
    while (n > 0) *p++ = digits[--n];
    *p = '\0';
    return true;
}

// The query and its texts in one allocator block: one allocation per query.
TransQuery *make_query(const char *sender, const char *addressee, int flags,
                       const char *text) noexcept {
    if (addressee == nullptr || text == nullptr) return nullptr;
    if (comm_name_length(addressee) == 0) return nullptr;  // a name, never a path
    MsgThread *t = msg_thread();
    char id[kIdTextMax];
    if (t == nullptr || !make_id(*t, id)) return nullptr;
    const std::size_t sender_size = sender != nullptr ? std::strlen(sender) + 1 : 0;
    const std::size_t addressee_size = std::strlen(addressee) + 1;
    const std::size_t id_size = std::strlen(id) + 1;
    const std::size_t text_size = std::strlen(text) + 1;
    const std::size_t total =
        sizeof(TransQuery) + sender_size + addressee_size + id_size + text_size;
    auto *query = static_cast<TransQuery *>(KEL_SLAB_ZALLOC(total));
    if (query == nullptr) return nullptr;
    char *p = reinterpret_cast<char *>(query + 1);
    auto place = [&p](const char *source, std::size_t size) {
        char *at = p;
        std::memcpy(at, source, size);
        p += size;
        return at;
    };
    query->sender = sender != nullptr ? place(sender, sender_size) : nullptr;
    query->addressee = place(addressee, addressee_size);
    query->trans_id = place(id, id_size);
    query->query = place(text, text_size);
    query->flags = flags;
    query->length = static_cast<int32_t>(text_size - 1 > INT32_MAX ? INT32_MAX : text_size - 1);
    return query;
}

int send_query(TransQuery *query) noexcept {
    if (query == nullptr) return -EINVAL;
    struct Release {
        TransQuery *query;
        ~Release() { KEL_SLAB_FREE(query); }  // the query is ours whatever happens
    } release{query};
    // Replies come to the socket the thread is attached with.
    const char *own_name = comm_name();
    if (own_name == nullptr) return -ENOTCONN;
    const char *sender = query->sender != nullptr ? query->sender : own_name;
    MsgThread *t = msg_thread();
    if (t == nullptr) return -ENOMEM;
    std::unique_ptr<char[]> &buffer = t->encoded;
    if (!buffer) buffer.reset(new (std::nothrow) char[wire::kEncodeBuffer]);
    if (!buffer) return -ENOMEM;
    wire::Encoded out{};
    const int encoded = wire::encode_query(buffer.get(), &out, sender, query->addressee,
                                           query->trans_id, query->query);
    if (encoded < 0) return encoded;
    // The terminating NUL is not sent: the receiver adds its own.
    const int sent = comm_send(query->addressee, out.data, out.size - 1);
    if (sent == 0) {
        // Its reply is counted against the bounds from now on.
        MsgThread::Sent &slot = t->sent[t->next_sent];
        t->next_sent = (t->next_sent + 1) % kSentKept;
        const std::size_t n = std::strlen(query->trans_id);
        if (n < kIdTextMax) {
            std::memcpy(slot.id, query->trans_id, n + 1);
        } else {
            slot.id[0] = '\0';
        }
        slot.values = 0;
        slot.bytes = 0;
    }
    return sent;
}

void remember_lost(MsgThread &t, const char *id) noexcept {
    std::memcpy(t.lost[t.next_lost], id, kIdTextMax);
    t.next_lost = (t.next_lost + 1) % kLostKept;
}

bool forget_lost(MsgThread &t, const char *id, bool last_part) noexcept {
    for (char *kept : t.lost) {
        if (kept[0] != '\0' && std::strcmp(kept, id) == 0) {
            if (last_part) kept[0] = '\0';  // the transaction is over
            return true;
        }
    }
    return false;
}

// Counts a reply part against the bounds of its query; false once the reply has
// grown past them (the part, and every later one, is then refused).
bool within_bounds(MsgThread &t, const TransRecord &record, int length) noexcept {
    for (MsgThread::Sent &sent : t.sent) {
        if (sent.id[0] == '\0' || std::strcmp(sent.id, record.trans_id) != 0) continue;
        sent.values += static_cast<uint64_t>(record.value_count);
        sent.bytes += static_cast<uint64_t>(length);
        if (sent.values <= reply_values_bound() && sent.bytes <= reply_bytes_bound()) return true;
        if (record.trans_state != KEL_TRANS_STATE_LAST) remember_lost(t, sent.id);
        sent.id[0] = '\0';
        return false;
    }
    return true;  // not a reply to a query of ours: the receiver drops it
}

Message *parse(char *data, int length) noexcept {
    if (data == nullptr || length <= 0) return nullptr;
    MsgThread *t = msg_thread();
    if (t == nullptr) return nullptr;
    char lost[kIdTextMax];
    Message *message = wire::decode(data, static_cast<std::size_t>(length), lost, sizeof lost);
    if (message == nullptr) {
        if (lost[0] != '\0' && !forget_lost(*t, lost, false)) remember_lost(*t, lost);
        return nullptr;
    }
    const TransRecord *record = message->trans;
    if (message->type == KEL_MSG_TYPE_REPLY && record != nullptr &&
        (forget_lost(*t, record->trans_id, record->trans_state == KEL_TRANS_STATE_LAST) ||
         !within_bounds(*t, *record, length))) {
        wire::free_message(message);
        return nullptr;
    }
    return message;
}

}  // namespace
}  // namespace kel::host

TransQuery *msgr_makeTransQuery(const char *sender, const char *addressee, int flags,
                                const char *query) {
    return kel::host::make_query(sender, addressee, flags, query);
}

int msg_send(TransQuery *query) { return kel::host::send_query(query); }

Message *msg_parse(char *data, int length) { return kel::host::parse(data, length); }

void msg_free(Message *message) { kel::host::wire::free_message(message); }

void msg_free_values(QueryValue *first) { kel::host::wire::free_values(first); }
