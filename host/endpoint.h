// One datagram endpoint of the platform: a socket bound to a name in the runtime
// directory, read on the calling thread's event loop. Both kinds of endpoint are
// one: a thread's client attachment (comm.cpp) and a service (service.cpp).
//
// Receiving happens in one place (on_readable), and so does sending (transmit).
// A send never waits: when the peer's queue is full, the datagram waits in a
// bounded per-peer outbox and goes out on the loop once the peer has room,
// learnt through a socket connected to the peer, which polls writable only
// while the peer can take a datagram. An outbox that makes no progress for one
// library timeout (25 ticks) is emptied: its peer does not read, and whoever
// asked has given up by then.
#ifndef KEL_HOST_ENDPOINT_H
#define KEL_HOST_ENDPOINT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fd.h"
#include "kelquery.h"
#include "socket.h"

namespace kel::host {

// The library's timeout in ticks: how long a datagram may wait for its peer.
constexpr int kOutboxTimeoutTicks = KELQUERY_TIMEOUT_TICKS;
// Bytes an outbox may hold for one peer; a datagram beyond it is refused.
constexpr std::size_t kOutboxBytes = std::size_t{16} << 20;
// Bytes all outboxes of one endpoint may hold together, so that many peers that
// stop reading cannot make it hold kOutboxes times kOutboxBytes.
constexpr std::size_t kEndpointOutboxBytes = std::size_t{64} << 20;
// Outboxes an endpoint keeps (waiting and idle ones); beyond it, a send to a new
// full peer is refused as before (-EAGAIN).
constexpr std::size_t kOutboxes = 256;
// Idle outboxes kept for reuse: their connected socket stays open.
constexpr std::size_t kIdleOutboxes = 32;

class Endpoint;
struct Pending;
namespace monitor {
struct Link;
}

// What waits for one peer.
struct Outbox {
    Endpoint *owner;
    std::string peer;  // the peer's name
    SocketAddress address;
    UniqueFd link;  // connected to the peer
    Pending *head = nullptr;
    Pending *tail = nullptr;
    std::size_t bytes = 0;
    unsigned long timer = 0;  // no progress until it fires: the outbox is emptied
    uint64_t used = 0;        // for choosing the idle outbox to close
    bool watching = false;    // link watched for room on the loop
};

class Endpoint {
   public:
    Endpoint() = default;
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;
    virtual ~Endpoint();

    // Binds <dir>/<name> (name_length bytes, a valid name) on the calling
    // thread's loop. 0 or -errno.
    int open(const char *dir, const char *name, std::size_t name_length) noexcept;
    // Stops receiving and removes the socket file (a copy made by fork() only
    // lets go of its descriptors). Safe inside the endpoint's own handlers.
    void close() noexcept;
    // Closes and deletes the endpoint, at once or, inside one of its handlers,
    // once that returns.
    void release() noexcept;

    bool is_open() const noexcept { return static_cast<bool>(socket_); }
    const std::string &name() const noexcept { return name_; }
    // Length of the runtime directory this endpoint lives in.
    std::size_t dir_length() const noexcept { return peer_.prefix_length - 1; }
    // True when source is the socket that the endpoint peer of this directory
    // is bound to.
    bool source_is(const Source &source, const char *peer, std::size_t peer_length) noexcept;

    // Sends one datagram to peer (a valid name of peer_length bytes), or queues
    // it when the peer's queue is full. tag names what it belongs to (a
    // transaction), for on_dropped. 0 (sent or queued), -EAGAIN (no room left
    // to queue), -ENOENT, -ECONNREFUSED, -EMSGSIZE or another -errno.
    int send(const char *peer, std::size_t peer_length, const char *data, std::size_t length,
             const char *tag) noexcept;
    // Bytes waiting for peer.
    std::size_t backlog(const char *peer) const noexcept;
    // Drops what waits for peer with tag (a transaction), as on_dropped would.
    void drop(const char *peer, const char *tag) noexcept;

   protected:
    // Replies leave through the socket connected to the peer (its own send
    // buffer, so a peer that stops reading holds none of the endpoint's), rather
    // than from the bound socket, whose name a query must carry.
    bool send_through_link = false;

    // A received datagram, NUL-terminated; length counts the NUL.
    virtual void on_datagram(char *data, std::size_t length, const Source &source) = 0;
    // Queued datagrams of tag for peer were dropped (they waited too long, or
    // the peer went away).
    virtual void on_dropped(const char * /*peer*/, const char * /*tag*/, int /*error*/) {}
    // Nothing waits for peer any more: all of it was sent, or dropped. Called on
    // the loop only, never from inside send().
    virtual void on_drained(const char * /*peer*/) {}

   private:
    static void on_readable(int fd, uint32_t events, void *context);
    static void on_writable(int fd, uint32_t events, void *context);
    static void on_stalled(void *context);

    // The one place a datagram leaves the endpoint.
    int transmit(Outbox &box, const char *data, std::size_t length, bool through_link) noexcept;
    Outbox *find(const char *peer) const noexcept;
    int make_outbox(const char *peer, std::size_t peer_length, Outbox **ret) noexcept;
    int enqueue(Outbox &box, const char *data, std::size_t length, const char *tag) noexcept;
    // Sends what the peer has room for; notify: on_drained when it is all out.
    void flush(Outbox &box, bool notify) noexcept;
    void empty(Outbox &box, int error) noexcept;
    void watch(Outbox &box, bool on) noexcept;
    void close_outbox(Outbox *box) noexcept;
    bool own_buffer_full() const noexcept;
    void wait_for_own_room(Outbox &box) noexcept;
    void on_own_room() noexcept;
    static Pending *take_buffer(std::size_t length) noexcept;
    static void give_back(Pending *p) noexcept;
    void enter() noexcept { ++dispatching_; }
    void leave() noexcept;

    UniqueFd socket_;
    std::string name_;
    SocketAddress self_;  // our own socket, removed when the endpoint closes
    SocketAddress peer_;  // runtime directory prefix, the peer's name per send
    std::unique_ptr<char[]> buffer_;
    monitor::Link *monitor_ = nullptr;  // the runtime directory's traffic monitors
    std::vector<std::unique_ptr<Outbox>> outboxes_;
    uint64_t uses_ = 0;
    std::size_t queued_bytes_ = 0;   // in all outboxes
    bool waiting_own_room_ = false;  // the bound socket is watched for room
    int dispatching_ = 0;            // nesting of the endpoint's handlers
    bool released_ = false;
    bool inherited_ = false;
    unsigned generation_ = 0;
};

}  // namespace kel::host

#endif
