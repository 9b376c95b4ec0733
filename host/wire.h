// Wire form of the host platform's datagrams: pure encoding and decoding, no
// I/O, so that it can be tested and fuzzed on its own. docs/wire-format.md
// describes the bytes.
#ifndef KEL_HOST_WIRE_H
#define KEL_HOST_WIRE_H

#include <cstddef>

#include "kel_msg.h"
#include "kelhost.h"

namespace kel::host::wire {

constexpr int kVersion = 1;
constexpr int kTypeQuery = 9;   // a transaction query from a client to a service
constexpr int kStateQuery = 1;  // trans_state of a query

// Longest transaction id, in bytes: an id is repeated in every part of a reply,
// so one of the sender's choosing must not be able to fill the parts. Ours take
// at most 49 bytes.
constexpr std::size_t kMaxTransId = 255;

// Largest datagram, terminating NUL included. Reply parts are cut to fit it.
constexpr std::size_t kMaxDatagram = 65536;

// Room an encoding buffer needs: the largest datagram, and space in front of a
// reply part for its first line, which is written last because it holds the
// number of values that fitted.
constexpr std::size_t kEncodeBuffer = kMaxDatagram + 24;

// Where an encoding landed in its buffer; size counts the terminating NUL.
struct Encoded {
    const char *data;
    std::size_t size;
};

// The encoders below in the form the platform sends from: they write into a
// caller's buffer of kEncodeBuffer bytes, each byte once, and store in *ret
// where the datagram starts and its size (counting a terminating NUL, which is
// not sent). 0, or -EMSGSIZE when the datagram would exceed kMaxDatagram (for a
// reply part: when values[0] alone does not fit), -EINVAL for a NULL or empty
// name, a NULL text or a transaction id longer than kMaxTransId. A reply part
// takes as many of values[0..count) as fit, in order, and stores their number
// in *consumed; its state is KEL_TRANS_STATE_LAST when last is true and every
// value fitted, KEL_TRANS_STATE_MORE otherwise.
int encode_query(char *buffer, Encoded *ret, const char *sender, const char *addressee,
                 const char *trans_id, const char *text);
int encode_reply_part(char *buffer, Encoded *ret, const char *sender, const char *addressee,
                      const char *trans_id, const kel_value *values, std::size_t count, bool last,
                      std::size_t *consumed);

// Decodes a datagram; length counts the terminating NUL, which must be there.
// nullptr for anything malformed. Never reads past length bytes. The message
// and its value list are released with msg_free / msg_free_values.
Message *decode(const char *data, std::size_t length);

// The same; in addition, when data is a reply part that could not be decoded
// for lack of memory alone, its transaction id is copied to lost_id (when it
// fits in lost_id_size bytes with its NUL). lost_id is empty otherwise.
Message *decode(const char *data, std::size_t length, char *lost_id, std::size_t lost_id_size);

// Release what decode made: a whole message (with what it still refers to), and a
// whole value list followed through next. nullptr accepted.
void free_message(Message *message);
void free_values(QueryValue *first);

}  // namespace kel::host::wire

#endif
