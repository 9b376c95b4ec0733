// Shared pieces of the benchmark: clocks, the service child process, the reply
// plans both sides agree on, and the counters of the interposed allocator.
#ifndef KEL_BENCH_BENCH_H
#define KEL_BENCH_BENCH_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kel::bench {

// ---- clocks ----

std::int64_t now_ns();           // CLOCK_MONOTONIC
std::int64_t self_cpu_ns();      // CPU time of this whole process
std::int64_t cpu_ns(pid_t pid);  // CPU time of another process, -1 when unreadable

// ---- workloads ----

// What a service answers: a reply of `values` values, each a fixed-width text,
// so that the cost per value compares across reply sizes.
struct Plan {
    int id;
    int values;
};

// Every reply shape the benchmark uses; both processes derive the same list.
enum PlanId : int {
    kPlanShort = 0,  // one short value: round trips, threads, table refresh
    kPlanBulk10,
    kPlanBulk1k,
    kPlanBulk100k,
    kPlanBulk1M,
    kPlanCount,
};
int plan_values(int plan);
// The query text that asks a service for plan's reply.
const char *plan_query(int plan);
// The plan a query text asks for, or -1.
int plan_of_query(const char *text);
// The text of value i of a reply (fixed width, so sizes stay comparable).
void value_text(int i, char *out /* at least 16 bytes */);
constexpr int kValueWidth = 7;
constexpr const char *kShortValue = "4711";

// The value texts of plan's reply, built once.
const std::vector<std::string> &plan_value_texts(int plan);

// The datagrams a reply of plan travels in on the host platform's wire: the
// bare baseline sends exactly these bytes, so both move the same sizes.
const std::vector<std::string> &plan_datagrams(int plan);
// Size of a query datagram for a query text of the given length.
std::size_t query_datagram_size(std::size_t text_length);

// ---- the service process ----

// Number of service threads (and endpoints) of each kind in the child.
constexpr int kMaxThreads = 8;

struct Service {
    pid_t pid = -1;
    int control = -1;         // commands to the child
    int status = -1;          // answers from the child
    std::string runtime_dir;  // the host platform's runtime directory
    std::string bare_dir;     // where the bare sockets live
};

// Starts this executable again as the service child (see serve_main) and waits
// until every endpoint is open. Exits the process on failure.
Service start_service(const char *self, bool peers);
void stop_service(Service &service);

// Counters the child reports: allocations made by its service threads so far.
struct ServiceCounters {
    unsigned long queries = 0;
    unsigned long mallocs = 0;
    unsigned long slab = 0;
};
ServiceCounters service_counters(const Service &service);

// Entry of the child; argv after "--serve".
int serve_main(int argc, char **argv);

std::string bare_socket_path(const std::string &dir, int index);
std::string kel_service_name(int index);

// ---- the interposed allocator ----

// Calls into libc's allocator (malloc, calloc, realloc, the aligned forms) made
// by the calling thread.
unsigned long thread_malloc_calls();
// The calling thread's counter, for another thread to read.
const std::atomic<unsigned long> *thread_malloc_counter();

// ---- failures ----

[[noreturn]] void die(const char *what, int error);

}  // namespace kel::bench

#endif
