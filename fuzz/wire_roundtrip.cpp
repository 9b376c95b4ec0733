// Fuzzes the wire codec as a round-trip property. The first input byte picks a
// mode; the rest is read as the texts and numbers of that mode.
//
//   query:  texts -> encode_query -> decode: the same texts, type query, no values.
//   reply:  texts and values -> encode_reply_part, part after part until every
//           value went out -> decode each part: the same texts, the values of
//           that part in order, state 3 on every part but the last (2 when the
//           answer ends there). A part is cut only where the next value does
//           not fit; a value is refused as too big only when it cannot fit.
//   bytes:  any datagram that decodes re-encodes to exactly the same bytes (the
//           decoder accepts only the form the encoder writes).
//
// Values may be repeated to go past one datagram, so splitting is reached.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "kelhost.h"
#include "wire_strings.h"

namespace wire = kel::host::wire;

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "wire round trip: %s\n", what);
    std::abort();
}

// Reads the input front to back; past its end everything reads as zero.
class Reader {
   public:
    Reader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    int32_t int32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return static_cast<int32_t>(v);
    }
    // A text: the bytes up to the next NUL (or the end).
    std::string text() {
        std::string s;
        while (p_ < end_ && *p_ != 0) s.push_back(static_cast<char>(*p_++));
        if (p_ < end_) ++p_;
        return s;
    }
    std::string rest() {
        std::string s(reinterpret_cast<const char *>(p_), static_cast<size_t>(end_ - p_));
        p_ = end_;
        return s;
    }

   private:
    const uint8_t *p_;
    const uint8_t *end_;
};

// Bytes that the wire form of text takes, as the format escapes it: \\ and \n
// take two bytes, other control bytes four, everything else one.
size_t escaped_length(const std::string &text) {
    size_t n = 0;
    for (unsigned char c : text)
        n += (c == '\\' || c == '\n') ? 2 : (c < 0x20 || c == 0x7f) ? 4 : 1;
    return n;
}

size_t digits(long v) { return std::to_string(v).size(); }

bool same_text(const char *got, const std::string &want) {
    return got != nullptr && std::strlen(got) == want.size() && want == got;
}

struct Texts {
    std::string sender, addressee, trans_id;
    // Names that are there, and a transaction id within its bound.
    bool usable() const {
        return !sender.empty() && !addressee.empty() && !trans_id.empty() &&
               trans_id.size() <= wire::kMaxTransId;
    }
};

// The platform encodes into buffers of kEncodeBuffer bytes; this one is made
// once, at exactly that size, so that ASan sees any write past it.
char *encode_buffer() {
    static char *buffer = new char[wire::kEncodeBuffer];
    return buffer;
}

// Copies what an encoder reported into out, after checking that it lies in the buffer.
int take(int rc, const wire::Encoded &e, std::string &out) {
    out.clear();
    if (rc != 0) return rc;
    const char *begin = encode_buffer();
    if (e.data < begin || e.size > wire::kEncodeBuffer ||
        e.data + e.size > begin + wire::kEncodeBuffer)
        fail("encoding reported outside its buffer");
    out.assign(e.data, e.size);
    return 0;
}

int encode_query(std::string &out, const char *sender, const char *addressee, const char *trans_id,
                 const char *text) {
    wire::Encoded e{};
    return take(wire::encode_query(encode_buffer(), &e, sender, addressee, trans_id, text), e, out);
}

int encode_reply_part(std::string &out, const char *sender, const char *addressee,
                      const char *trans_id, const kel_value *values, size_t count, bool last,
                      size_t *consumed) {
    wire::Encoded e{};
    return take(wire::encode_reply_part(encode_buffer(), &e, sender, addressee, trans_id, values,
                                        count, last, consumed),
                e, out);
}

Message *decode_or_fail(const std::string &bytes) {
    if (bytes.empty() || bytes.back() != '\0') fail("encoded datagram does not end in NUL");
    if (bytes.size() > wire::kMaxDatagram) fail("encoded datagram longer than the maximum");
    if (std::memchr(bytes.data(), '\0', bytes.size() - 1) != nullptr) fail("NUL inside a datagram");
    const std::vector<char> exact(bytes.begin(), bytes.end());  // exact size for ASan
    Message *m = wire::decode(exact.data(), exact.size());
    if (m == nullptr) fail("what was encoded does not decode");
    if (m->trans == nullptr) fail("decoded message without a transaction record");
    return m;
}

void query_mode(Reader &in) {
    Texts t{in.text(), in.text(), in.text()};
    const std::string text = in.text();
    std::string out;
    const int rc =
        encode_query(out, t.sender.c_str(), t.addressee.c_str(), t.trans_id.c_str(), text.c_str());
    if (!t.usable()) {
        if (rc != -EINVAL) fail("query with an empty name or an overlong id accepted");
        return;
    }
    const size_t need = 16 + escaped_length(t.sender) + escaped_length(t.addressee) +
                        escaped_length(t.trans_id) + escaped_length(text);
    if (rc == -EMSGSIZE) {
        if (need + 16 < wire::kMaxDatagram) fail("query that fits refused as too big");
        return;
    }
    if (rc != 0) fail("encode_query failed");
    Message *m = decode_or_fail(out);
    const TransRecord *r = m->trans;
    if (m->type != wire::kTypeQuery || r->trans_state != wire::kStateQuery) fail("not a query");
    if (!same_text(m->sender, t.sender) || !same_text(m->addressee, t.addressee) ||
        !same_text(r->trans_id, t.trans_id) || !same_text(r->query, text))
        fail("query texts changed on the way");
    if (r->values != nullptr || r->value_count != 0) fail("query with values");
    if (m->length != static_cast<int32_t>(out.size())) fail("message length is not the datagram's");
    wire::free_message(m);
}

void reply_mode(Reader &in) {
    Texts t{in.text(), in.text(), in.text()};
    const bool last = in.byte() & 1;
    const size_t count = in.byte() % 65;
    std::vector<std::string> contents;
    std::vector<kel_value> values;
    for (size_t i = 0; i < count; ++i) {
        const int32_t state = in.int32();
        std::string piece = in.text();
        // Repeated at most to a little more than one datagram: enough to make
        // parts split, and no more, so that the target stays fast.
        size_t repeat = size_t{1} + (in.byte() == 0xff ? in.byte() * 4u : 0u);
        if (!piece.empty())
            repeat = std::min(repeat, 1 + (wire::kMaxDatagram + 1024) / piece.size());
        std::string content;
        for (size_t r = 0; r < repeat; ++r) content += piece;
        contents.push_back(std::move(content));
        values.push_back({state, nullptr});
    }
    for (size_t i = 0; i < count; ++i) values[i].content = contents[i].c_str();

    const size_t header =
        32 + escaped_length(t.sender) + escaped_length(t.addressee) + escaped_length(t.trans_id);
    size_t offset = 0;
    std::string out;
    do {
        size_t consumed = 0;
        const int rc =
            encode_reply_part(out, t.sender.c_str(), t.addressee.c_str(), t.trans_id.c_str(),
                              values.data() + offset, count - offset, last, &consumed);
        if (!t.usable()) {
            if (rc != -EINVAL) fail("reply with an empty name or an overlong id accepted");
            return;
        }
        if (rc == -EMSGSIZE) {
            const size_t need =
                offset < count ? digits(values[offset].state) + 2 + escaped_length(contents[offset])
                               : 0;
            if (header + need + 16 < wire::kMaxDatagram) fail("reply part that fits refused");
            return;
        }
        if (rc != 0) fail("encode_reply_part failed");
        if (consumed > count - offset || (consumed == 0 && offset < count))
            fail("a part took no value or more than it was given");
        Message *m = decode_or_fail(out);
        const TransRecord *r = m->trans;
        const bool final_part = offset + consumed == count;
        const int want_state = last && final_part ? KEL_TRANS_STATE_LAST : KEL_TRANS_STATE_MORE;
        if (m->type != KEL_MSG_TYPE_REPLY || r->trans_state != want_state)
            fail("wrong type or state");
        if (!same_text(m->sender, t.sender) || !same_text(m->addressee, t.addressee) ||
            !same_text(r->trans_id, t.trans_id))
            fail("reply texts changed on the way");
        if (r->value_count != static_cast<int32_t>(consumed))
            fail("declared count is not the part's");
        const QueryValue *v = r->values;
        const QueryValue *prev = nullptr;
        for (size_t i = offset; i < offset + consumed; ++i, prev = v, v = v->next) {
            if (v == nullptr) fail("values lost on the way");
            if (v->prev != prev) fail("value list badly linked");
            if (v->value_state != values[i].state || !same_text(v->content, contents[i]))
                fail("a value changed on the way");
        }
        if (v != nullptr) fail("values added on the way");
        // A part is cut short only where the next value does not fit.
        if (!final_part) {
            const size_t next = digits(values[offset + consumed].state) + 2 +
                                escaped_length(contents[offset + consumed]);
            if (out.size() + next + 8 <= wire::kMaxDatagram) fail("a part was cut needlessly");
        }
        wire::free_message(m);
        offset += consumed;
    } while (offset < count);
}

// Anything that decodes is in the one form the encoder writes.
void bytes_mode(Reader &in) {
    std::string datagram = in.rest();
    datagram.push_back('\0');
    std::vector<char> exact(datagram.begin(), datagram.end());  // exact size for ASan
    Message *m = wire::decode(exact.data(), exact.size());
    if (m == nullptr) return;
    const TransRecord *r = m->trans;
    std::string out;
    if (m->type == wire::kTypeQuery) {
        if (encode_query(out, m->sender, m->addressee, r->trans_id, r->query) != 0)
            fail("a decoded query does not encode");
    } else {
        std::vector<kel_value> values;
        for (const QueryValue *v = r->values; v != nullptr; v = v->next)
            values.push_back({v->value_state, v->content});
        size_t consumed = 0;
        if (encode_reply_part(out, m->sender, m->addressee, r->trans_id, values.data(),
                              values.size(), r->trans_state == KEL_TRANS_STATE_LAST,
                              &consumed) != 0 ||
            consumed != values.size())
            fail("a decoded reply does not encode in one part");
    }
    if (out != datagram) fail("decoded and encoded again, the bytes differ");
    wire::free_message(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    const size_t before = kel_slab_live();
    Reader in(data, size);
    switch (in.byte() % 3) {
        case 0:
            query_mode(in);
            break;
        case 1:
            reply_mode(in);
            break;
        default:
            bytes_mode(in);
            break;
    }
    if (kel_slab_live() != before) fail("blocks left behind");
    return 0;
}
