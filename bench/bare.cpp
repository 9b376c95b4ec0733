// Bare ping-pong: the floor any query over AF_UNIX datagrams has to stand on.
// Both sides wait in epoll, read one datagram per wake-up and answer with
// sendto by path, the addressing the host platform uses. The plain client
// parses nothing; the walking one reads every value of a reply as a caller of
// a list would (its state, where its text ends), with no library in between.

#include "bare.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kel::bench {

namespace {

constexpr int kWaitMs = 10000;  // a silent peer means the benchmark is broken
constexpr std::size_t kBuffer = 65536 + 16;

sockaddr_un make_address(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) die("socket path too long", 0);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

int bound_socket(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket", errno);
    const sockaddr_un address = make_address(path);
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        die("bind", errno);
    return fd;
}

int watching_epoll(int fd) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) die("epoll_create1", errno);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &event) != 0) die("epoll_ctl", errno);
    return ep;
}

void wait_readable(int ep) {
    epoll_event event{};
    for (;;) {
        const int n = epoll_wait(ep, &event, 1, kWaitMs);
        if (n == 1) return;
        if (n == 0) die("bare ping-pong: no answer", 0);
        if (errno != EINTR) die("epoll_wait", errno);
    }
}

// Walks the value lines of one reply part in [p, end) (the header's five lines
// first): adds their number to *count, fails on a state that is not positive,
// and leaves *last_text at the last value's text (length in *last_length).
bool walk_part(const char *p, const char *end, long *count, const char **last_text,
               std::size_t *last_length) {
    for (int line = 0; line < 5; ++line) {
        const char *eol = static_cast<const char *>(std::memchr(p, '\n', end - p));
        if (eol == nullptr) return false;
        p = eol + 1;
    }
    while (p < end) {
        long state = 0;
        const bool negative = *p == '-';
        if (negative) ++p;
        while (p < end && *p >= '0' && *p <= '9') state = state * 10 + (*p++ - '0');
        if (p == end || *p != ' ' || negative || state <= 0) return false;
        ++p;
        const char *eol = static_cast<const char *>(std::memchr(p, '\n', end - p));
        if (eol == nullptr) return false;
        *last_text = p;
        *last_length = static_cast<std::size_t>(eol - p);
        ++*count;
        p = eol + 1;
    }
    return true;
}

class BareClient final : public Worker {
   public:
    BareClient(const std::string &dir, int index, int plan, bool walk)
        : server_(make_address(bare_socket_path(dir, index))),
          path_(dir + "/client-" + std::to_string(getpid()) + "-" + std::to_string(index)),
          answers_(plan_datagrams(plan).size()),
          request_(query_datagram_size(std::strlen(plan_query(plan))), 'q'),
          buffer_(new char[kBuffer]),
          plan_(plan),
          walk_(walk) {
        std::memcpy(&request_[0], &plan, sizeof plan);
    }
    ~BareClient() override {
        if (fd_ >= 0) close(fd_);
        if (ep_ >= 0) close(ep_);
        unlink(path_.c_str());
    }

    void setup() override {
        fd_ = bound_socket(path_);
        ep_ = watching_epoll(fd_);
        for (int i = 0; i < 20; ++i) round_trip();
    }

    double run(std::int64_t deadline) override {
        double done = 0;
        while (now_ns() < deadline) {
            round_trip();
            ++done;
        }
        return done;
    }

   private:
    void round_trip() {
        if (sendto(fd_, request_.data(), request_.size(), 0,
                   reinterpret_cast<const sockaddr *>(&server_), sizeof server_) < 0)
            die("bare sendto", errno);
        long values = 0;
        const char *last = nullptr;
        std::size_t last_length = 0;
        for (std::size_t got = 0; got < answers_; ++got) {
            wait_readable(ep_);
            ssize_t n = recv(fd_, buffer_.get(), kBuffer, 0);
            if (n < 0) die("bare recv", errno);
            if (n > 0 && buffer_[n - 1] == '\0') --n;  // the encoder's NUL, sent as it is
            if (walk_ && !walk_part(buffer_.get(), buffer_.get() + n, &values, &last, &last_length))
                die("bare: malformed reply part", 0);
        }
        if (walk_) check(values, last, last_length);
    }

    // The same check as kelquery's client makes: the number of values and the
    // last one's text.
    void check(long values, const char *last, std::size_t length) const {
        if (values != plan_values(plan_)) die("bare: reply with a wrong number of values", 0);
        char text[16];
        if (plan_ == kPlanShort) {
            std::strcpy(text, kShortValue);
        } else {
            value_text(plan_values(plan_) - 1, text);
        }
        if (last == nullptr || length != std::strlen(text) || std::memcmp(last, text, length) != 0)
            die("bare: wrong last value", 0);
    }

    sockaddr_un server_;
    std::string path_;
    std::size_t answers_;
    std::string request_;
    std::unique_ptr<char[]> buffer_;
    int plan_;
    bool walk_;
    int fd_ = -1;
    int ep_ = -1;
};

}  // namespace

void bare_serve(const std::string &dir, int index, void (*ready)()) {
    const int fd = bound_socket(bare_socket_path(dir, index));
    const int ep = watching_epoll(fd);
    std::unique_ptr<char[]> buffer(new char[kBuffer]);
    ready();
    for (;;) {
        epoll_event event{};
        if (epoll_wait(ep, &event, 1, -1) < 0) {
            if (errno == EINTR) continue;
            die("bare service epoll_wait", errno);
        }
        sockaddr_un peer{};
        socklen_t peer_length = sizeof peer;
        const ssize_t n = recvfrom(fd, buffer.get(), kBuffer, 0,
                                   reinterpret_cast<sockaddr *>(&peer), &peer_length);
        if (n < static_cast<ssize_t>(sizeof(int))) continue;
        int plan;
        std::memcpy(&plan, buffer.get(), sizeof plan);
        if (plan < 0 || plan >= kPlanCount) continue;
        for (const std::string &datagram : plan_datagrams(plan)) {
            if (sendto(fd, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr *>(&peer), peer_length) < 0)
                break;  // the client went away
        }
    }
}

WorkerFn bare_client(const std::string &dir, int plan, bool walk) {
    return [dir, plan, walk](int index) -> std::unique_ptr<Worker> {
        return std::make_unique<BareClient>(dir, index, plan, walk);
    };
}

}  // namespace kel::bench
