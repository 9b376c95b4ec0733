// Service side: a named endpoint in the runtime directory that receives
// queries on the opening thread's event loop and answers them in parts of at
// most one datagram each. Answers never wait: parts a client has no room for
// wait in its outbox (endpoint.h), and a client that does not take them in time
// loses that answer, never the service's other clients.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "endpoint.h"
#include "kelhost.h"
#include "rundir.h"
#include "wire.h"

namespace kel::host {
namespace {

// Answers dropped lately, so that a later part of one of them is refused rather
// than sent without the parts before it.
constexpr std::size_t kDroppedKept = 16;

}  // namespace
}  // namespace kel::host

struct kel_service final : kel::host::Endpoint {
    kel_query_handler handler = nullptr;
    kel_drain_handler drain_handler = nullptr;
    void *context = nullptr;
    std::unique_ptr<char[]> part;  // encoding buffer, reused for every reply part
    unsigned long dropped = 0;
    struct Dropped {
        std::string peer;
        std::string trans_id;
    };
    Dropped recent[kel::host::kDroppedKept];
    std::size_t next_recent = 0;

    kel_service() { send_through_link = true; }

    // The slot of a dropped answer, or nullptr.
    Dropped *find_dropped(const char *peer, const char *trans_id) noexcept {
        for (Dropped &d : recent)
            if (!d.trans_id.empty() && d.trans_id == trans_id && d.peer == peer) return &d;
        return nullptr;
    }

    void on_dropped(const char *peer, const char *tag, int error) override;

   protected:
    void on_datagram(char *data, std::size_t length, const kel::host::Source &source) override;
    void on_drained(const char *peer) override {
        if (drain_handler != nullptr) drain_handler(this, peer, context);
    }
};

void kel_service::on_datagram(char *data, std::size_t length, const kel::host::Source &source) {
    using namespace kel::host;
    Message *message = wire::decode(data, length);
    if (message == nullptr) return;
    const TransRecord *trans = message->trans;
    if (message->type == wire::kTypeQuery && trans != nullptr && trans->trans_id != nullptr) {
        const char *sender = trans->sender != nullptr ? trans->sender : message->sender;
        const char *text = trans->query != nullptr ? trans->query : "";
        // A sender is a name in our directory, never a path, and it must be the
        // socket the query really came from: an answer goes to nobody else.
        const std::size_t n = name_length(sender, dir_length());
        if (n != 0 && source_is(source, sender, n)) {
            const kel_query query{sender, trans->trans_id, text};
            handler(this, &query, context);
        }
    }
    wire::free_message(message);
}

void kel_service::on_dropped(const char *peer, const char *tag, int error) {
    ++dropped;
    if (dropped == 1) {
        // Once per service: a client that stops reading could fill the log.
        std::fprintf(
            stderr,
            "kel-platform: service %s: an answer to %s was dropped (%s); later drops "
            "are only counted\n",
            name().c_str(), peer,
            error == -ETIMEDOUT ? "the client took nothing in time" : std::strerror(-error));
    }
    try {
        Dropped &slot = recent[next_recent];
        slot.peer = peer;
        slot.trans_id = tag;
        next_recent = (next_recent + 1) % kel::host::kDroppedKept;
    } catch (...) {
        // Without room to remember it, a later part of the answer goes out alone.
    }
}

namespace kel::host {
namespace {

int open_service(const char *name, kel_query_handler handler, void *context,
                 kel_service **ret) noexcept {
    if (ret == nullptr || handler == nullptr) return -EINVAL;
    *ret = nullptr;
    int error = 0;
    const char *dir = runtime_dir(&error);
    if (dir == nullptr) return error;
    const std::size_t length = name_length(name, std::strlen(dir));
    if (length == 0) return -EINVAL;
    auto *service = new (std::nothrow) kel_service;
    if (service == nullptr) return -ENOMEM;
    service->handler = handler;
    service->context = context;
    service->part.reset(new (std::nothrow) char[wire::kEncodeBuffer]);
    error = service->part ? service->open(dir, name, length) : -ENOMEM;
    if (error != 0) {
        delete service;
        return error;
    }
    *ret = service;
    return 0;
}

int reply(kel_service *service, const char *sender, const char *trans_id, const kel_value *values,
          int count, int last) noexcept {
    if (service == nullptr || trans_id == nullptr || count < 0 || (count > 0 && values == nullptr))
        return -EINVAL;
    if (!service->is_open()) return -EBADF;
    const std::size_t length = name_length(sender, service->dir_length());
    if (length == 0 || std::strlen(trans_id) > wire::kMaxTransId) return -EINVAL;
    if (kel_service::Dropped *d = service->find_dropped(sender, trans_id); d != nullptr) {
        if (last != 0) d->trans_id.clear();  // the answer is over
        return -ETIMEDOUT;
    }
    if (count == 0 && last == 0) return 0;  // nothing to say yet
    std::size_t done = 0;
    const auto total = static_cast<std::size_t>(count);
    do {
        std::size_t consumed = 0;
        wire::Encoded part{};
        const int encoded =
            wire::encode_reply_part(service->part.get(), &part, service->name().c_str(), sender,
                                    trans_id, values + done, total - done, last != 0, &consumed);
        if (encoded < 0) return encoded;
        if (consumed == 0 && total > done) return -EMSGSIZE;
        // The terminating NUL is not sent: the receiver adds its own.
        const int sent = service->send(sender, length, part.data, part.size - 1, trans_id);
        if (sent < 0) {
            // Parts of this answer still waiting would arrive without this one.
            service->drop(sender, trans_id);
            if (sent != -EAGAIN) return sent;
            // The client's outbox is full: it does not keep up, and loses the answer.
            service->on_dropped(sender, trans_id, -ENOBUFS);
            return -ENOBUFS;
        }
        done += consumed;
    } while (done < total);
    return 0;
}

}  // namespace
}  // namespace kel::host

int kel_service_open(const char *name, kel_query_handler handler, void *context,
                     kel_service **ret) {
    return kel::host::open_service(name, handler, context, ret);
}

void kel_service_close(kel_service *service) {
    if (service != nullptr) service->release();  // harmless once closed by a handler
}

const char *kel_service_name(const kel_service *service) {
    return service != nullptr ? service->name().c_str() : nullptr;
}

int kel_service_reply(kel_service *service, const char *sender, const char *trans_id,
                      const kel_value *values, int count, int last) {
    return kel::host::reply(service, sender, trans_id, values, count, last);
}

size_t kel_service_backlog(const kel_service *service, const char *sender) {
    return service != nullptr && sender != nullptr ? service->backlog(sender) : 0;
}

void kel_service_set_drain_handler(kel_service *service, kel_drain_handler handler) {
    if (service != nullptr) service->drain_handler = handler;
}

unsigned long kel_service_dropped(const kel_service *service) {
    return service != nullptr ? service->dropped : 0;
}
