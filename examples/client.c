/*
 * A minimal client of libkelquery.so.1 that runs its own poll() loop: the host
 * platform's event loop is one descriptor (kel_loop_fd), and whenever it is
 * readable kel_loop_run_once(0) dispatches what is ready, the library's reply
 * and timeout handlers among it.
 *
 *   client [ADDRESSEE:QUERY]      (default sysinfo:uptime)
 *
 * Prints the usable values of the reply, one per line. Exit status 0 with a
 * value, 1 when none came, 2 when the query could not be sent.
 */
#include <errno.h>
#include <kelhost.h>
#include <kelquery.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

static int done;
static int got_value;

/* The list is valid during the call only. */
static void on_reply(QueryValue *values) {
    for (QueryValue *v = values; v != NULL; v = v->next) {
        if (v->value_state > 0 && v->content != NULL) {
            puts(v->content);
            got_value = 1;
        }
    }
    if (!got_value) fputs("client: no value (timeout or empty reply)\n", stderr);
    done = 1;
}

int main(int argc, char **argv) {
    const char *query = argc > 1 ? argv[1] : "sysinfo:uptime";
    if (QueryAsyncInit(on_reply) != 0) {
        fputs("client: cannot attach to the communication layer\n", stderr);
        return 2;
    }
    int sent = QueryAsync(query);
    if (sent < 0) {
        fprintf(stderr, "client: cannot send '%s': %s\n", query,
                sent == -1 ? "not ADDRESSEE:QUERY" : strerror(-sent));
        QueryAsyncExit(1);
        return 2;
    }

    struct pollfd fds[1];
    fds[0].fd = kel_loop_fd();
    fds[0].events = POLLIN;
    /* The library's timeout ends every query, so this loop ends too. */
    while (!done) {
        if (poll(fds, 1, -1) < 0) {
            if (errno == EINTR) continue;
            perror("client: poll");
            break;
        }
        if (fds[0].revents & POLLIN) kel_loop_run_once(0);
    }
    QueryAsyncExit(1);
    return got_value ? 0 : 1;
}
