// Communication layer: each attached thread owns one datagram socket in the
// runtime directory, named "<client>.<pid>.<tid>", read on the thread's event
// loop. Every datagram is handed to the thread's receive handler NUL-terminated,
// with a length that counts the NUL; the datagram itself carries no NUL.

#include "comm.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "fd.h"
#include "kel_comm.h"
#include "loop.h"
#include "rundir.h"
#include "socket.h"
#include "wire.h"

namespace kel::host {
namespace {

// Datagrams taken per wake-up. One: the loop is level-triggered, so what is
// still queued wakes it again at once, and a query's reply usually is the only
// datagram queued; reading on until the socket reports EAGAIN would cost every
// round trip one more system call on each side. It also keeps a flood on this
// socket from starving the loop's other descriptors.
constexpr int kReceivePerWake = 1;
// Largest datagram accepted; the buffer keeps one more byte for the NUL.
constexpr std::size_t kMaxPayload = wire::kMaxDatagram - 1;

struct Endpoint {
    UniqueFd socket;
    std::string name;
    SocketAddress self;  // our own socket, removed when the endpoint ends
    SocketAddress peer;  // runtime directory prefix, the peer's name per send
    std::unique_ptr<char[]> buffer;
    int attach_count = 0;
    int dispatching = 0;  // nesting of on_readable for this endpoint
    bool closed = false;  // detached while dispatching: freed when that ends
    unsigned generation = fork_generation();

    ~Endpoint() { close(); }

    bool inherited() const noexcept { return generation != fork_generation(); }

    void close() noexcept {
        if (!socket) return;
        if (inherited()) {  // the parent's socket: only our copy of the fd goes
            socket.reset();
            return;
        }
        loop_remove(socket.get());
        socket.reset();
        ::unlink(self.addr.sun_path);
    }
};

thread_local Endpoint *t_endpoint = nullptr;
thread_local kel_recv_handler t_handler = nullptr;

void detach() noexcept;

struct EndpointOwner {
    ~EndpointOwner() { detach(); }  // a thread that ends detaches
};

// The calling thread's endpoint; one copied from the parent by fork() is
// dropped (and the child is not attached).
Endpoint *current_endpoint() noexcept {
    if (t_endpoint != nullptr && t_endpoint->inherited()) detach();
    return t_endpoint;
}

void on_readable(int /*fd*/, uint32_t /*events*/, void *context) {
    auto *endpoint = static_cast<Endpoint *>(context);
    ++endpoint->dispatching;
    for (int i = 0; i < kReceivePerWake && !endpoint->closed; ++i) {
        bool accepted = false;
        const long n = receive_datagram(endpoint->socket.get(), endpoint->buffer.get(), kMaxPayload,
                                        &accepted);
        if (n < 0) break;  // drained (or an error the next wake-up reports again)
        if (!accepted) continue;
        endpoint->buffer[n] = '\0';
        // The handler may detach, attach again or install another handler.
        if (kel_recv_handler handler = t_handler; handler != nullptr)
            handler(nullptr, endpoint->buffer.get(), static_cast<int>(n + 1));
    }
    if (--endpoint->dispatching == 0 && endpoint->closed) delete endpoint;
}

int attach(const char *client) noexcept {
    if (Endpoint *endpoint = current_endpoint(); endpoint != nullptr) {
        ++endpoint->attach_count;
        return 0;
    }
    if (client == nullptr) return -EINVAL;
    int error = 0;
    const char *dir = runtime_dir(&error);
    if (dir == nullptr) return error;
    try {
        thread_local EndpointOwner owner;  // detaches when the thread ends
        (void)owner;
        auto endpoint = std::make_unique<Endpoint>();
        endpoint->name = std::string(client) + "." + std::to_string(::getpid()) + "." +
                         std::to_string(::gettid());
        const std::size_t dir_length = std::strlen(dir);
        const std::size_t length = name_length(endpoint->name.c_str(), dir_length);
        if (length == 0) return -EINVAL;
        if (!endpoint->self.set_directory(dir) || !endpoint->peer.set_directory(dir) ||
            !endpoint->self.set_name(endpoint->name.c_str(), length))
            return -ENAMETOOLONG;
        endpoint->buffer.reset(new char[wire::kMaxDatagram]);
        UniqueFd socket;
        error = bind_endpoint(endpoint->self, &socket);
        if (error != 0) return error;
        error = loop_add(socket.get(), EPOLLIN, on_readable, endpoint.get());
        if (error != 0) {
            ::unlink(endpoint->self.addr.sun_path);
            return error;
        }
        endpoint->socket = std::move(socket);
        endpoint->attach_count = 1;
        t_endpoint = endpoint.release();
        return 0;
    } catch (...) {
        return -ENOMEM;
    }
}

// Closes the thread's connection whatever the attach count: the library
// attaches on every init and detaches once at the very end.
void detach() noexcept {
    Endpoint *endpoint = t_endpoint;
    if (endpoint == nullptr) return;
    t_endpoint = nullptr;
    endpoint->close();
    if (endpoint->dispatching > 0) {
        endpoint->closed = true;  // on_readable, further up the stack, frees it
    } else {
        delete endpoint;
    }
}

int set_handler(kel_recv_handler handler) noexcept {
    t_handler = handler;
    return 0;
}

}  // namespace

const char *comm_name() noexcept {
    const Endpoint *endpoint = current_endpoint();
    return endpoint != nullptr ? endpoint->name.c_str() : nullptr;
}

std::size_t comm_name_length(const char *addressee) noexcept {
    if (const Endpoint *endpoint = current_endpoint(); endpoint != nullptr)
        return name_length(addressee, endpoint->peer.prefix_length - 1);
    const char *dir = runtime_dir(nullptr);
    return dir != nullptr ? name_length(addressee, std::strlen(dir)) : 0;
}

int comm_send(const char *addressee, const char *data, std::size_t length) noexcept {
    Endpoint *endpoint = current_endpoint();
    if (endpoint == nullptr) return -ENOTCONN;
    const std::size_t n = name_length(addressee, endpoint->peer.prefix_length - 1);
    if (n == 0 || !endpoint->peer.set_name(addressee, n)) return -EINVAL;
    if (length > kMaxPayload) return -EMSGSIZE;
    ssize_t sent;
    do {
        sent = ::sendto(endpoint->socket.get(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                        endpoint->peer.get(), endpoint->peer.length);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) return 0;
    return errno == EWOULDBLOCK ? -EAGAIN : -errno;
}

}  // namespace kel::host

int kel_comminit(const char *client) { return kel::host::attach(client); }
void kel_commexit(void) { kel::host::detach(); }
int kel_commsetrecvcb(kel_recv_handler handler) { return kel::host::set_handler(handler); }
const char *kel_commgetname(void) { return kel::host::comm_name(); }
