/* Messaging library: transaction queries, received messages and reply values. */
#ifndef KEL_MSG_H
#define KEL_MSG_H

#include "kel_common.h"

KEL_BEGIN_DECLS

/* Message type of a reply part (Message.type). */
#define KEL_MSG_TYPE_REPLY 10

/* trans_state of a reply part: the last part of its reply, or a part that more
 * parts of the same reply follow. */
#define KEL_TRANS_STATE_LAST 2
#define KEL_TRANS_STATE_MORE 3

/* One value of a reply, an element of a doubly linked list made and released by
 * the messaging library. content counts only when value_state is greater than 0. */
typedef struct QueryValue {
    struct QueryValue *next; /* next element, or NULL */
    struct QueryValue *prev; /* previous element */
    int32_t value_state;
    char *content; /* NUL-terminated text */
} QueryValue;

/* A transaction query as built by msgr_makeTransQuery. Only trans_id, reserved and
 * expect_reply are touched by callers; the rest belongs to the messaging library. */
typedef struct TransQuery {
    char *sender;
    char *addressee;
    char *trans_id; /* fresh transaction id text */
    char *query;
    int32_t flags;
    int32_t length;
    unsigned char reserved[8]; /* cleared by the sender before sending */
    int32_t expect_reply;      /* set to 1 by the sender before sending */
} TransQuery;

/* The transaction part of a received message. */
typedef struct TransRecord {
    int32_t trans_state; /* KEL_TRANS_STATE_LAST or KEL_TRANS_STATE_MORE in a reply part */
    int32_t value_count;
    char *trans_id;
    char *query;
    char *sender;
    char *addressee;
    int32_t flags;
    QueryValue *values; /* first value of this part, or NULL; whoever takes the
                           list over sets this to NULL */
} TransRecord;

/* A message decoded from received data. */
typedef struct Message {
    char *sender;
    char *addressee;
    int32_t length;
    int32_t type; /* KEL_MSG_TYPE_REPLY: a reply part */
    int32_t version;
    TransRecord *trans; /* NULL when the message carries no transaction */
} Message;

#if KEL_ILP32
KEL_STATIC_ASSERT(offsetof(QueryValue, next) == 0, "QueryValue.next");
KEL_STATIC_ASSERT(offsetof(QueryValue, prev) == 4, "QueryValue.prev");
KEL_STATIC_ASSERT(offsetof(QueryValue, value_state) == 8, "QueryValue.value_state");
KEL_STATIC_ASSERT(offsetof(QueryValue, content) == 12, "QueryValue.content");
KEL_STATIC_ASSERT(offsetof(TransQuery, trans_id) == 8, "TransQuery transaction id");
KEL_STATIC_ASSERT(offsetof(TransQuery, reserved) == 24, "TransQuery cleared bytes");
KEL_STATIC_ASSERT(sizeof(((TransQuery *)0)->reserved) == 8, "TransQuery cleared width");
KEL_STATIC_ASSERT(offsetof(TransQuery, expect_reply) == 32, "TransQuery field set to 1");
KEL_STATIC_ASSERT(offsetof(Message, type) == 12, "Message type");
KEL_STATIC_ASSERT(offsetof(Message, trans) == 20, "Message transaction record");
KEL_STATIC_ASSERT(offsetof(TransRecord, trans_state) == 0, "TransRecord.trans_state");
KEL_STATIC_ASSERT(offsetof(TransRecord, trans_id) == 8, "TransRecord.trans_id");
KEL_STATIC_ASSERT(offsetof(TransRecord, values) == 28, "TransRecord.values");
#endif

/* Builds a transaction query from sender to addressee with a fresh, unguessable
 * transaction id. Keeps no reference to the texts passed. NULL on failure,
 * including an addressee that is not a valid name. */
KEL_PLATFORM_API TransQuery *msgr_makeTransQuery(const char *sender, const char *addressee,
                                                 int flags, const char *query);

/* Sends the query to its addressee and takes ownership of it whatever the
 * result. Zero or positive: sent; negative: a failure. */
KEL_PLATFORM_API int msg_send(TransQuery *query);

/* Decodes received data; length counts the terminating NUL. NULL when the data is
 * no well-formed message. Never reads past length bytes. */
KEL_PLATFORM_API Message *msg_parse(char *data, int length);

/* Releases a message and everything it still refers to. NULL accepted. */
KEL_PLATFORM_API void msg_free(Message *message);

/* Releases a whole value list, followed through next. NULL accepted. */
KEL_PLATFORM_API void msg_free_values(QueryValue *first);

KEL_END_DECLS

#endif
