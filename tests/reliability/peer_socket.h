// A datagram socket of the test bound under a name in the runtime directory, for
// playing a client by hand: it sends query datagrams it writes itself and reads
// what comes back only when the test says so.
#ifndef KEL_TESTS_RELIABILITY_PEER_SOCKET_H
#define KEL_TESTS_RELIABILITY_PEER_SOCKET_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "query_support.h"

namespace kel::test {

class PeerSocket {
   public:
    explicit PeerSocket(const std::string &name) : name_(name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_un a = address(name);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    }
    ~PeerSocket() {
        ::close(fd_);
        ::unlink(address(name_).sun_path);
    }
    PeerSocket(const PeerSocket &) = delete;
    PeerSocket &operator=(const PeerSocket &) = delete;

    bool bound() const { return bound_; }

    // The wire form of a query (its NUL is not sent).
    static std::string query(const std::string &sender, const std::string &addressee,
                             const std::string &id, const std::string &text) {
        return "KQ1 9 1 0\n" + sender + "\n" + addressee + "\n" + id + "\n" + text + "\n";
    }

    // Sends bytes to the endpoint `to`; 0 or -errno.
    int send(const std::string &to, const std::string &bytes, int flags = 0) {
        const sockaddr_un a = address(to);
        return ::sendto(fd_, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr *>(&a), sizeof a) >= 0
                   ? 0
                   : -errno;
    }

    // The next datagram within timeout_ms, or "" when none came.
    std::string receive(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return {};
        std::vector<char> buffer(65536);
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
    }

   private:
    static sockaddr_un address(const std::string &name) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = std::string(kel_runtime_dir()) + "/" + name;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        return a;
    }

    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace kel::test

#endif
