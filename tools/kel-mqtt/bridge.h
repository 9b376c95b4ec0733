// kel-mqtt: a table of queries kept refreshed on the host loop and published
// to an MQTT broker as retained state topics, with allow-listed remote
// queries answered by MQTT 5 request/response.
#ifndef KEL_TOOLS_KEL_MQTT_BRIDGE_H
#define KEL_TOOLS_KEL_MQTT_BRIDGE_H

#include <string>
#include <vector>

#include "client.h"

namespace kel::mqtt {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Settings {
    std::string table_path;
    std::string device;
    std::string prefix = "kel";
    double interval_s = 2.0;
    double full_every_s = 300.0;
    std::vector<std::string> allow;  // globs over whole query strings
    double query_rate = 2.0;         // remote queries a second, on average
    double query_burst = 5.0;        // at most this many at once
    ClientSettings client;
};

// Runs the bridge until SIGINT, SIGTERM or SIGHUP. Returns the exit code.
int run_bridge(const Settings &settings);

}  // namespace kel::mqtt

#endif
