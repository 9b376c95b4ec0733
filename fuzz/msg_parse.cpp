// Fuzzes msg_parse, the decoder of everything that arrives on a socket, with
// arbitrary bytes. The input is copied to a heap block of exactly its size plus
// the terminating NUL that the communication layer adds, so that ASan sees any
// read past the datagram. A message that parses must be well formed: its value
// list linked both ways, its texts readable to their NUL, and released whole by
// msg_free (the allocator is back where it was).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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

void check_message(const Message *m) {
    check_text(m->sender);
    check_text(m->addressee);
    const TransRecord *t = m->trans;
    if (t == nullptr) return;
    check_text(t->trans_id);
    check_text(t->query);
    check_text(t->sender);
    check_text(t->addressee);
    long count = 0;
    for (const QueryValue *v = t->values; v != nullptr; v = v->next) {
        if (v->next != nullptr && v->next->prev != v) fail("value list badly linked");
        check_text(v->content);
        if (++count > 65536) fail("more values than a datagram can carry");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    const size_t before = kel_slab_live();
    std::unique_ptr<char[]> buf(new char[size + 1]);  // exact size, so ASan sees any over-read
    if (size != 0) std::memcpy(buf.get(), data, size);
    buf[size] = '\0';  // the receive length counts the NUL
    if (Message *m = msg_parse(buf.get(), static_cast<int>(size + 1))) {
        check_message(m);
        msg_free(m);
    }
    if (kel_slab_live() != before) fail("msg_parse and msg_free left blocks behind");
    return 0;
}
