// Clocks, reply plans and failure handling shared by both processes.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bench.h"

namespace kel::bench {

namespace {

// Both processes take their clocks, reply sizes, value texts, endpoint names and fatal exit from
// here. Clock readings become nanoseconds in a signed 64-bit integer, with -1 for a clock that
// cannot be read. Nothing here keeps state, so equal arguments give client and service the same
// counts, texts and names.
std::int64_t read_clock(clockid_t clock) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

std::int64_t now_ns() { return read_clock(CLOCK_MONOTONIC); }

std::int64_t self_cpu_ns() { return read_clock(CLOCK_PROCESS_CPUTIME_ID); }

std::int64_t cpu_ns(pid_t pid) {
    clockid_t clock;
    if (clock_getcpuclockid(pid, &clock) != 0) return -1;
    return read_clock(clock);
}

int plan_values(int plan) {
    switch (plan) {
        case kPlanShort:
            return 1;
        case kPlanBulk10:
            return 10;
        case kPlanBulk1k:
            return 1000;
        case kPlanBulk100k:
            return 100000;
        case kPlanBulk1M:
            return 1000000;
        default:
            return 0;
    }
}

void value_text(int i, char *out) {
    // The modulo holds the text at kValueWidth digits, so 999 gives 0000999 and the NUL still fits
    // in 16 bytes.
    std::snprintf(out, 16, "%07u", static_cast<unsigned>(i) % 10000000u);
}

std::string bare_socket_path(const std::string &dir, int index) {
    return dir + "/bare-" + std::to_string(index);
}

std::string kel_service_name(int index) { return "bench-" + std::to_string(index); }

void die(const char *what, int error) {
    if (error != 0) {
        // Accepts errno values and negated ones alike: -11 and 11 print the same text.
        std::fprintf(stderr, "kelbench: %s: %s\n", what, std::strerror(error < 0 ? -error : error));
    } else {
        std::fprintf(stderr, "kelbench: %s\n", what);
    }
    std::fflush(stderr);
    // Skips atexit handlers and static destructors, which other running threads could still depend
    // on.
    std::_Exit(1);
}

}  // namespace kel::bench
