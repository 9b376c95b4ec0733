// Fuzzes msg_parse, the decoder of everything that arrives on a socket, with
// arbitrary bytes. The input is copied to a heap block of exactly its size plus
// the terminating NUL that the communication layer adds, so that ASan sees any
// read past the datagram. A message that parses must be well formed: its value
// list linked both ways from a first value without a predecessor, as long as its
// declared count, its texts readable to their NUL. Its values are then taken
// over as the library takes them: the list is detached, the message released,
// and the list must still hold the same values until msg_free_values releases
// it. In the end the allocator is back where it was.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_target.h"
#include "kel_msg.h"
#include "kelhost.h"

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "msg_parse fuzz: %s\n", what);
    kel_slab_report();
    std::abort();
}

void check_text(const char *text) {
    if (text != nullptr) (void)std::strlen(text);
}

using Values = std::vector<std::pair<int32_t, std::string>>;

Values copy_values(const QueryValue *first) {
    Values values;
    for (const QueryValue *v = first; v != nullptr; v = v->next) {
        if (v->next != nullptr && v->next->prev != v) fail("value list badly linked");
        if (values.size() > 65536) fail("more values than a datagram can carry");
        values.emplace_back(v->value_state, v->content != nullptr ? v->content : "(null)");
    }
    return values;
}

void check_message(Message *m, size_t length) {
    if (m->length != static_cast<int32_t>(length)) fail("message length is not the datagram's");
    check_text(m->sender);
    check_text(m->addressee);
    TransRecord *t = m->trans;
    if (t == nullptr) {
        msg_free(m);
        return;
    }
    check_text(t->trans_id);
    check_text(t->query);
    check_text(t->sender);
    check_text(t->addressee);
    if (t->values != nullptr && t->values->prev != nullptr) fail("first value has a predecessor");
    const Values before = copy_values(t->values);
    if (t->value_count != static_cast<int32_t>(before.size())) fail("count is not the list's");

    QueryValue *taken = t->values;
    t->values = nullptr;
    msg_free(m);
    if (copy_values(taken) != before) fail("values changed when their message was released");
    msg_free_values(taken);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    const size_t before = kel_slab_live();
    std::unique_ptr<char[]> buf(new char[size + 1]);  // exact size, so ASan sees any over-read
    if (size != 0) std::memcpy(buf.get(), data, size);
    buf[size] = '\0';  // the receive length counts the NUL
    if (Message *m = msg_parse(buf.get(), static_cast<int>(size + 1))) check_message(m, size + 1);
    if (kel_slab_live() != before) fail("msg_parse and msg_free left blocks behind");
    return 0;
}
