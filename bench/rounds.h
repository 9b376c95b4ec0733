// One timed round: client threads that each keep one request outstanding until
// a common deadline, with CPU time and allocations counted on both sides.
#ifndef KEL_BENCH_ROUNDS_H
#define KEL_BENCH_ROUNDS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"

namespace kel::bench {

// One client thread's side of a contender. All three run on that thread.
class Worker {
   public:
    virtual ~Worker() = default;
    // Connects and warms up; runs before the clocks start.
    virtual void setup() = 0;
    // Works until now_ns() passes deadline; returns the operations completed
    // (round trips, entries or values, as the contender counts them).
    virtual double run(std::int64_t deadline) = 0;
    // Disconnects; runs after the clocks stopped.
    virtual void teardown() {}
};

// Makes the worker of client thread `index` (0-based); that thread talks to
// endpoint `index` of the service.
using WorkerFn = std::function<std::unique_ptr<Worker>(int index)>;

struct RoundResult {
    double wall_s = 0;
    double ops = 0;
    double client_cpu_s = 0;
    double service_cpu_s = 0;
    double client_mallocs = 0;   // libc allocator calls of the client threads
    double client_slab = 0;      // platform allocator calls in the client process
    double service_mallocs = 0;  // libc allocator calls of the service threads
    double service_slab = 0;     // platform allocator calls in the service process
    double service_queries = 0;  // queries the service answered
};

// Runs `threads` workers made by make for duration_ns after their warm-up.
// service_pids are the processes whose CPU time counts as the service's.
RoundResult run_round(const WorkerFn &make, int threads, std::int64_t duration_ns,
                      const Service &service, const std::vector<pid_t> &service_pids);

}  // namespace kel::bench

#endif
