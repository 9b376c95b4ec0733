// Wire form of the host platform's datagrams (docs/wire-format.md): encoding
// into a caller's buffer and strict, bounded decoding into message records.
// Pure: bytes in, records out.

#include "wire.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "slab_internal.h"

namespace kel::host::wire {
namespace {

constexpr char kMagic[] = "KQ";
constexpr std::size_t kMagicLength = sizeof(kMagic) - 1;

constexpr std::size_t kHeadroom = kEncodeBuffer - kMaxDatagram;

constexpr char kHex[] = "0123456789abcdef";

// Bytes that stand for themselves in a text: printable ASCII but the backslash,
// and every byte from 0x80 on. The others are escaped; NUL cannot occur.
constexpr bool is_plain(unsigned char c) { return c >= 0x20 && c != '\\' && c != 0x7f; }

// ---- the plain-byte scan ----
//
// Encoding and decoding both look for the first byte of a text that is not
// plain; most texts have none, so the scan usually runs to the text's end. It
// takes 16 bytes at a time (SSE2 on x86-64, two 64-bit words elsewhere), then
// one word, then single bytes. Against a byte loop in the same places
// (callgrind, kelbench --kel-only): client instructions per 1,000-value reply
// 138.9 k -> 82.7 k, service 159.1 k -> 87.0 k; per round trip 5,986 -> 4,937
// and 4,073 -> 2,968.

// The high bit of each byte of x that is not plain (and of some bytes behind
// such a byte, which do not matter where only the first one is looked for).
inline std::uint64_t not_plain_bytes(std::uint64_t x) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    const std::uint64_t backslash = x ^ (kOnes * '\\');
    const std::uint64_t del = x ^ (kOnes * 0x7f);
    return (((x - kOnes * 0x20) & ~x) | ((backslash - kOnes) & ~backslash) |
            ((del - kOnes) & ~del)) &
           kHighs;
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kWordScan = true;
#else
constexpr bool kWordScan = false;
#endif

// Index of the first byte of the 8 at p that is not plain; 8 when all are.
inline unsigned first_not_plain8(const char *p) {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    const std::uint64_t bad = not_plain_bytes(x);
    return bad != 0 ? static_cast<unsigned>(__builtin_ctzll(bad)) / 8 : 8;
}

#if defined(__SSE2__)
// Bit i set when byte i of the 16 at p is not plain.
inline unsigned not_plain_mask16(const char *p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    // Bytes 0x00..0x1f are those that the unsigned minimum with 0x1f leaves alone.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1f)), x);
    const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
    const __m128i del = _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7f));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(control, backslash), del)));
}
#endif

// Index of the first byte of the 16 at p that is not plain; 16 when all are.
inline unsigned first_not_plain16(const char *p) {
#if defined(__SSE2__)
    const unsigned mask = not_plain_mask16(p);
    return mask != 0 ? static_cast<unsigned>(__builtin_ctz(mask)) : 16;
#else
    const unsigned low = first_not_plain8(p);
    return low < 8 ? low : 8 + first_not_plain8(p + 8);
#endif
}

// The first byte in [p, end) that is not plain, or end. Reads whole blocks
// where they lie before readable_end (at or behind end); bytes behind end do
// not count.
inline const char *skip_plain(const char *p, const char *end, const char *readable_end) {
    if (kWordScan) {
        while (readable_end - p >= 16) {
            const unsigned n = first_not_plain16(p);
            if (n < 16 || end - p <= 16) return std::min(p + n, end);
            p += 16;
        }
        if (p < end && readable_end - p >= 8) {
            const unsigned n = first_not_plain8(p);
            if (n < 8 || end - p <= 8) return std::min(p + n, end);
            p += 8;
        }
    }
    while (p < end && is_plain(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// Copies n bytes from t to w; small copies move in two overlapping words.
// Reads nothing behind t + n, writes nothing behind w + n.
inline void copy_text(char *w, const char *t, std::size_t n) {
    if (n >= 8 && n <= 16) {
        std::uint64_t a, b;
        std::memcpy(&a, t, 8);
        std::memcpy(&b, t + n - 8, 8);
        std::memcpy(w, &a, 8);
        std::memcpy(w + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        std::uint32_t a, b;
        std::memcpy(&a, t, 4);
        std::memcpy(&b, t + n - 4, 4);
        std::memcpy(w, &a, 4);
        std::memcpy(w + n - 4, &b, 4);
    } else {
        std::memcpy(w, t, n);
    }
}

// Copies a text of n <= 16 bytes from t to w as copy_text does, and tells
// whether all its bytes are plain. The check runs on the words in registers:
// reading the copy back stalls on the stores just made (perf put half of the
// encoder's samples on that read), and without it kelbench's CPU per
// 1,000,000-value reply fell from 2.2-2.4 to 1.7 times the walking bare's.
inline bool copy_short_plain(char *w, const char *t, std::size_t n) {
    if (n >= 8) {
        std::uint64_t a, b;
        std::memcpy(&a, t, 8);
        std::memcpy(&b, t + n - 8, 8);
        std::memcpy(w, &a, 8);
        std::memcpy(w + n - 8, &b, 8);
        return (not_plain_bytes(a) | not_plain_bytes(b)) == 0;
    }
    if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, t, 4);
        std::memcpy(&b, t + n - 4, 4);
        std::memcpy(w, &a, 4);
        std::memcpy(w + n - 4, &b, 4);
        return not_plain_bytes(a | (std::uint64_t{b} << 32)) == 0;
    }
    bool plain = true;
    for (std::size_t i = 0; i < n; ++i) {
        w[i] = t[i];
        plain = plain && is_plain(static_cast<unsigned char>(t[i]));
    }
    return plain;
}

// Writes the escaped form of text at w, every byte before limit; advances w.
// False, with w somewhere before limit, when the text does not fit.
bool put_escaped(char *&w_ret, const char *limit, const char *text) {
    // A local cursor: stores through it cannot alias it, so it stays in a register.
    char *w = w_ret;
    const char *t = text;
    const char *const end = t + std::strlen(t);
    bool fits = true;
    for (;;) {
        // The plain run goes as one copy; the NUL is readable behind end.
        const char *const stop = skip_plain(t, end, end + 1);
        const auto run = static_cast<std::size_t>(stop - t);
        if (run > static_cast<std::size_t>(limit - w)) {
            fits = false;
            break;
        }
        copy_text(w, t, run);
        w += run;
        t = stop;
        if (t == end) break;
        const auto c = static_cast<unsigned char>(*t++);
        if (c == '\\' || c == '\n') {
            if (limit - w < 2) {
                fits = false;
                break;
            }
            w[0] = '\\';
            w[1] = c == '\\' ? '\\' : 'n';
            w += 2;
        } else {
            if (limit - w < 4) {
                fits = false;
                break;
            }
            w[0] = '\\';
            w[1] = 'x';
            w[2] = kHex[c >> 4];
            w[3] = kHex[c & 15];
            w += 4;
        }
    }
    w_ret = w;
    return fits;
}

bool put_line(char *&w, const char *limit, const char *text) {
    if (!put_escaped(w, limit, text) || w == limit) return false;
    *w++ = '\n';
    return true;
}

bool put_number(char *&w, const char *limit, long value) {
    if (value >= 0 && value < 10 && w != limit) {  // the usual state, 1
        *w++ = static_cast<char>('0' + value);
        return true;
    }
    const auto result = std::to_chars(w, const_cast<char *>(limit), value);
    if (result.ec != std::errc()) return false;
    w = result.ptr;
    return true;
}

std::size_t decimal_digits(std::size_t n) {
    std::size_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

bool valid_name_text(const char *text) { return text != nullptr && text[0] != '\0'; }
bool valid_trans_id(const char *id) {
    return valid_name_text(id) && std::strlen(id) <= kMaxTransId;
}

// ---- decoding ----

// Reads a decimal number in [min, max] at p, in its shortest form (no sign on 0,
// no leading zeros, no '+'), followed by the byte stop. Advances p past stop.
bool read_number(const char *&p, const char *end, std::int64_t min, std::int64_t max, char stop,
                 std::int64_t *ret) {
    const char *q = p;
    // The usual case, a single digit (a value's state is mostly 1).
    if (end - q >= 2 && *q >= '0' && *q <= '9' && q[1] == stop) {
        const std::int64_t value = *q - '0';
        if (value < min || value > max) return false;
        *ret = value;
        p = q + 2;
        return true;
    }
    const bool negative = q < end && *q == '-';
    if (negative) {
        if (min >= 0) return false;
        ++q;
    }
    if (q == end || *q < '0' || *q > '9') return false;
    if (*q == '0' && (negative || (q + 1 < end && q[1] >= '0' && q[1] <= '9'))) return false;
    std::int64_t value = 0;
    const std::int64_t bound = negative ? -min : max;  // int32 bounds: no overflow
    for (; q < end && *q >= '0' && *q <= '9'; ++q) {
        value = value * 10 + (*q - '0');
        if (value > bound) return false;
    }
    if (q == end || *q != stop) return false;
    *ret = negative ? -value : value;
    p = q + 1;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes the escaped text in [p, end) into out (nullptr: only check and
// measure). Only the shortest form is accepted: \\, \n, and \xHH with lower-case
// digits for the other bytes below 0x20 and 0x7f. Returns the decoded length, or
// -1 for a malformed text.
long unescape(const char *p, const char *end, char *out, const char *readable_end = nullptr) {
    if (readable_end == nullptr) readable_end = end;
    long length = 0;
    while (p < end) {
        const auto run = static_cast<std::size_t>(skip_plain(p, end, readable_end) - p);
        if (out != nullptr) std::memcpy(out + length, p, run);
        p += run;
        length += static_cast<long>(run);
        if (p == end) break;
        if (*p != '\\' || end - p < 2) return -1;  // a raw control byte or NUL
        int byte;
        if (p[1] == '\\' || p[1] == 'n') {
            byte = p[1] == 'n' ? '\n' : '\\';
            p += 2;
        } else if (p[1] == 'x' && end - p >= 4) {
            const int high = hex_digit(p[2]);
            const int low = hex_digit(p[3]);
            if (high < 0 || low < 0) return -1;
            byte = high * 16 + low;
            if (byte == 0 || byte == '\n' || (byte >= 0x20 && byte != 0x7f)) return -1;
            p += 4;
        } else {
            return -1;
        }
        if (out != nullptr) out[length] = static_cast<char>(byte);
        ++length;
    }
    return length;
}

// The end of the line starting at p, before last; nullptr when there is none.
const char *line_end(const char *p, const char *last) {
    return static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(last - p)));
}

struct TextField {
    const char *begin;
    const char *end;
    long length;  // decoded
};

// Decoded values are cut from blocks of up to kValueBlock bytes, each holding
// a header and as many records and texts as fit, so that a long reply costs an
// allocation per block rather than per value. The values of one block follow
// each other in the list, the first right behind the header, and the header
// knows the last: a list is released from its first value block by block,
// without visiting every value, and a record carries nothing beyond its fields.
struct ValueBlock {
    QueryValue *last;  // the value cut from this block last
};
static_assert(sizeof(ValueBlock) % alignof(QueryValue) == 0, "values behind the block header");
constexpr std::size_t kValueBlock = 65536;  // the allocator's largest class

// Bytes a value with a text of at most raw bytes takes in a block, keeping the
// record behind it aligned.
constexpr std::size_t value_bytes(std::size_t raw) {
    const std::size_t n = sizeof(QueryValue) + raw + 1;
    return (n + alignof(QueryValue) - 1) & ~(alignof(QueryValue) - 1);
}

// Releases a list given its first value: the block in front of it goes at
// once, and the list goes on behind the block's last value.
void free_value_list(QueryValue *v) {
    while (v != nullptr) {
        auto *block =
            reinterpret_cast<ValueBlock *>(reinterpret_cast<char *>(v) - sizeof(ValueBlock));
        v = block->last->next;
        slab_free(block);
    }
}

enum class ValuesResult { kDecoded, kMalformed, kOutOfMemory };

// Decodes count value lines starting at p into a list; stores its head and the
// position behind the last line. When memory runs out the list made so far is
// released and the lines left are still checked, so that kOutOfMemory stands
// for well-formed lines only (with *end_ret set as for kDecoded).
ValuesResult decode_values(const char *p, const char *last, std::int64_t count,
                           QueryValue **head_ret, const char **end_ret) {
    QueryValue *head = nullptr;
    QueryValue *tail = nullptr;
    bool out_of_memory = false;
    ValueBlock *block = nullptr;  // the block values are being cut from
    char *cursor = nullptr;
    std::size_t room = 0;
    // Cuts a value of need bytes from the block and links it at the list's tail.
    auto cut = [&](std::size_t need) {
        auto *v = reinterpret_cast<QueryValue *>(cursor);
        cursor += need;
        room -= need;
        block->last = v;
        v->next = nullptr;
        v->prev = tail;
        if (tail != nullptr) {
            tail->next = v;
        } else {
            head = v;
        }
        tail = v;
        v->content = reinterpret_cast<char *>(v + 1);
        return v;
    };
    for (std::int64_t i = 0; i < count; ++i) {
        // The usual line: a one-digit state and a plain text of less than 16
        // bytes whose end shows in the 16 bytes behind the space, with room
        // in the block for its record and a 16-byte copy of the text. It
        // costs no block arithmetic beyond one comparison: 91 -> 65 client
        // instructions per value of a 1,000-value reply (callgrind).
        if (*p >= '0' && *p <= '9' && p[1] == ' ' && last - p >= 18 && room >= 48) {
            const unsigned n = first_not_plain16(p + 2);
            if (n < 16 && p[2 + n] == '\n') {
                QueryValue *v = cut(value_bytes(n));
                v->value_state = *p - '0';
                std::memcpy(v->content, p + 2, 16);
                v->content[n] = '\0';
                p += 3 + n;
                continue;
            }
        }
        // The state's digits cannot run past the line: a '\n' before the
        // space fails the read as the line's end would.
        std::int64_t state = 0;
        if (*p >= '0' && *p <= '9' && p[1] == ' ') {  // the usual state, 1
            state = *p - '0';
            p += 2;
        } else if (!read_number(p, last, INT32_MIN, INT32_MAX, ' ', &state)) {
            free_value_list(head);
            return ValuesResult::kMalformed;
        }
        // Scanning the text for the first byte to escape usually finds the
        // line's end, and then the text is copied as it stands.
        const char *stop = skip_plain(p, last, last + 1);
        const bool plain = *stop == '\n';
        const char *eol = plain ? stop : line_end(stop, last);
        if (eol == nullptr) {
            free_value_list(head);
            return ValuesResult::kMalformed;
        }
        // The escaped form is never shorter than the text, so its length bounds
        // the room the text takes.
        const auto raw = static_cast<std::size_t>(eol - p);
        const std::size_t need = value_bytes(raw);
        if (!out_of_memory && need > room) {
            // A new block, as large as what is left of the part may need (every
            // later value at most its record, padding and line), up to
            // kValueBlock; a value larger than that gets a block of its own.
            const auto later = static_cast<std::size_t>(count - i - 1);
            const std::size_t rest = later * (sizeof(QueryValue) + alignof(QueryValue)) +
                                     static_cast<std::size_t>(last - (eol + 1));
            const std::size_t size =
                sizeof(ValueBlock) +
                std::max(need, std::min(kValueBlock - sizeof(ValueBlock), need + rest));
            block = static_cast<ValueBlock *>(KEL_SLAB_ALLOC(size));
            cursor = reinterpret_cast<char *>(block + 1);
            room = block != nullptr ? size - sizeof(ValueBlock) : 0;
            if (block == nullptr) {
                free_value_list(head);
                head = tail = nullptr;
                out_of_memory = true;
            }
        }
        if (out_of_memory) {
            if (unescape(p, eol, nullptr, last + 1) < 0) return ValuesResult::kMalformed;
            p = eol + 1;
            continue;
        }
        // Linked before its text is decoded, so that a failure releases its block.
        QueryValue *v = cut(need);
        long length = static_cast<long>(raw);
        if (plain) {
            // A short text moves as one 16-byte copy where both the datagram
            // and the block have the room; the bytes behind its NUL are then
            // overwritten by the next value, or lie unused at the block's end.
            if (raw <= 16 && last + 1 - p >= 16 && cursor + room - v->content >= 16) {
                std::memcpy(v->content, p, 16);
            } else {
                std::memcpy(v->content, p, raw);
            }
        } else {
            length = unescape(p, eol, v->content, last + 1);
        }
        if (length < 0) {
            free_value_list(head);
            return ValuesResult::kMalformed;
        }
        v->content[length] = '\0';
        v->value_state = static_cast<int32_t>(state);
        p = eol + 1;
    }
    *head_ret = head;
    *end_ret = p;
    return out_of_memory ? ValuesResult::kOutOfMemory : ValuesResult::kDecoded;
}

// Copies the decoded transaction id of a reply part that memory ran out for.
void report_lost(const TextField &id, char *lost_id, std::size_t lost_id_size) {
    if (lost_id == nullptr || id.length < 0 || static_cast<std::size_t>(id.length) >= lost_id_size)
        return;
    unescape(id.begin, id.end, lost_id);
    lost_id[id.length] = '\0';
}

Message *decode_message(const char *data, std::size_t length, char *lost_id,
                        std::size_t lost_id_size) {
    if (lost_id != nullptr && lost_id_size != 0) lost_id[0] = '\0';
    if (data == nullptr || length == 0 || length > kMaxDatagram || data[length - 1] != '\0')
        return nullptr;
    const char *p = data;
    const char *last = data + length - 1;  // the terminating NUL

    // First line: magic and version, type, state, value count.
    const char *eol = line_end(p, last);
    if (eol == nullptr || static_cast<std::size_t>(eol - p) < kMagicLength ||
        std::memcmp(p, kMagic, kMagicLength) != 0)
        return nullptr;
    p += kMagicLength;
    std::int64_t version = 0, type = 0, state = 0, count = 0;
    if (!read_number(p, eol, 0, INT32_MAX, ' ', &version) || version != kVersion ||
        !read_number(p, eol, 0, INT32_MAX, ' ', &type) ||
        !read_number(p, eol, 0, INT32_MAX, ' ', &state) ||
        !read_number(p, eol + 1, 0, INT32_MAX, '\n', &count))
        return nullptr;
    if (type == kTypeQuery) {
        if (state != kStateQuery || count != 0) return nullptr;
    } else if (type == KEL_MSG_TYPE_REPLY) {
        if (state != KEL_TRANS_STATE_LAST && state != KEL_TRANS_STATE_MORE) return nullptr;
    } else {
        return nullptr;
    }

    // Sender, addressee, transaction id and query text, one line each. A text
    // never decodes to more than its escaped form, so the message, its record
    // and the four texts take one block sized by the lines, and each text is
    // decoded and checked once, straight into it. A text decodes to nothing
    // exactly when its line is empty.
    TextField fields[4];
    std::size_t text_bytes = 0;
    for (TextField &f : fields) {
        eol = line_end(p, last);
        if (eol == nullptr) return nullptr;
        f = {p, eol, -1};
        text_bytes += static_cast<std::size_t>(eol - p) + 1;
        p = eol + 1;
    }
    auto empty = [](const TextField &f) { return f.begin == f.end; };
    if (empty(fields[0]) || empty(fields[1]) || empty(fields[2])) return nullptr;
    if (type == KEL_MSG_TYPE_REPLY && !empty(fields[3])) return nullptr;
    // An escape takes at most four bytes: a longer line holds a longer id.
    if (fields[2].end - fields[2].begin > static_cast<std::ptrdiff_t>(4 * kMaxTransId))
        return nullptr;
    // Only a well-formed part names its transaction when memory ran out.
    auto lost = [&] {
        for (TextField &f : fields)
            if ((f.length = unescape(f.begin, f.end, nullptr, last + 1)) < 0) return;
        if (type == KEL_MSG_TYPE_REPLY) report_lost(fields[2], lost_id, lost_id_size);
    };

    // Every value line takes at least three bytes ("0 \n"): a count that cannot
    // be met is refused before anything is allocated.
    if (count > (last - p) / 3) return nullptr;

    QueryValue *values = nullptr;
    const char *end = nullptr;
    const ValuesResult result = decode_values(p, last, count, &values, &end);
    if (result == ValuesResult::kMalformed) return nullptr;
    if (end != last) {  // more lines than the count declares, or trailing bytes
        free_value_list(values);
        return nullptr;
    }
    if (result == ValuesResult::kOutOfMemory) {
        lost();
        return nullptr;
    }

    auto *block = static_cast<unsigned char *>(
        KEL_SLAB_ALLOC(sizeof(Message) + sizeof(TransRecord) + text_bytes));
    if (block == nullptr) {
        free_value_list(values);
        lost();
        return nullptr;
    }
    auto *message = reinterpret_cast<Message *>(block);
    auto *record = reinterpret_cast<TransRecord *>(block + sizeof(Message));
    char *texts[4];
    char *text = reinterpret_cast<char *>(block + sizeof(Message) + sizeof(TransRecord));
    for (int i = 0; i < 4; ++i) {
        texts[i] = text;
        const long n = unescape(fields[i].begin, fields[i].end, text, last + 1);
        if (n < 0 || (i == 2 && n > static_cast<long>(kMaxTransId))) {
            slab_free(block);
            free_value_list(values);
            return nullptr;
        }
        text[n] = '\0';
        text += n + 1;
    }
    *record = TransRecord{};
    record->trans_state = static_cast<int32_t>(state);
    record->value_count = static_cast<int32_t>(count);
    record->sender = texts[0];
    record->addressee = texts[1];
    record->trans_id = texts[2];
    record->query = texts[3];
    record->flags = 0;
    record->values = values;
    *message = Message{};
    message->sender = texts[0];
    message->addressee = texts[1];
    message->length = static_cast<int32_t>(length);
    message->type = static_cast<int32_t>(type);
    message->version = static_cast<int32_t>(version);
    message->trans = record;
    return message;
}

}  // namespace

int encode_query(char *buffer, Encoded *ret, const char *sender, const char *addressee,
                 const char *trans_id, const char *text) {
    if (!valid_name_text(sender) || !valid_name_text(addressee) || !valid_trans_id(trans_id) ||
        text == nullptr || buffer == nullptr || ret == nullptr)
        return -EINVAL;
    static constexpr char kFirst[] = {
        kMagic[0], kMagic[1], '0' + kVersion, ' ', '9', ' ', '0' + kStateQuery, ' ', '0', '\n'};
    static_assert(kVersion < 10 && kTypeQuery == 9 && kStateQuery < 10, "first line of a query");
    char *w = buffer;
    const char *limit = buffer + kMaxDatagram - 1;  // the NUL comes last
    std::memcpy(w, kFirst, sizeof kFirst);
    w += sizeof kFirst;
    if (!put_line(w, limit, sender) || !put_line(w, limit, addressee) ||
        !put_line(w, limit, trans_id) || !put_line(w, limit, text))
        return -EMSGSIZE;
    *w++ = '\0';
    *ret = Encoded{buffer, static_cast<std::size_t>(w - buffer)};
    return 0;
}

int encode_reply_part(char *buffer, Encoded *ret, const char *sender, const char *addressee,
                      const char *trans_id, const kel_value *values, std::size_t count, bool last,
                      std::size_t *consumed) {
    if (consumed != nullptr) *consumed = 0;
    if (!valid_name_text(sender) || !valid_name_text(addressee) || !valid_trans_id(trans_id) ||
        consumed == nullptr || (values == nullptr && count != 0) || buffer == nullptr ||
        ret == nullptr)
        return -EINVAL;

    // The first line ("KQ1 10 S N\n") is written once N is known, into the
    // headroom in front of the rest; the bytes behind it are budgeted for its
    // longest form at each N.
    const std::size_t first_line_fixed = kMagicLength + decimal_digits(kVersion) + 1 +
                                         decimal_digits(KEL_MSG_TYPE_REPLY) + 1 + 1 + 1 + 1;
    auto limit_for = [&](std::size_t digits) {
        return buffer + kHeadroom + kMaxDatagram - 1 - (first_line_fixed + digits);
    };
    char *w = buffer + kHeadroom;
    const char *limit = limit_for(1);
    if (!put_line(w, limit, sender) || !put_line(w, limit, addressee) ||
        !put_line(w, limit, trans_id) || w == limit)
        return -EMSGSIZE;
    *w++ = '\n';  // replies carry no query text

    // The count's digits at n + 1 values, and where that count grows a digit.
    std::size_t digits = 1;
    std::size_t next_digit_at = 10;
    std::size_t n = 0;
    for (; n < count; ++n) {
        const kel_value &value = values[n];
        if (value.content == nullptr) return -EINVAL;
        if (n + 1 == next_digit_at) {
            ++digits;
            next_digit_at *= 10;
            limit = limit_for(digits);
        }
        char *const mark = w;
        // The usual value: a one-digit state and a plain text of at most 16
        // bytes, copied and checked in one go: 100 -> 72 service instructions
        // per value besides strlen (callgrind, 1,000-value replies).
        if (value.state >= 0 && value.state < 10) {
            const std::size_t length = std::strlen(value.content);
            if (length <= 16 && limit - w > static_cast<std::ptrdiff_t>(length + 2)) {
                w[0] = static_cast<char>('0' + value.state);
                w[1] = ' ';
                if (copy_short_plain(w + 2, value.content, length)) {
                    w += length + 2;
                    *w++ = '\n';
                    continue;
                }
            }
        }
        if (value.state >= 0 && value.state < 10) {  // the usual state, 1
            if (limit - w < 2) break;
            *w++ = static_cast<char>('0' + value.state);
        } else if (w >= limit || !put_number(w, limit, value.state) || w == limit) {
            w = mark;
            break;
        }
        *w++ = ' ';
        // The text is measured and scanned; a plain one (the usual case) is
        // copied as it stands, any other is escaped by put_line. The escaped
        // form is never shorter: a text whose bytes alone do not fit does not
        // fit.
        const char *t = value.content;
        const std::size_t length = std::strlen(t);
        if (length >= static_cast<std::size_t>(limit - w)) {
            w = mark;
            break;
        }
        if (skip_plain(t, t + length, t + length + 1) == t + length) {
            copy_text(w, t, length);
            w += length;
            *w++ = '\n';  // room: length < limit - w
            continue;
        }
        if (!put_line(w, limit, t)) {
            w = mark;
            break;
        }
    }
    if (n == 0 && count != 0) return -EMSGSIZE;

    char first[kHeadroom];
    char *f = first;
    std::memcpy(f, kMagic, kMagicLength);
    f += kMagicLength;
    *f++ = static_cast<char>('0' + kVersion);
    *f++ = ' ';
    *f++ = '1';
    *f++ = '0';
    *f++ = ' ';
    *f++ =
        static_cast<char>('0' + (last && n == count ? KEL_TRANS_STATE_LAST : KEL_TRANS_STATE_MORE));
    *f++ = ' ';
    f = std::to_chars(f, first + sizeof first, n).ptr;
    *f++ = '\n';
    static_assert(kVersion < 10 && KEL_MSG_TYPE_REPLY == 10, "first line of a reply part");
    const auto length = static_cast<std::size_t>(f - first);
    char *start = buffer + kHeadroom - length;
    std::memcpy(start, first, length);
    *w++ = '\0';
    *consumed = n;
    *ret = Encoded{start, static_cast<std::size_t>(w - start)};
    return 0;
}

Message *decode(const char *data, std::size_t length) {
    return decode_message(data, length, nullptr, 0);
}

Message *decode(const char *data, std::size_t length, char *lost_id, std::size_t lost_id_size) {
    return decode_message(data, length, lost_id, lost_id_size);
}

void free_values(QueryValue *first) { free_value_list(first); }

void free_message(Message *message) {
    if (message == nullptr) return;
    if (message->trans != nullptr) free_value_list(message->trans->values);
    slab_free(message);
}

}  // namespace kel::host::wire
