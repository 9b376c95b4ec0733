// The wire encoders in string form, for tests, fuzz targets and the benchmark:
// each call takes a scratch buffer of its own and copies the datagram out, which
// the platform itself never does (it encodes into buffers it keeps).
#ifndef KEL_TESTS_SUPPORT_WIRE_STRINGS_H
#define KEL_TESTS_SUPPORT_WIRE_STRINGS_H

#include <memory>
#include <string>

#include "wire.h"

namespace kel::host::wire {

// Encodes a query datagram into out (replacing its contents). The encoded bytes
// end with a NUL that counts in out.size(). 0, or -EMSGSIZE when it would exceed
// kMaxDatagram, -EINVAL for a NULL text or a transaction id that is too long.
inline int encode_query(std::string &out, const char *sender, const char *addressee,
                        const char *trans_id, const char *text) {
    out.clear();
    const std::unique_ptr<char[]> buffer(new char[kEncodeBuffer]);
    Encoded encoded{};
    const int r = encode_query(buffer.get(), &encoded, sender, addressee, trans_id, text);
    if (r == 0) out.assign(encoded.data, encoded.size);
    return r;
}

// Encodes one reply part into out (replacing its contents) with as many of
// values[0..count) as fit in kMaxDatagram, in order, and stores their number in
// *consumed. The part's state is KEL_TRANS_STATE_LAST when last is true and
// every value fitted, KEL_TRANS_STATE_MORE otherwise. count 0 encodes a part
// without values. 0, or -EMSGSIZE when values[0] alone does not fit, -EINVAL
// for a NULL text.
inline int encode_reply_part(std::string &out, const char *sender, const char *addressee,
                             const char *trans_id, const kel_value *values, std::size_t count,
                             bool last, std::size_t *consumed) {
    out.clear();
    const std::unique_ptr<char[]> buffer(new char[kEncodeBuffer]);
    Encoded encoded{};
    const int r = encode_reply_part(buffer.get(), &encoded, sender, addressee, trans_id, values,
                                    count, last, consumed);
    if (r == 0) out.assign(encoded.data, encoded.size);
    return r;
}

}  // namespace kel::host::wire

#endif
