// kelbench's contender with a traffic monitor attached (monitor.cpp).
#ifndef KEL_BENCH_MONITOR_SINK_H
#define KEL_BENCH_MONITOR_SINK_H

#include "rounds.h"

namespace kel::bench {

// The workers of inner, with a monitor attached to the runtime directory for
// each round: a child started as `self --monitor-sink`.
WorkerFn with_monitor(WorkerFn inner, const char *self);

// Entry of that child: attaches, takes every copy until fd 3 closes; tells
// it is attached by writing "r" to fd 4.
int monitor_sink_main();

}  // namespace kel::bench

#endif
