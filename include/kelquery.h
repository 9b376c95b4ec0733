/*
 * kelquery: asynchronous queries to local services, and a refresh of a table of
 * queries on top of them. This header is the whole public interface.
 *
 * A query string is "addressee:query text". Each thread has one query
 * outstanding at a time; its reply, gathered from all of its parts, reaches the
 * thread's callback from the thread's event loop, or NULL when the timeout runs
 * out first.
 */
#ifndef KELQUERY_H
#define KELQUERY_H

#include <stdint.h>

#include "kel_msg.h" /* QueryValue */

#ifdef KELQUERY_BUILDING
#define KELQUERY_API __attribute__((visibility("default")))
#else
#define KELQUERY_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Timer ticks after which a query whose reply has not completed ends with
 * on_done(NULL). The length of a tick is the platform's. */
#define KELQUERY_TIMEOUT_TICKS 25

/* Completion callback: the first value of the reply, or NULL when nothing came
 * (timeout, or a reply without values). The list is valid only during the call;
 * copy what you keep. It may send the next query, and may even run the thread's
 * loop until that one ends: the next reply comes in a list of its own. */
typedef void (*QueryAsyncCallback)(QueryValue *values);

/* Called once a table run has ended. */
typedef void (*WebVarsDone)(void);

/* One entry of a table for query_webvars. The table ends with an entry whose
 * query is NULL. value is NULL or a block of the platform allocator: the library
 * releases the old value when it stores a new one. changed is set to 1 when a
 * stored value differs from the one it replaced; the library never clears it. */
typedef struct WebVar {
    const char *query;
    char *value;
    int16_t changed;
} WebVar;

#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
static_assert(sizeof(WebVar) == 12, "WebVar is 12 bytes on the 32-bit platform");
#else
_Static_assert(sizeof(WebVar) == 12, "WebVar is 12 bytes on the 32-bit platform");
#endif
#endif

/* Prepares the calling thread: stores on_done and attaches to the communication
 * layer. 0, or -1 when attaching failed. */
KELQUERY_API int QueryAsyncInit(QueryAsyncCallback on_done);

/* Sends "addressee:query text". 0 when sent: one callback follows, unless
 * QueryAsyncExit or a query that replaces it comes first (a query sent while
 * another is outstanding replaces it). Otherwise negative, and no callback
 * comes for it: -1 when the string has no colon or the query could not be built
 * or prepared (this may follow a query that was handed to the platform), or the
 * platform's negative result when sending it or arming its timeout failed. */
KELQUERY_API int QueryAsync(const char *query);

/* Ends the calling thread's use: no callback comes for an outstanding query.
 * Non-zero close_connection also closes the connection. */
KELQUERY_API void QueryAsyncExit(int close_connection);

/* Refreshes table entry by entry and calls done (may be NULL) when the end of
 * the table is reached or a later query could not be sent. 0 when the first
 * query was sent; -1 for a missing or empty table or a failed attach; otherwise
 * QueryAsync's negative result for the first query. */
KELQUERY_API int query_webvars(WebVar *table, WebVarsDone done);

/* Ends table refreshing and closes the connection. */
KELQUERY_API void query_webvars_exit(void);

#ifdef __cplusplus
}
#endif

#endif
