// Communication layer: each attached thread owns one endpoint in the runtime
// directory, named "<client>.<pid>.<tid>", read on the thread's event loop.
// Every datagram is handed to the thread's receive handler NUL-terminated, with
// a length that counts the NUL; the datagram itself carries no NUL.

#include "comm.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "context.h"
#include "endpoint.h"
#include "kel_comm.h"
#include "rundir.h"

namespace kel::host {

class Attachment final : public Endpoint {
   public:
    int attach_count = 0;

   protected:
    void on_datagram(char *data, std::size_t length, const Source & /*source*/) override {
        // The handler may detach, attach again or install another handler.
        if (kel_recv_handler handler = thread_context().handler; handler != nullptr)
            handler(nullptr, data, static_cast<int>(length));
    }
};

void end_attachment(Attachment *attachment, bool /*inherited*/) noexcept {
    // A copy made by fork() lets go of its descriptors only (Endpoint::close).
    if (attachment != nullptr) attachment->release();
}

namespace {

int attach(const char *client) noexcept {
    ThreadContext &c = thread_context();
    if (c.attachment != nullptr) {
        ++c.attachment->attach_count;
        return 0;
    }
    if (client == nullptr) return -EINVAL;
    if (c.ended) return -ESHUTDOWN;
    c.error[0] = '\0';  // a reason given now is about this attempt
    int error = 0;
    const char *dir = runtime_dir(&error);
    if (dir == nullptr) return error;
    // Whether any thread of this client fits, not only this one's digits.
    error = check_client_room(dir, client);
    if (error != 0) return error;
    if (!own_thread_context(c)) return -ENOMEM;
    try {
        const std::string name = std::string(client) + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(::gettid());
        const std::size_t length = name_length(name.c_str(), std::strlen(dir));
        if (length == 0) return -EINVAL;
        auto *attachment = new Attachment;
        error = attachment->open(dir, name.c_str(), length);
        if (error != 0) {
            delete attachment;
            return error;
        }
        attachment->attach_count = 1;
        c.attachment = attachment;
        return 0;
    } catch (...) {
        return -ENOMEM;
    }
}

// Closes the thread's connection whatever the attach count: the library
// attaches on every init and detaches once at the very end.
void detach() noexcept {
    ThreadContext &c = thread_context();
    Attachment *attachment = c.attachment;
    c.attachment = nullptr;
    end_attachment(attachment, false);
}

}  // namespace

const char *comm_name() noexcept {
    const Attachment *attachment = thread_context().attachment;
    return attachment != nullptr ? attachment->name().c_str() : nullptr;
}

std::size_t comm_name_length(const char *addressee) noexcept {
    if (const Attachment *attachment = thread_context().attachment; attachment != nullptr)
        return name_length(addressee, attachment->dir_length());
    const char *dir = runtime_dir(nullptr);
    return dir != nullptr ? name_length(addressee, std::strlen(dir)) : 0;
}

int comm_send(const char *addressee, const char *data, std::size_t length) noexcept {
    Attachment *attachment = thread_context().attachment;
    if (attachment == nullptr) return -ENOTCONN;
    const std::size_t n = name_length(addressee, attachment->dir_length());
    if (n == 0) return -EINVAL;
    return attachment->send(addressee, n, data, length, nullptr);
}

}  // namespace kel::host

int kel_comminit(const char *client) { return kel::host::attach(client); }
void kel_commexit(void) { kel::host::detach(); }
int kel_commsetrecvcb(kel_recv_handler handler) {
    kel::host::thread_context().handler = handler;
    return 0;
}
const char *kel_commgetname(void) { return kel::host::comm_name(); }
