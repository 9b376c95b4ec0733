// Traffic monitor, the endpoints' side: every endpoint sends a copy of each
// datagram it sends or receives to the monitors attached to its runtime
// directory. Which monitors are attached is a bit mask in a small file,
// <dir>/.monitor, mapped once per process: with no monitor attached, a
// datagram costs one load from that mapping and no system call. Copies go
// over one connection per process and monitor (a SOCK_SEQPACKET socket at
// <dir>/.monitor.<slot>), never waiting: what does not fit is counted lost.
#ifndef KEL_HOST_MONITOR_H
#define KEL_HOST_MONITOR_H

#include <sys/un.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "kelhost.h"

namespace kel::host::monitor {

constexpr int kSlots = 16;  // monitors attached at once, per runtime directory
constexpr uint32_t kVersion = 1;
constexpr char kTableName[] = KEL_MONITOR_PREFIX;
constexpr char kSocketPrefix[] = KEL_MONITOR_PREFIX ".";  // then the slot number

enum Direction : char { kSent = 'S', kReceived = 'R' };

// One attached monitor. Written by the monitor under an flock of the file;
// endpoints only add to lost.
struct Slot {
    std::atomic<uint32_t> pid;    // the monitor's process, 0 when free
    std::atomic<uint32_t> epoch;  // advanced on every attachment of the slot
    std::atomic<uint64_t> lost;   // copies that endpoints could not hand over
};

// The mapped file.
struct Table {
    std::atomic<uint32_t> version;
    std::atomic<uint32_t> attached;  // bit i: slot i has a monitor
    Slot slots[kSlots];
};
// One layout for 32- and 64-bit processes sharing a directory (an emulated
// 32-bit client beside a native service), and atomics that work across
// processes.
static_assert(sizeof(Slot) == 16 && offsetof(Table, slots) == 8, "one table layout");
static_assert(std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<uint64_t>::is_always_lock_free,
              "atomics shared between processes are lock-free");

// Milliseconds of the coarse monotonic clock: a read of the vDSO, no system call.
inline int64_t coarse_ms() noexcept {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The monitors of one runtime directory, as the endpoints of this process see
// them. Made at an endpoint's start, kept for the life of the process.
struct Link {
    std::atomic<Table *> table{nullptr};  // the mapped file, once it was found
    // While there is no file (no monitor ever ran in the directory): when to
    // look for it again. At most once a second, so that a monitor started
    // later sees endpoints that are already running.
    std::atomic<int64_t> next_check_ms{0};
    char dir[sizeof(sockaddr_un{}.sun_path)] = {};
    std::size_t dir_length = 0;
    // This process's connection to each slot's monitor, made at its first copy.
    struct Connection {
        std::mutex mutex;  // taken only while a monitor is attached
        int fd = -1;
        uint32_t epoch = 0;         // of the monitor it is connected to
        uint32_t failed = 0;        // epoch + 1 of a monitor that could not be reached
        int64_t retry_ms = 0;       // when to try that monitor again
        int64_t full_until_ms = 0;  // copies are lost without a try until then
    } connections[kSlots];
};

// The link for runtime directory dir (as kel_runtime_dir gives it); nullptr
// when there are too many directories or dir is too long for the monitors'
// socket names, and nothing is copied then.
Link *link_for(const char *dir) noexcept;

inline const Table *table_of(const Link *link) noexcept {
    return link->table.load(std::memory_order_acquire);
}

// Whether it is time to look again for a table that was not there.
inline bool due(const Link *link) noexcept {
    return coarse_ms() >= link->next_check_ms.load(std::memory_order_relaxed);
}

// Sends the copies; result is that of the send (0 or -errno), 0 for a
// received datagram. Also maps the table when it is missing and due.
void copy(Link *link, Direction direction, const char *data, std::size_t length,
          int result) noexcept;

// The hook of every send and receive path: the rest of the work only when a
// monitor is attached.
inline void note(Link *link, Direction direction, const char *data, std::size_t length,
                 int result) noexcept {
    if (link == nullptr) return;
    if (const Table *table = table_of(link); table != nullptr) {
        if (table->attached.load(std::memory_order_relaxed) == 0) return;
    } else if (!due(link)) {
        return;
    }
    copy(link, direction, data, length, result);
}

}  // namespace kel::host::monitor

#endif
