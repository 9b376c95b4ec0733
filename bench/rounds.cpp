/*
 * Times one round by taking a pool of client threads and the calling thread through three shared
 * barriers: every worker is set up, all start together, all have finished. The caller samples
 * clocks and counters after the first barrier and again after the last, which keeps set-up costs
 * out of the figures. Each worker thread writes only its own slot of the result vectors, and the
 * caller adds the slots up after joining the threads.
 */
#include "rounds.h"

#include <pthread.h>

#include <thread>

#include "kelhost.h"

namespace kel::bench {

namespace {

class Barrier {
   public:
    explicit Barrier(unsigned count) { pthread_barrier_init(&barrier_, nullptr, count); }
    ~Barrier() { pthread_barrier_destroy(&barrier_); }
    Barrier(const Barrier &) = delete;
    Barrier &operator=(const Barrier &) = delete;
    void wait() { pthread_barrier_wait(&barrier_); }

   private:
    pthread_barrier_t barrier_;
};

// A reading of zero or below counts as nothing, so it cannot pull the sum down.
std::int64_t sum_cpu(const std::vector<pid_t> &pids) {
    std::int64_t total = 0;
    for (pid_t pid : pids) {
        const std::int64_t cpu = cpu_ns(pid);
        if (cpu > 0) total += cpu;
    }
    return total;
}

}  // namespace

RoundResult run_round(const WorkerFn &make, int threads, std::int64_t duration_ns,
                      const Service &service, const std::vector<pid_t> &service_pids) {
    // The extra party is the calling thread: with 4 workers, each barrier opens on the fifth
    // arrival.
    Barrier warmed(threads + 1), go(threads + 1), stopped(threads + 1);
    std::int64_t deadline = 0;  // written before `go`, read after it
    std::vector<double> ops(threads, 0);
    std::vector<unsigned long> mallocs(threads, 0);
    std::vector<std::int64_t> ends(threads, 0);
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            std::unique_ptr<Worker> worker = make(i);
            worker->setup();
            warmed.wait();
            go.wait();
            const unsigned long m0 = thread_malloc_calls();
            ops[i] = worker->run(deadline);
            ends[i] = now_ns();
            mallocs[i] = thread_malloc_calls() - m0;
            stopped.wait();
            worker->teardown();
        });
    }
    warmed.wait();
    // Answering this request costs the service CPU time, so it comes before the first CPU reading,
    // and its counterpart after the last.
    const ServiceCounters s0 = service_counters(service);
    const unsigned long slab0 = kel_slab_allocations();
    const std::int64_t service_cpu0 = sum_cpu(service_pids);
    const std::int64_t cpu0 = self_cpu_ns();
    const std::int64_t start = now_ns();
    deadline = start + duration_ns;
    go.wait();
    stopped.wait();
    const std::int64_t cpu1 = self_cpu_ns();
    const std::int64_t service_cpu1 = sum_cpu(service_pids);
    const unsigned long slab1 = kel_slab_allocations();
    const ServiceCounters s1 = service_counters(service);
    for (std::thread &t : pool) t.join();

    RoundResult r;
    // The round lasts until the slowest worker returns, not until the deadline: ends 1.002 s and
    // 1.010 s after start give a wall time of 1.010 s.
    std::int64_t end = start;
    for (int i = 0; i < threads; ++i) {
        r.ops += ops[i];
        r.client_mallocs += static_cast<double>(mallocs[i]);
        if (ends[i] > end) end = ends[i];
    }
    r.wall_s = static_cast<double>(end - start) / 1e9;
    r.client_cpu_s = static_cast<double>(cpu1 - cpu0) / 1e9;
    r.service_cpu_s = static_cast<double>(service_cpu1 - service_cpu0) / 1e9;
    r.client_slab = static_cast<double>(slab1 - slab0);
    r.service_mallocs = static_cast<double>(s1.mallocs - s0.mallocs);
    r.service_slab = static_cast<double>(s1.slab - s0.slab);
    r.service_queries = static_cast<double>(s1.queries - s0.queries);
    return r;
}

}  // namespace kel::bench
