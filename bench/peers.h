// Established peers doing the same job: sd-bus through a private dbus-daemon
// and on a direct connection, ZeroMQ DEALER/ROUTER over ipc://. Built only when
// their development packages are installed (bench/peers.sh installs them).
#ifndef KEL_BENCH_PEERS_H
#define KEL_BENCH_PEERS_H

#include <string>
#include <vector>

#include "rounds.h"

namespace kel::bench {

struct Peer {
    std::string name;
    // A worker that keeps one call outstanding; each reply carries plan's
    // values. With table set, each call asks for the next of kTableEntries keys.
    std::function<WorkerFn(int plan, bool table)> client;
};

// The peers this build has; empty when none was found at configure time.
std::vector<Peer> peers_available();

// Starts what the peers need outside the service child (the private
// dbus-daemon) in dir; returns the pids whose CPU time counts as the service's.
std::vector<pid_t> start_peer_daemons(const std::string &dir);
void stop_peer_daemons();

// In the service child: opens every peer's endpoints, each on its own thread,
// calling ready() once per endpoint. Returns how many were started.
int start_peer_services(const std::string &dir, void (*ready)());

}  // namespace kel::bench

#endif
