// Asynchronous query: one outstanding query per thread, its reply gathered from
// every part before the thread's callback sees it, or NULL once the timeout ran out.

#include <cstring>

#include "kel_platform.h"
#include "kelquery.h"

#define KQ_CALLOC(n, size) slab_dcalloc((n), (size), __FILE_NAME__, __LINE__)
#define KQ_FREE(block) slab_cbcontext_free((block), __FILE_NAME__, __LINE__)

namespace {

constexpr char kClientText[] = "extern";

// Where the list handed to the running completion callback is. A callback may
// send the next query and run its loop until that one ends, so the receive
// handler can run inside it and complete the next reply.
enum Delivery : int16_t {
    kNoDelivery = 0,  // no callback runs, or QueryAsyncExit released its list
    kInHead = 1,      // values_head is the callback's list
    kSent = 2,        // the same, and a query the callback sent is pending
    kApart = 3,       // that query's reply or timeout has begun: values_head
                      // collects for it, the receive handler holds the callback's list
};

struct QueryAsyncState {
    QueryAsyncCallback on_done;
    int16_t pending;
    int16_t delivery;  // a Delivery; sits in the padding in front of timer
    unsigned long timer;
    QueryValue *values_head;
    QueryValue *values_tail;
    char *trans_id;
};

#if KEL_ILP32
static_assert(offsetof(QueryAsyncState, on_done) == 0, "QueryAsyncState.on_done");
static_assert(offsetof(QueryAsyncState, pending) == 4, "QueryAsyncState.pending");
static_assert(offsetof(QueryAsyncState, timer) == 8, "QueryAsyncState.timer");
static_assert(offsetof(QueryAsyncState, values_head) == 12, "QueryAsyncState.values_head");
static_assert(offsetof(QueryAsyncState, values_tail) == 16, "QueryAsyncState.values_tail");
static_assert(offsetof(QueryAsyncState, trans_id) == 20, "QueryAsyncState.trans_id");
static_assert(sizeof(QueryAsyncState) == 24, "QueryAsyncState is 24 bytes");
#endif

unsigned long queryasync_key;

void *queryasync_state_alloc() {
    auto *state = static_cast<QueryAsyncState *>(KQ_CALLOC(1, sizeof(QueryAsyncState)));
    if (state == nullptr) return nullptr;
    state->timer = 0;
    return state;
}

// Releases the record alone: the transaction id and any collected values are
// released by QueryAsyncExit, never here.
void queryasync_state_free(void *record) { KQ_FREE(record); }

// The calling thread's record, or NULL when none could be made (the service asks
// the allocation callback again on the next request).
QueryAsyncState *queryasync_state() {
    return static_cast<QueryAsyncState *>(cthreadmem_get_specific(queryasync_key));
}

__attribute__((constructor)) void queryasync_module_init() {
    cthreadmem_create_key(&queryasync_key, sizeof(QueryAsyncState), queryasync_state_alloc,
                          queryasync_state_free);
}

__attribute__((destructor)) void queryasync_module_exit() { cthreadmem_delete_key(queryasync_key); }

void release_values(QueryAsyncState *state) {
    msg_free_values(state->values_head);
    state->values_head = nullptr;
    state->values_tail = nullptr;
}

// The reply or the timeout of a query sent from on_done has begun: the list
// on_done was handed leaves values_head, so that this query collects into a list
// of its own. The handler that called on_done still holds it and releases it
// once on_done returns.
// Out of line: inlined in both handlers it made the library's .text 64 bytes
// larger (x86_64, -O2), for a path taken only by queries sent from on_done.
__attribute__((noinline)) void set_handed_list_apart(QueryAsyncState *state) {
    if (state->delivery != kSent) return;
    state->delivery = kApart;
    state->values_head = nullptr;
    state->values_tail = nullptr;
}

void queryasync_timeout(void * /*context*/) {
    QueryAsyncState *state = queryasync_state();
    if (state == nullptr || state->pending == 0) return;  // the reply came first
    set_handed_list_apart(state);
    state->pending = 0;
    release_values(state);
    // A thread may query without QueryAsyncInit: it then has no callback to call.
    if (state->on_done != nullptr) state->on_done(nullptr);
}

// Appends a part's value list behind the values collected so far.
void append_values(QueryAsyncState *state, QueryValue *list) {
    if (state->values_head == nullptr) {
        state->values_head = list;
    } else {
        state->values_tail->next = list;
        list->prev = state->values_tail;
    }
    QueryValue *tail = list;
    while (tail->next != nullptr) tail = tail->next;
    state->values_tail = tail;
}

int queryasync_recv(void * /*unused*/, char *data, int length) {
    QueryAsyncState *state = queryasync_state();
    // A negative length would put the terminator in front of the data.
    if (state == nullptr || state->pending == 0 || length <= 0) return -1;
    data[length - 1] = '\0';  // the length counts the terminator
    Message *message = msg_parse(data, length);
    if (message == nullptr) return -1;

    // Only a part of our own transaction counts: a late part of an earlier query
    // must not complete this one. Without a transaction id of our own (its copy
    // failed) nothing can match.
    TransRecord *record = message->trans;
    if (message->type != KEL_MSG_TYPE_REPLY || record == nullptr || state->trans_id == nullptr ||
        strcmp_safe(record->trans_id, state->trans_id) != 0 ||
        (record->trans_state != KEL_TRANS_STATE_LAST &&
         record->trans_state != KEL_TRANS_STATE_MORE)) {
        msg_free(message);
        return -1;
    }
    set_handed_list_apart(state);
    if (record->values != nullptr) {
        append_values(state, record->values);
        record->values = nullptr;  // the list is ours now, not the message's
    }
    const int part_state = record->trans_state;
    msg_free(message);
    if (part_state == KEL_TRANS_STATE_MORE)
        return 1;  // the timer keeps running for the whole reply

    state->pending = 0;
    QueryValue *const handed = state->values_head;
    const int16_t outer = state->delivery;  // a callback this one runs inside
    state->delivery = kInHead;
    if (state->on_done != nullptr) state->on_done(handed);
    // Read the list again: on_done may have ended the thread's use, which
    // released the list already, and a query sent since then may be collecting
    // in values_head; or the reply to a query on_done sent has begun, and
    // values_head collects for it.
    if (state->delivery == kApart) {
        msg_free_values(handed);
    } else if (state->delivery != kNoDelivery || state->pending == 0 ||
               state->values_head == nullptr) {
        release_values(state);
    }
    state->delivery = outer;
    return 1;
}

}  // namespace

int QueryAsyncInit(QueryAsyncCallback on_done) {
    QueryAsyncState *state = queryasync_state();
    if (state == nullptr) return -1;
    state->on_done = on_done;  // kept even when attaching fails
    if (kel_comminit(kClientText) != 0) return -1;
    kel_commsetrecvcb(queryasync_recv);
    return 0;
}

int QueryAsync(const char *query) {
    if (query == nullptr) return -1;  // no query string: nothing to split or send
    QueryAsyncState *state = queryasync_state();
    if (state == nullptr) return -1;
    const char *colon = std::strchr(query, ':');
    if (colon == nullptr) return -1;

    char *addressee = nullptr;
    str___set_n_text(&addressee, query, static_cast<int>(colon - query));
    if (addressee == nullptr) return -1;
    TransQuery *request = msgr_makeTransQuery(kel_commgetname(), addressee, 0, colon + 1);
    str___clear_text(&addressee);
    if (request == nullptr) return -1;

    std::memset(request->reserved, 0, sizeof request->reserved);
    request->expect_reply = 1;
    str___set_text(&state->trans_id, request->trans_id);
    if (state->trans_id == nullptr) {
        // No reply could ever be matched. The messaging library owns the query
        // once it is handed to msg_send, and there is no other way to release it.
        const int sent = msg_send(request);
        return sent < 0 ? sent : -1;
    }
    const bool replaces = state->pending != 0;
    const int sent = msg_send(request);
    if (sent < 0) return sent;  // the send result goes up unchanged

    if (state->delivery == kInHead) {
        // Sent from on_done: the list it was handed stays its own until it
        // returns, and stays where QueryAsyncExit finds it until this query's
        // reply or timeout begins, which then collects into a list of its own.
        state->delivery = kSent;
    } else if (replaces && state->delivery != kSent) {
        // Values collected for the query this one replaces belong to no reply we
        // still accept; they must not be handed over with this query's values.
        // (While kSent, nothing was collected: values_head is on_done's list.)
        release_values(state);
    }
    state->pending = 1;
    const int armed = ctimer_setup_internal(0, &state->timer, 2, 0, KELQUERY_TIMEOUT_TICKS, 1,
                                            queryasync_timeout, nullptr, nullptr, nullptr);
    if (armed < 0) {
        // A query without a timeout could keep its caller waiting for ever: it
        // fails, and nothing of its reply is taken.
        state->pending = 0;
        return armed;
    }
    return 0;
}

void QueryAsyncExit(int close_connection) {
    QueryAsyncState *state = queryasync_state();
    if (state == nullptr) return;
    ctimer_unsetup_internal(&state->timer, 2);
    kel_commsetrecvcb(nullptr);
    if (close_connection != 0) kel_commexit();
    state->pending = 0;
    KQ_FREE(state->trans_id);
    state->trans_id = nullptr;
    // The values collected so far or, from inside on_done, the list it was handed.
    release_values(state);
    if (state->delivery == kInHead || state->delivery == kSent) state->delivery = kNoDelivery;
}
