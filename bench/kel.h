// kelquery's side: clients through libkelquery.so.1 on the host loop, and the
// service through the host platform's kel_service_* API.
#ifndef KEL_BENCH_KEL_H
#define KEL_BENCH_KEL_H

#include <atomic>

#include "rounds.h"

namespace kel::bench {

constexpr int kTableEntries = 10000;

// Opens endpoint kel_service_name(index) on the calling thread, calls ready()
// and serves on the thread's loop until the process ends. Each answered query
// is counted in *queries.
void kel_serve(int index, void (*ready)(), std::atomic<unsigned long> *queries);

// QueryAsync with one query outstanding; each reply carries plan's values.
WorkerFn kel_client(int plan);

// query_webvars over a table of kTableEntries entries, refreshed again and
// again; counts entries.
WorkerFn kel_table();

// Peak resident memory of a client for one reply of plan, over what it held
// before, per value: measured in a process of its own (this program again,
// with --rss-probe), which asks service endpoint 0 once. NAN when it failed.
double client_peak_rss_per_value(int plan);

// Entry of that process: prints the figure on stdout.
int rss_probe_main(int plan);

}  // namespace kel::bench

#endif
