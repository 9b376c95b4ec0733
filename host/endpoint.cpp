// Datagram endpoints and their outboxes; see endpoint.h.

#include "endpoint.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "context.h"
#include "kel_timer.h"
#include "loop.h"
#include "monitor.h"
#include "slab_internal.h"
#include "wire.h"

namespace kel::host {

// One queued datagram. Header and bytes are two allocator blocks, so that a
// full-size datagram fits the allocator's largest class: its per-thread caches
// then make a large reply to a reader slower than the encoder cost no malloc in
// steady state (the benchmark's 1,000,000-value reply queued 20 to 130 parts at
// once; buffers kept by the endpoint itself still left 2.5 to 2.9 mallocs per
// reply, these none).
struct Pending {
    Pending *next;
    std::size_t size;
    char *bytes;
    char tag[wire::kMaxTransId + 1];
    char *data() noexcept { return bytes; }
};

namespace {

// Datagrams taken per wake-up. One: the loop is level-triggered, so what is
// still queued wakes it again at once, and a query's reply usually is the only
// datagram queued; reading on until the socket reports EAGAIN would cost every
// round trip one more system call on each side. It also keeps a flood on this
// socket from starving the loop's other descriptors.
constexpr int kReceivePerWake = 1;
// Largest datagram accepted; the buffer keeps one more byte for the NUL.
constexpr std::size_t kMaxPayload = wire::kMaxDatagram - 1;
}  // namespace

Endpoint::~Endpoint() {
    close();
    for (std::unique_ptr<Outbox> &box : outboxes_) {
        empty(*box, 0);
        ctimer_unsetup_internal(&box->timer, 0);
    }
}

int Endpoint::open(const char *dir, const char *name, std::size_t name_length) noexcept {
    try {
        name_.assign(name, name_length);
        if (!self_.set_directory(dir) || !peer_.set_directory(dir) ||
            !self_.set_name(name, name_length))
            return -ENAMETOOLONG;
        buffer_.reset(new char[wire::kMaxDatagram]);
    } catch (...) {
        return -ENOMEM;
    }
    generation_ = fork_generation();
    UniqueFd socket;
    int error = bind_endpoint(self_, &socket);
    if (error != 0) return error;
    error = loop_add(socket.get(), EPOLLIN, on_readable, this);
    if (error != 0) {
        ::unlink(self_.path());
        return error;
    }
    socket_ = std::move(socket);
    monitor_ = monitor::link_for(dir);
    return 0;
}

void Endpoint::close() noexcept {
    if (!inherited_ && generation_ != fork_generation()) inherited_ = true;
    for (std::unique_ptr<Outbox> &box : outboxes_) {
        // Only a loop of this process still watches the link.
        if (box->watching && !inherited_) loop_remove(box->link.get());
        box->watching = false;
        box->link.reset();
    }
    if (!socket_) return;
    if (inherited_) {  // the parent's socket: only our copy of the fd goes
        socket_.reset();
        return;
    }
    loop_remove(socket_.get());
    socket_.reset();
    ::unlink(self_.path());
}

void Endpoint::release() noexcept {
    if (released_) return;
    close();
    if (dispatching_ > 0) {
        released_ = true;  // the handler further up the stack deletes it
    } else {
        delete this;
    }
}

void Endpoint::leave() noexcept {
    if (--dispatching_ == 0 && released_) delete this;
}

bool Endpoint::source_is(const Source &source, const char *peer, std::size_t peer_length) noexcept {
    if (!peer_.set_name(peer, peer_length)) return false;
    const char *path = source.path();
    if (std::strcmp(path, peer_.path()) == 0) return true;
    // The same socket may be named by another spelling of the directory: the
    // files must then be one.
    if (path[0] == '\0') return false;
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr || std::strcmp(slash + 1, peer) != 0) return false;
    struct stat a {
    }, b{};
    return ::lstat(path, &a) == 0 && ::lstat(peer_.path(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

void Endpoint::on_readable(int /*fd*/, uint32_t events, void *context) {
    auto *endpoint = static_cast<Endpoint *>(context);
    endpoint->enter();
    if ((events & EPOLLOUT) != 0) endpoint->on_own_room();
    for (int i = 0; i < kReceivePerWake && !endpoint->released_ && endpoint->socket_; ++i) {
        bool accepted = false;
        Source source;
        const long n = receive_datagram(endpoint->socket_.get(), endpoint->buffer_.get(),
                                        kMaxPayload, &accepted, &source);
        if (n < 0) break;  // drained (or an error the next wake-up reports again)
        if (!accepted) continue;
        endpoint->buffer_[n] = '\0';
        monitor::note(endpoint->monitor_, monitor::kReceived, endpoint->buffer_.get(),
                      static_cast<std::size_t>(n), 0);
        endpoint->on_datagram(endpoint->buffer_.get(), static_cast<std::size_t>(n) + 1, source);
    }
    endpoint->leave();
}

int Endpoint::transmit(Outbox &box, const char *data, std::size_t length,
                       bool through_link) noexcept {
    ssize_t sent;
    do {
        sent = through_link ? ::send(box.link.get(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL)
                            : ::sendto(socket_.get(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                                       box.address.get(), box.address.length);
    } while (sent < 0 && errno == EINTR);
    const int result = sent >= 0 ? 0 : errno == EWOULDBLOCK ? -EAGAIN : -errno;
    // A datagram the peer has no room for yet is copied when it goes out.
    if (result != -EAGAIN) monitor::note(monitor_, monitor::kSent, data, length, result);
    return result;
}

Outbox *Endpoint::find(const char *peer) const noexcept {
    for (const std::unique_ptr<Outbox> &box : outboxes_)
        if (box->peer == peer) return box.get();
    return nullptr;
}

int Endpoint::send(const char *peer, std::size_t peer_length, const char *data, std::size_t length,
                   const char *tag) noexcept {
    if (!socket_ || generation_ != fork_generation()) return -EBADF;
    if (length > kMaxPayload) return -EMSGSIZE;
    Outbox *box = outboxes_.empty() ? nullptr : find(peer);
    if (box != nullptr) {
        box->used = ++uses_;
        if (box->head != nullptr) return enqueue(*box, data, length, tag);  // keeps the order
        if (box->link) {
            const int sent = transmit(*box, data, length, send_through_link);
            if (sent == 0) return 0;
            if (sent != -EAGAIN) {
                // A peer that went away (a new one may have its name now).
                close_outbox(box);
                box = nullptr;
            }
        }
    }
    if (box == nullptr) {
        // The common case: straight from the bound socket.
        if (!peer_.set_name(peer, peer_length)) return -EINVAL;
        ssize_t sent;
        do {
            sent = ::sendto(socket_.get(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL, peer_.get(),
                            peer_.length);
        } while (sent < 0 && errno == EINTR);
        const int result = sent >= 0 ? 0 : errno == EWOULDBLOCK ? -EAGAIN : -errno;
        if (result != -EAGAIN) {
            monitor::note(monitor_, monitor::kSent, data, length, result);
            return result;
        }
        const int made = make_outbox(peer, peer_length, &box);
        if (made != 0) return made;
    }
    const int queued = enqueue(*box, data, length, tag);
    if (queued == 0) flush(*box, false);  // it may have room by now
    return queued;
}

int Endpoint::make_outbox(const char *peer, std::size_t peer_length, Outbox **ret) noexcept {
    if (outboxes_.size() >= kOutboxes) {
        // Room for one more only by closing the idle one used least recently.
        Outbox *oldest = nullptr;
        for (const std::unique_ptr<Outbox> &box : outboxes_)
            if (box->head == nullptr && (oldest == nullptr || box->used < oldest->used))
                oldest = box.get();
        if (oldest == nullptr) return -EAGAIN;
        close_outbox(oldest);
    }
    try {
        auto box = std::make_unique<Outbox>();
        box->owner = this;
        box->peer.assign(peer, peer_length);
        box->address = peer_;
        if (!box->address.set_name(peer, peer_length)) return -EINVAL;
        const int connected = connect_peer(box->address, &box->link);
        if (connected != 0) return connected;
        box->used = ++uses_;
        outboxes_.push_back(std::move(box));
        *ret = outboxes_.back().get();
    } catch (...) {
        return -ENOMEM;
    }
    // Idle outboxes beyond what is kept go, least recently used first.
    std::size_t idle = 0;
    for (const std::unique_ptr<Outbox> &box : outboxes_) idle += box->head == nullptr ? 1 : 0;
    if (idle > kIdleOutboxes) {
        Outbox *oldest = nullptr;
        for (const std::unique_ptr<Outbox> &box : outboxes_)
            if (box.get() != *ret && box->head == nullptr &&
                (oldest == nullptr || box->used < oldest->used))
                oldest = box.get();
        if (oldest != nullptr) close_outbox(oldest);
    }
    return 0;
}

Pending *Endpoint::take_buffer(std::size_t length) noexcept {
    auto *p = static_cast<Pending *>(KEL_SLAB_ALLOC(sizeof(Pending)));
    if (p == nullptr) return nullptr;
    p->bytes = static_cast<char *>(KEL_SLAB_ALLOC(length));
    if (p->bytes == nullptr) {
        KEL_SLAB_FREE(p);
        return nullptr;
    }
    return p;
}

void Endpoint::give_back(Pending *p) noexcept {
    KEL_SLAB_FREE(p->bytes);
    KEL_SLAB_FREE(p);
}

int Endpoint::enqueue(Outbox &box, const char *data, std::size_t length, const char *tag) noexcept {
    if (box.bytes + length > kOutboxBytes || queued_bytes_ + length > kEndpointOutboxBytes)
        return -EAGAIN;
    Pending *p = take_buffer(length);
    if (p == nullptr) return -ENOMEM;
    p->next = nullptr;
    p->size = length;
    std::memcpy(p->data(), data, length);
    const std::size_t tag_length = tag != nullptr ? std::strlen(tag) : 0;
    if (tag_length <= wire::kMaxTransId) {
        std::memcpy(p->tag, tag != nullptr ? tag : "", tag_length + 1);
    } else {
        p->tag[0] = '\0';
    }
    const bool was_empty = box.head == nullptr;
    if (was_empty) {
        box.head = p;
    } else {
        box.tail->next = p;
    }
    box.tail = p;
    box.bytes += length;
    queued_bytes_ += length;
    if (was_empty) {
        // The clock starts with the first datagram that has to wait. Without a
        // clock nothing could ever give up on it: it is not kept.
        const int armed = ctimer_setup_internal(0, &box.timer, 0, 0, kOutboxTimeoutTicks, 0,
                                                on_stalled, &box, nullptr, nullptr);
        if (armed != 0) {
            empty(box, 0);
            return armed < 0 ? armed : -ENOMEM;
        }
        watch(box, true);
    }
    return 0;
}

void Endpoint::watch(Outbox &box, bool on) noexcept {
    if (box.watching == on || !box.link) return;
    if (on) {
        box.watching = loop_add(box.link.get(), EPOLLOUT, on_writable, &box) == 0;
    } else {
        loop_remove(box.link.get());
        box.watching = false;
    }
}

// True when the bound socket's own send buffer is full: datagrams it sent wait
// unread in peers' queues. The link to one peer then polls writable while
// nothing can leave, so the socket itself is watched for room instead.
bool Endpoint::own_buffer_full() const noexcept {
    pollfd p{socket_.get(), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
}

void Endpoint::wait_for_own_room(Outbox &box) noexcept {
    watch(box, false);
    if (!waiting_own_room_) waiting_own_room_ = loop_modify(socket_.get(), EPOLLIN | EPOLLOUT) == 0;
}

// The bound socket has room again: every outbox waiting behind it goes on.
void Endpoint::on_own_room() noexcept {
    waiting_own_room_ = false;
    loop_modify(socket_.get(), EPOLLIN);
    // By index: on_drained may make outboxes.
    for (std::size_t i = 0; i < outboxes_.size() && socket_; ++i) {
        Outbox &box = *outboxes_[i];
        if (box.head == nullptr || box.watching) continue;
        watch(box, true);
        flush(box, true);
    }
}

// Sends what the peer has room for, oldest first.
void Endpoint::flush(Outbox &box, bool notify) noexcept {
    bool progress = false;
    while (box.head != nullptr) {
        Pending *p = box.head;
        const int sent = transmit(box, p->data(), p->size, send_through_link);
        if (sent == -EAGAIN) {
            if (!send_through_link && own_buffer_full()) wait_for_own_room(box);
            break;
        }
        if (sent < 0) {  // the peer went away: nothing more can reach it
            empty(box, sent);
            if (notify) on_drained(box.peer.c_str());
            return;
        }
        progress = true;
        box.head = p->next;
        if (box.head == nullptr) box.tail = nullptr;
        box.bytes -= p->size;
        queued_bytes_ -= p->size;
        give_back(p);
    }
    if (box.head == nullptr) {
        watch(box, false);
        ctimer_unsetup_internal(&box.timer, 0);
        if (progress && notify) on_drained(box.peer.c_str());
    } else if (progress) {
        // The peer reads: its clock starts again.
        ctimer_setup_internal(0, &box.timer, 0, 0, kOutboxTimeoutTicks, 0, on_stalled, &box,
                              nullptr, nullptr);
    }
}

// Drops everything queued, telling on_dropped once per tag in a row.
void Endpoint::empty(Outbox &box, int error) noexcept {
    Pending *p = box.head;
    box.head = box.tail = nullptr;
    queued_bytes_ -= box.bytes;
    box.bytes = 0;
    watch(box, false);
    ctimer_unsetup_internal(&box.timer, 0);
    char last_tag[wire::kMaxTransId + 1] = "";
    bool first = true;
    while (p != nullptr) {
        Pending *next = p->next;
        if (error != 0 && (first || std::strcmp(last_tag, p->tag) != 0)) {
            std::memcpy(last_tag, p->tag, sizeof last_tag);
            first = false;
            on_dropped(box.peer.c_str(), p->tag, error);
        }
        give_back(p);
        p = next;
    }
}

void Endpoint::close_outbox(Outbox *box) noexcept {
    for (auto it = outboxes_.begin(); it != outboxes_.end(); ++it) {
        if (it->get() != box) continue;
        empty(*box, -ECONNREFUSED);
        ctimer_unsetup_internal(&box->timer, 0);
        outboxes_.erase(it);
        return;
    }
}

std::size_t Endpoint::backlog(const char *peer) const noexcept {
    const Outbox *box = outboxes_.empty() ? nullptr : find(peer);
    return box != nullptr ? box->bytes : 0;
}

void Endpoint::drop(const char *peer, const char *tag) noexcept {
    Outbox *box = outboxes_.empty() ? nullptr : find(peer);
    if (box == nullptr || box->head == nullptr) return;
    // Keeps the datagrams of other tags, in order.
    Pending **at = &box->head;
    box->tail = nullptr;
    while (*at != nullptr) {
        Pending *p = *at;
        if (std::strcmp(p->tag, tag) == 0) {
            *at = p->next;
            box->bytes -= p->size;
            queued_bytes_ -= p->size;
            give_back(p);
        } else {
            box->tail = p;
            at = &p->next;
        }
    }
    if (box->head == nullptr) {
        watch(*box, false);
        ctimer_unsetup_internal(&box->timer, 0);
    }
}

void Endpoint::on_writable(int /*fd*/, uint32_t events, void *context) {
    Outbox &box = *static_cast<Outbox *>(context);
    Endpoint *endpoint = box.owner;
    endpoint->enter();
    if ((events & (EPOLLERR | EPOLLHUP)) != 0 && (events & EPOLLOUT) == 0) {
        endpoint->empty(box, -ECONNREFUSED);
        endpoint->on_drained(box.peer.c_str());
    } else {
        endpoint->flush(box, true);
    }
    endpoint->leave();
}

void Endpoint::on_stalled(void *context) {
    Outbox &box = *static_cast<Outbox *>(context);
    Endpoint *endpoint = box.owner;
    endpoint->enter();
    endpoint->empty(box, -ETIMEDOUT);
    endpoint->on_drained(box.peer.c_str());
    endpoint->leave();
}

}  // namespace kel::host
