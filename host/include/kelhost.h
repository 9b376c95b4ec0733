/*
 * Host-only API of libkelplatform.so.1, the platform implementation for Linux
 * hosts: the per-thread event loop, the service side of queries, the runtime
 * directory and allocator diagnostics. Nothing here exists on the device; the
 * library itself never includes this header.
 *
 * Errors are negative errno values unless a function says otherwise.
 */
#ifndef KELHOST_H
#define KELHOST_H

#include <stddef.h>
#include <stdint.h>

#include "kel_platform.h"

KEL_BEGIN_DECLS

/* ---- Event loop: one per thread, created on first use, on epoll. ---- */

/* Dispatches events until kel_loop_stop() is called on this thread. 0 or -errno. */
KEL_PLATFORM_API int kel_loop_run(void);

/* Dispatches what is ready, waiting at most timeout_ms (-1: no limit, 0: do not
 * wait). Returns the number of events handled, or -errno. */
KEL_PLATFORM_API int kel_loop_run_once(int timeout_ms);

/* Makes kel_loop_run() on the calling thread return after the current event. */
KEL_PLATFORM_API void kel_loop_stop(void);

/* The epoll fd of the calling thread's loop, for a foreign loop to wait on: when
 * it is readable, call kel_loop_run_once(0). -errno when no loop could be made. */
KEL_PLATFORM_API int kel_loop_fd(void);

/* Handler for a caller's own fd; events are EPOLLIN, EPOLLOUT, ... as reported. */
typedef void (*kel_fd_handler)(int fd, uint32_t events, void *context);

/* Watches fd for events (EPOLLIN, EPOLLOUT, ...) on the calling thread's loop. */
KEL_PLATFORM_API int kel_loop_add_fd(int fd, uint32_t events, kel_fd_handler handler,
                                     void *context);

/* Stops watching fd; safe to call from inside its handler. */
KEL_PLATFORM_API int kel_loop_remove_fd(int fd);

/* ---- Runtime directory ---- */

/* The directory holding every endpoint's socket: $KEL_RUNTIME_DIR, else
 * $XDG_RUNTIME_DIR/kel, else /tmp/kel-<uid>; created with mode 0700. NULL when it
 * cannot be made or is unsafe (not a directory of ours, or group/world
 * writable); kel_runtime_dir_error() then says why. */
KEL_PLATFORM_API const char *kel_runtime_dir(void);
KEL_PLATFORM_API const char *kel_runtime_dir_error(void);

/* 1 when name can name an endpoint (no '/', not "." or "..", not empty, short
 * enough for a socket path), 0 otherwise. */
KEL_PLATFORM_API int kel_name_valid(const char *name);

/* ---- Timer service ---- */

/* Longest tick $KEL_TIMER_TICK_MS may set, in milliseconds. */
#define KEL_TIMER_TICK_MAX_MS 3600000

/* Length of one timer tick in milliseconds: 100, or $KEL_TIMER_TICK_MS when it
 * is a whole number from 1 to KEL_TIMER_TICK_MAX_MS. */
KEL_PLATFORM_API int kel_timer_tick_ms(void);

/* ---- Service side ---- */

typedef struct kel_service kel_service;

/* A query received by a service. The texts are valid during the handler only. */
typedef struct kel_query {
    const char *sender;   /* endpoint to answer */
    const char *trans_id; /* transaction to answer */
    const char *text;     /* the query text */
} kel_query;

typedef void (*kel_query_handler)(kel_service *service, const kel_query *query, void *context);

/* A value of an answer; content is a NUL-terminated text. */
typedef struct kel_value {
    int32_t state; /* > 0: usable value; <= 0: an error or no value */
    const char *content;
} kel_value;

/* Opens the endpoint name on the calling thread's loop; handler runs there for
 * each query received. Stores the service in *ret. 0 or -errno (-EADDRINUSE when
 * a live endpoint has the name, -EINVAL for a bad name). */
KEL_PLATFORM_API int kel_service_open(const char *name, kel_query_handler handler, void *context,
                                      kel_service **ret);

/* Closes the endpoint and removes its socket. NULL accepted. */
KEL_PLATFORM_API void kel_service_close(kel_service *service);

KEL_PLATFORM_API const char *kel_service_name(const kel_service *service);

/* Answers transaction trans_id of sender with count values. With last non-zero
 * the answer ends here (its final part has state 2); otherwise every part sent
 * has state 3 and more parts follow in a later call. Values that do not fit one
 * datagram are split over several parts. May be called later than the handler,
 * with copies of sender and trans_id.
 *
 * Never waits: parts the client has no room for wait in its outbox (up to 16 MiB)
 * and go out on the service's loop as the client reads. A client that takes no
 * part for 25 timer ticks, or whose outbox is full, loses that answer: what is
 * queued of it is dropped, kel_service_dropped() counts it, the first drop of a
 * service is logged on stderr, and later calls for that answer return
 * -ETIMEDOUT. 0, or -EINVAL (a bad sender, or a transaction id longer than 255
 * bytes), -ENOENT (no such client), -EMSGSIZE (a value too large for one part),
 * -ENOBUFS (the client's outbox is full), -ETIMEDOUT, or another -errno. */
KEL_PLATFORM_API int kel_service_reply(kel_service *service, const char *sender,
                                       const char *trans_id, const kel_value *values, int count,
                                       int last);

/* Bytes of answers to sender still waiting in its outbox; 0 when none. A service
 * that answers in many calls (a long answer cut into chunks) sends its next
 * chunk once this is 0, so that a slow client paces it. */
KEL_PLATFORM_API size_t kel_service_backlog(const kel_service *service, const char *sender);

/* Called on the service's loop when nothing waits for sender any more: all of it
 * went out, or it was dropped. context is the service's. */
typedef void (*kel_drain_handler)(kel_service *service, const char *sender, void *context);
KEL_PLATFORM_API void kel_service_set_drain_handler(kel_service *service,
                                                    kel_drain_handler handler);

/* Number of answers the service has dropped because their client did not take
 * them (see kel_service_reply). */
KEL_PLATFORM_API unsigned long kel_service_dropped(const kel_service *service);
/* ---- Traffic monitor ----
 *
 * While a monitor is attached to the runtime directory, every endpoint of this
 * user there (clients and services) also sends it a copy of each datagram it
 * sends or receives. Copies are sent without waiting: a monitor that does not
 * keep up loses copies (counted), it never slows the traffic. A monitor only
 * reads; up to 16 may be attached at once. */

typedef struct kel_monitor kel_monitor;

/* Names in the runtime directory that start with this belong to the monitors
 * (their table and their sockets), not to endpoints. */
#define KEL_MONITOR_PREFIX ".monitor"

#define KEL_MONITOR_SENT 1     /* copied by the sender, after its send */
#define KEL_MONITOR_RECEIVED 2 /* copied by the receiver */

/* One copy, as kel_monitor_read hands it over. */
typedef struct kel_monitor_copy {
    int direction; /* KEL_MONITOR_SENT or KEL_MONITOR_RECEIVED */
    int result;    /* a sent copy: 0, or the -errno its send failed with */
    char *data;    /* the datagram, NUL-terminated; valid until the next read */
    int length;    /* counts the NUL, as msg_parse takes it */
} kel_monitor_copy;

/* Attaches a monitor to the runtime directory. 0, or -EBUSY when 16 are
 * attached, or another -errno. */
KEL_PLATFORM_API int kel_monitor_open(kel_monitor **ret);

/* The monitor's socket: readable when copies are queued (for kel_loop_add_fd). */
KEL_PLATFORM_API int kel_monitor_fd(const kel_monitor *monitor);

/* Takes the next queued copy: 1 with *copy filled in, 0 when none is queued,
 * or -errno. Never waits. */
KEL_PLATFORM_API int kel_monitor_read(kel_monitor *monitor, kel_monitor_copy *copy);

/* Copies that endpoints could not hand to this monitor since it attached
 * (its queue was full). */
KEL_PLATFORM_API uint64_t kel_monitor_lost(const kel_monitor *monitor);

/* Detaches and releases the monitor. NULL accepted. */
KEL_PLATFORM_API void kel_monitor_close(kel_monitor *monitor);

/* ---- Allocator diagnostics ---- */

/* Number of blocks alive. */
KEL_PLATFORM_API size_t kel_slab_live(void);

/* Lists live blocks by file:line on stderr; returns their number. Also run at
 * exit when KEL_SLAB_REPORT=1. */
KEL_PLATFORM_API size_t kel_slab_report(void);

/* Makes the nth allocation from now fail (1: the next one); 0 turns it off. */
KEL_PLATFORM_API void kel_slab_fail_after(long n);

/* Number of allocations made so far (successful or not), for counting tests and
 * benchmarks. */
KEL_PLATFORM_API unsigned long kel_slab_allocations(void);

KEL_END_DECLS

#endif
