// The baseline: a bare AF_UNIX datagram ping-pong with epoll, moving the same
// datagrams as the host platform does, with no library in between.
#ifndef KEL_BENCH_BARE_H
#define KEL_BENCH_BARE_H

#include <string>

#include "rounds.h"

namespace kel::bench {

// Serves bare_socket_path(dir, index) until the process ends; calls ready()
// once the socket is bound.
void bare_serve(const std::string &dir, int index, void (*ready)());

// A client worker for run_round: one outstanding request to its own server
// (bare-<index>), each answered by the datagrams of plan. With walk set it
// reads every value of each reply (state and end of text) and checks the
// reply as kelquery's client does; without, it only receives the bytes.
WorkerFn bare_client(const std::string &dir, int plan, bool walk);

}  // namespace kel::bench

#endif
