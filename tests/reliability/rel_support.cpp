/*
 * Plays both sides of a reliability test: the parent forks a child that answers queries by a small
 * script, then pumps its own event loop against steady-clock deadlines. Two pipes join them, one
 * for a single readiness byte and one whose end of file marks the child's exit. Completions reach
 * the test through a per-thread Outcome pointer, which has to be set before the loop runs. The
 * runtime directory has to be in the environment before the first start(), because the child
 * inherits it from there.
 */
#include "rel_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace rel {
namespace {

std::string g_runtime_dir;

// Runs at normal exit of the test process only: the service child leaves through _exit, which
// skips exit handlers and so leaves the directory in place for the parent.
void remove_runtime_dir() {
    if (g_runtime_dir.empty()) return;
    // With an error_code a failed removal is ignored; an exception leaving an exit handler would
    // terminate the process.
    std::error_code ec;
    std::filesystem::remove_all(g_runtime_dir, ec);
}

// ---- the scripted service, inside the child ----

struct ServiceContext {
    int generation;
    int die_on_query;  // 0: never; otherwise the process ends on this query, unanswered
    int queries;
};

void reply_one(kel_service *service, const kel_query *q, const std::string &text) {
    const kel_value value{1, text.c_str()};
    kel_service_reply(service, q->sender, q->trans_id, &value, 1, 1);
}

void on_query(kel_service *service, const kel_query *q, void *context) {
    auto *ctx = static_cast<ServiceContext *>(context);
    // The count goes up before the text is looked at: with die_on_query 3, two queries are handled
    // by the script and the third ends the process. The first query counts as 1, so 0 never
    // matches.
    if (++ctx->queries == ctx->die_on_query) ::_exit(0);
    const std::string text = q->text != nullptr ? q->text : "";
    int parts = 0;
    int per_part = 0;
    long big = 0;
    if (text.rfind("echo ", 0) == 0) {
        reply_one(service, q, text.substr(5));
    } else if (std::sscanf(text.c_str(), "parts %d %d", &parts, &per_part) == 2) {
        // For "parts 2 3" the first reply carries p0.v0 to p0.v2 with a last argument of 0, the
        // second p1.v0 to p1.v2 with 1. Zero parts send no reply at all.
        for (int p = 0; p < parts; ++p) {
            std::vector<std::string> texts;
            for (int v = 0; v < per_part; ++v)
                texts.push_back("p" + std::to_string(p) + ".v" + std::to_string(v));
            // Pointers are taken only once texts is complete: a growing vector moves its strings,
            // and that can move their characters too.
            std::vector<kel_value> values;
            for (const std::string &t : texts) values.push_back({1, t.c_str()});
            kel_service_reply(service, q->sender, q->trans_id, values.data(),
                              static_cast<int>(values.size()), p == parts - 1);
        }
    } else if (text == "silent") {
    } else if (text == "die-after-more") {
        const kel_value value{1, "first"};
        kel_service_reply(service, q->sender, q->trans_id, &value, 1, 0);
        ::_exit(0);
    } else if (text == "die") {
        ::_exit(0);
    } else if (std::sscanf(text.c_str(), "big %ld", &big) == 1 && big >= 0) {
        std::string content(static_cast<size_t>(big), 'a');
        for (long i = 0; i < big; ++i) content[static_cast<size_t>(i)] = char('a' + i % 26);
        reply_one(service, q, content);
    } else {
        // A "parts" or "big" query whose numbers do not parse ends up here as well, as does a
        // negative size.
        reply_one(service, q, std::to_string(ctx->generation) + ":" + text);
    }
}

[[noreturn]] void service_child(const std::string &name, int generation, int die_on_query,
                                int ready_fd) {
    // A thread of its own: the forking thread's loop and connection belong to
    // the parent and must not be used here.
    int status = 2;
    // The join keeps the captured locals alive while the thread uses them and settles status
    // before _exit reads it: 2 when opening or reporting failed, 0 when the loop returned 0, 3
    // when it returned anything else.
    std::thread([&] {
        ServiceContext ctx{generation, die_on_query, 0};
        kel_service *service = nullptr;
        const int rc = kel_service_open(name.c_str(), on_query, &ctx, &service);
        // Failure is reported too, so that the parent gives up at once.
        const char ready = rc == 0 ? 'R' : 'F';
        if (::write(ready_fd, &ready, 1) != 1 || rc != 0) return;
        ::close(ready_fd);
        status = kel_loop_run() == 0 ? 0 : 3;
        kel_service_close(service);
    }).join();
    ::_exit(status);
}

thread_local Outcome *t_outcome;

}  // namespace

void use_private_runtime_dir() {
    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/kel-rel-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    g_runtime_dir = dir;
    ::setenv("KEL_RUNTIME_DIR", dir, 1);
    std::atexit(remove_runtime_dir);
}

const std::string &runtime_dir() { return g_runtime_dir; }

std::chrono::milliseconds query_timeout() {
    return std::chrono::milliseconds(long{KELQUERY_TIMEOUT_TICKS} * kel_timer_tick_ms());
}

bool run_until(const std::function<bool()> &done, std::chrono::milliseconds limit,
               std::chrono::milliseconds slice) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // limit of 0 and without a turn of the loop.
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (slice.count() > 0 && slice < left) left = slice;
        // The cast above drops fractions: with 3.6 ms left it yields 3, and the added millisecond
        // makes the wait 4 instead of waking short of the deadline.
        if (kel_loop_run_once(static_cast<int>(left.count()) + 1) < 0) return false;
    }
    return true;
}

void drain() {
    // A negative result ends the loop like 0 does, so a failing loop cannot spin here.
    while (kel_loop_run_once(0) > 0) {
    }
}

bool ServiceProcess::start(const std::string &name, int generation, int die_on_query) {
    // Reaps an earlier child first; its pid and exit pipe would be lost when the members are
    // overwritten below.
    stop();
    // fds: the child reports that its endpoint is open. exit_fds: the child
    // holds the write end until it ends, so the read end turns readable (end of
    // file) exactly then; wait_exit polls it.
    int fds[2];
    int exit_fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    if (::pipe2(exit_fds, O_CLOEXEC) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    // Output still buffered here would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {fds[0], fds[1], exit_fds[0], exit_fds[1]}) ::close(fd);
        return false;
    }
    if (pid == 0) {
        ::close(fds[0]);
        ::close(exit_fds[0]);
        service_child(name, generation, die_on_query, fds[1]);
    }
    ::close(fds[1]);
    ::close(exit_fds[1]);
    // Recorded before the wait for readiness, so that stop() can kill and reap a child that fails
    // to report.
    pid_ = pid;
    exit_fd_ = exit_fds[0];
    pollfd p{fds[0], POLLIN, 0};
    char ready = 0;
    // A child that dies before reporting wakes the poll as well: its end of the pipe closes, read
    // returns 0 and the start fails early.
    const bool ok = ::poll(&p, 1, 30000) == 1 && ::read(fds[0], &ready, 1) == 1 && ready == 'R';
    ::close(fds[0]);
    if (!ok) stop();
    return ok;
}

void ServiceProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    close_exit_fd();
}

void ServiceProcess::close_exit_fd() {
    if (exit_fd_ >= 0) ::close(exit_fd_);
    exit_fd_ = -1;
}

bool ServiceProcess::exited() {
    if (pid_ <= 0) return true;
    // WNOHANG yields 0 while the child still runs, so only its own pid counts as an exit.
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    close_exit_fd();
    return true;
}

bool ServiceProcess::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The exit pipe reaches end of file when the child ends, as the kernel
    // closes its descriptors; a blocking waitpid then reaps it at once. A pipe
    // rather than a pidfd: it works on every kernel, under emulators and under
    // valgrind, which does not know pidfd_open.
    while (!exited()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{exit_fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) == 1) {
            // Blocking, since the descriptors close slightly before the process can be reaped and
            // a WNOHANG call could still find nothing.
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            // Makes the next exited() return true, which ends the outer loop.
            pid_ = -1;
            close_exit_fd();
        }
    }
    return pid_ <= 0;
}

void capture_into(Outcome *outcome) { t_outcome = outcome; }

void capture(QueryValue *values) {
    Outcome *o = t_outcome;
    if (o == nullptr) return;
    ++o->calls;
    o->null = values == nullptr;
    // Each call replaces the values, so after several completions calls holds their number and
    // values only the last list.
    o->values.clear();
    for (QueryValue *v = values; v != nullptr; v = v->next)
        o->values.emplace_back(v->value_state, v->content != nullptr ? v->content : "");
}

QueryResult query_once(const char *query, std::chrono::milliseconds limit) {
    QueryResult r;
    capture_into(&r.outcome);
    r.rc = QueryAsyncInit(capture);
    if (r.rc == 0) r.rc = QueryAsync(query);
    // The result is not needed: a query that ran into the limit shows as rc 0 with calls still 0.
    if (r.rc == 0) run_until([&] { return r.outcome.calls > 0; }, limit);
    // Detached before returning, so that a completion arriving after the limit is dropped by
    // capture() and not written to an Outcome this function has given up.
    capture_into(nullptr);
    return r;
}

long resident_bytes() {
    long pages_total = 0;
    long pages_resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    const int n = std::fscanf(f, "%ld %ld", &pages_total, &pages_resident);
    std::fclose(f);
    // statm counts in pages: 500 resident pages of 4096 bytes give 2048000.
    return n == 2 ? pages_resident * ::sysconf(_SC_PAGESIZE) : -1;
}

}  // namespace rel
