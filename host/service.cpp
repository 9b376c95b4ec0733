// Service side: a named endpoint in the runtime directory that receives
// queries on the opening thread's event loop and answers them in parts of at
// most one datagram each.

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "fd.h"
#include "kelhost.h"
#include "loop.h"
#include "rundir.h"
#include "socket.h"
#include "wire.h"

namespace kel::host {
namespace {

// As for clients: one datagram per wake-up of the level-triggered loop, which
// saves the system call that would only find the queue empty.
constexpr int kReceivePerWake = 1;
constexpr std::size_t kMaxPayload = wire::kMaxDatagram - 1;  // the NUL is not sent
// How long a reply waits for a receiver whose queue is full to take a part.
constexpr int kDrainTimeoutMs = 5000;
// Room for several whole parts in flight; the kernel caps it at its maximum.
constexpr int kSendBuffer = 1 << 20;

}  // namespace
}  // namespace kel::host

struct kel_service {
    kel::host::UniqueFd socket;
    kel::host::UniqueFd spill;  // connected to a slow receiver to wait for room
    std::string name;
    kel::host::SocketAddress self;
    kel::host::SocketAddress peer;
    kel_query_handler handler = nullptr;
    void *context = nullptr;
    std::unique_ptr<char[]> buffer;
    std::unique_ptr<char[]> part;  // encoding buffer, reused for every reply part
    int dispatching = 0;
    bool closed = false;  // closed by a handler: freed when dispatching ends
    unsigned generation = kel::host::fork_generation();

    ~kel_service() { shut(); }

    void shut() noexcept {
        if (!socket) return;
        if (generation != kel::host::fork_generation()) {
            // Copied from the parent by fork(): the endpoint stays the parent's.
            socket.reset();
            spill.reset();
            return;
        }
        kel::host::loop_remove(socket.get());
        socket.reset();
        spill.reset();
        ::unlink(self.addr.sun_path);
    }
};

namespace kel::host {
namespace {

void dispatch(kel_service *service, char *data, std::size_t length) {
    Message *message = wire::decode(data, length);
    if (message == nullptr) return;
    const TransRecord *trans = message->trans;
    if (message->type == wire::kTypeQuery && trans != nullptr && trans->trans_id != nullptr) {
        const char *sender = trans->sender != nullptr ? trans->sender : message->sender;
        const char *text = trans->query != nullptr ? trans->query : "";
        // A sender is a name in our directory, never a path: an answer to
        // anything else could not be sent anyway.
        if (name_length(sender, service->peer.prefix_length - 1) != 0) {
            const kel_query query{sender, trans->trans_id, text};
            service->handler(service, &query, service->context);
        }
    }
    wire::free_message(message);
}

void on_readable(int /*fd*/, uint32_t /*events*/, void *context) {
    auto *service = static_cast<kel_service *>(context);
    ++service->dispatching;
    for (int i = 0; i < kReceivePerWake && !service->closed; ++i) {
        bool accepted = false;
        const long n =
            receive_datagram(service->socket.get(), service->buffer.get(), kMaxPayload, &accepted);
        if (n < 0) break;
        if (!accepted) continue;
        service->buffer[n] = '\0';
        dispatch(service, service->buffer.get(), static_cast<std::size_t>(n) + 1);
    }
    if (--service->dispatching == 0 && service->closed) delete service;
}

int open_service(const char *name, kel_query_handler handler, void *context,
                 kel_service **ret) noexcept {
    if (ret == nullptr || handler == nullptr) return -EINVAL;
    *ret = nullptr;
    int error = 0;
    const char *dir = runtime_dir(&error);
    if (dir == nullptr) return error;
    const std::size_t length = name_length(name, std::strlen(dir));
    if (length == 0) return -EINVAL;
    try {
        auto service = std::make_unique<kel_service>();
        service->name = name;
        service->handler = handler;
        service->context = context;
        if (!service->self.set_directory(dir) || !service->peer.set_directory(dir) ||
            !service->self.set_name(name, length))
            return -EINVAL;
        service->buffer.reset(new char[wire::kMaxDatagram]);
        service->part.reset(new char[wire::kEncodeBuffer]);
        UniqueFd socket;
        error = bind_endpoint(service->self, &socket);
        if (error != 0) return error;
        ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
        error = loop_add(socket.get(), EPOLLIN, on_readable, service.get());
        if (error != 0) {
            ::unlink(service->self.addr.sun_path);
            return error;
        }
        service->socket = std::move(socket);
        *ret = service.release();
        return 0;
    } catch (...) {
        return -ENOMEM;
    }
}

void close_service(kel_service *service) noexcept {
    if (service == nullptr || service->closed) return;
    service->shut();
    if (service->dispatching > 0) {
        service->closed = true;  // on_readable, further up the stack, frees it
    } else {
        delete service;
    }
}

// Sends one part to the peer set in service->peer. A receiver whose queue is
// full is waited for (through a socket connected to it, which is the only way
// to learn when it has room) rather than losing the part.
int send_part(kel_service *service, const char *data, std::size_t length, bool *spilling) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kDrainTimeoutMs);
    for (;;) {
        const ssize_t sent =
            *spilling ? ::send(service->spill.get(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL)
                      : ::sendto(service->socket.get(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                                 service->peer.get(), service->peer.length);
        if (sent >= 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
        if (!*spilling) {
            if (!service->spill) {
                service->spill.reset(
                    ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
                if (!service->spill) return -errno;
                ::setsockopt(service->spill.get(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer,
                             sizeof kSendBuffer);
            }
            if (::connect(service->spill.get(), service->peer.get(), service->peer.length) != 0)
                return -errno;
            *spilling = true;
            continue;  // it may have drained meanwhile
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return -ETIMEDOUT;
        pollfd p{service->spill.get(), POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return -errno;
        if (ready == 0) return -ETIMEDOUT;
    }
}

int reply(kel_service *service, const char *sender, const char *trans_id, const kel_value *values,
          int count, int last) noexcept {
    if (service == nullptr || trans_id == nullptr || count < 0 || (count > 0 && values == nullptr))
        return -EINVAL;
    if (!service->socket) return -EBADF;
    const std::size_t length = name_length(sender, service->peer.prefix_length - 1);
    if (length == 0 || !service->peer.set_name(sender, length)) return -EINVAL;
    if (count == 0 && last == 0) return 0;  // nothing to say yet
    try {
        bool spilling = false;
        std::size_t done = 0;
        const auto total = static_cast<std::size_t>(count);
        do {
            std::size_t consumed = 0;
            wire::Encoded part{};
            const int encoded = wire::encode_reply_part(
                service->part.get(), &part, service->name.c_str(), sender, trans_id, values + done,
                total - done, last != 0, &consumed);
            if (encoded < 0) return encoded;
            if (consumed == 0 && total > done) return -EMSGSIZE;
            const int sent = send_part(service, part.data, part.size - 1, &spilling);
            if (sent < 0) return sent;
            done += consumed;
        } while (done < total);
        return 0;
    } catch (...) {
        return -ENOMEM;
    }
}

}  // namespace
}  // namespace kel::host

int kel_service_open(const char *name, kel_query_handler handler, void *context,
                     kel_service **ret) {
    return kel::host::open_service(name, handler, context, ret);
}

void kel_service_close(kel_service *service) { kel::host::close_service(service); }

const char *kel_service_name(const kel_service *service) {
    return service != nullptr ? service->name.c_str() : nullptr;
}

int kel_service_reply(kel_service *service, const char *sender, const char *trans_id,
                      const kel_value *values, int count, int last) {
    return kel::host::reply(service, sender, trans_id, values, count, last);
}
