// Hostile and broken peers against a client that waits for a reply, end to end on
// the host platform. The client and a service of the test run on the test's
// thread; bad datagrams are written straight to the client's socket.
//
// Genuine reply datagrams for the pending transaction (or for others) are made
// by the service itself and caught on their way: the client's socket file is
// moved aside for a moment and a socket of the test is bound under its name.
// Because a datagram socket delivers in order of arrival, everything sent before
// the service's real reply has been dealt with when the real reply is: if the
// real values arrive, none of the bad datagrams before them was taken.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kel_slab.h"
#include "query_support.h"

namespace kel::test {
namespace {

class HostilePeer : public ::testing::Test {
   protected:
    // The test thread's query record lives as long as the thread: make it before
    // any test counts blocks.
    static void SetUpTestSuite() {
        ASSERT_EQ(QueryAsyncInit(capture), 0);
        QueryAsyncExit(1);
    }

    void SetUp() override {
        baseline_ = kel_slab_live();
        ASSERT_EQ(kel_service_open("hostile", on_query, this, &service_), 0);
        capture_into(&outcome_);
        ASSERT_EQ(QueryAsyncInit(capture), 0);
        client_name_ = kel_commgetname();
        client_path_ = std::string(kel_runtime_dir()) + "/" + client_name_;
        out_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(out_fd_, 0);
    }

    void TearDown() override {
        QueryAsyncExit(1);
        capture_into(nullptr);
        kel_service_close(service_);
        if (out_fd_ >= 0) ::close(out_fd_);
        EXPECT_EQ(kel_slab_live(), baseline_) << "blocks left alive";
        if (kel_slab_live() != baseline_) kel_slab_report();
    }

    static void on_query(kel_service * /*service*/, const kel_query *q, void *context) {
        auto *self = static_cast<HostilePeer *>(context);
        self->sender_ = q->sender;
        self->trans_id_ = q->trans_id;
        self->got_query_ = true;
    }

    // Sends a query to the test's service and waits until the service has it.
    void send_query() {
        outcome_ = {};
        got_query_ = false;
        ASSERT_EQ(QueryAsync("hostile:q"), 0);
        ASSERT_TRUE(run_until([&] { return got_query_; }, 10s));
        ASSERT_EQ(sender_, client_name_);
    }

    // The datagram the service sends for these values to the client, caught
    // instead of delivered. Empty when the service refused to make it.
    std::string capture_reply(const std::string &trans_id, const Values &values, bool last) {
        const std::string held = client_path_ + ".held";
        EXPECT_EQ(::rename(client_path_.c_str(), held.c_str()), 0);
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        socklen_t len = 0;
        const sockaddr_un a = unix_address(client_path_, &len);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&a), len), 0);
        std::vector<kel_value> v;
        for (const auto &[state, text] : values) v.push_back({state, text.c_str()});
        std::string bytes;
        if (kel_service_reply(service_, client_name_.c_str(), trans_id.c_str(), v.data(),
                              static_cast<int>(v.size()), last ? 1 : 0) == 0) {
            bytes.resize(200000);
            const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
            EXPECT_GT(n, 0) << "the service said it sent, but nothing came";
            bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        }
        ::close(fd);
        ::unlink(client_path_.c_str());
        EXPECT_EQ(::rename(held.c_str(), client_path_.c_str()), 0);
        return bytes;
    }

    // Writes bytes to the client's socket as one datagram from this process.
    void send_raw(const std::string &bytes) {
        socklen_t len = 0;
        const sockaddr_un a = unix_address(client_path_, &len);
        for (;;) {
            const ssize_t n = ::sendto(out_fd_, bytes.data(), bytes.size(), MSG_DONTWAIT,
                                       reinterpret_cast<const sockaddr *>(&a), len);
            if (n >= 0) return;
            ASSERT_TRUE(errno == EAGAIN || errno == ENOBUFS) << std::strerror(errno);
            run_ready();  // the client's queue is full: let it read
        }
    }

    // The service's genuine final part for the pending query.
    void reply_real(const Values &values) {
        std::vector<kel_value> v;
        for (const auto &[state, text] : values) v.push_back({state, text.c_str()});
        ASSERT_EQ(kel_service_reply(service_, sender_.c_str(), trans_id_.c_str(), v.data(),
                                    static_cast<int>(v.size()), 1),
                  0);
    }

    void expect_real_reply_accepted() {
        reply_real({{1, "real"}});
        ASSERT_TRUE(run_until([&] { return outcome_.calls > 0; }, 10s));
        run_ready();
        EXPECT_EQ(outcome_.calls, 1);
        EXPECT_EQ(outcome_.values, (Values{{1, "real"}}));
    }

    size_t baseline_ = 0;
    kel_service *service_ = nullptr;
    Outcome outcome_;
    std::string client_name_;
    std::string client_path_;
    int out_fd_ = -1;
    bool got_query_ = false;
    std::string sender_;
    std::string trans_id_;
};

TEST_F(HostilePeer, GarbageTruncatedAndOversizedDatagramsAreIgnored) {
    send_query();
    const std::string last = capture_reply(trans_id_, {{1, "forged"}}, true);
    const std::string more = capture_reply(trans_id_, {{1, "forged-more"}}, false);
    ASSERT_GT(last.size(), 8u);
    ASSERT_GT(more.size(), 8u);

    struct Junk {
        std::string name;
        std::string bytes;
    };
    std::vector<Junk> junk = {{"empty", ""},
                              {"one NUL", std::string(1, '\0')},
                              {"text", "hello"},
                              {"only NULs", std::string(512, '\0')},
                              {"all 0xff", std::string(4096, '\xff')},
                              {"reply, NUL, trailing bytes", last + std::string(1, '\0') + "x"},
                              {"reply twice", last + last},
                              {"oversized reply", last + std::string(70000, 'x')},
                              {"oversized filler", std::string(150000, 'x')}};
    // Every cut of a genuine part, short of its terminating NUL: no prefix may
    // pass for the whole.
    for (const std::string *genuine : {&last, &more}) {
        const size_t body = genuine->back() == '\0' ? genuine->size() - 1 : genuine->size();
        for (size_t n = 1; n < body; ++n)
            junk.push_back({"cut at " + std::to_string(n), genuine->substr(0, n)});
    }
    std::mt19937 rng(20261222);
    for (int i = 0; i < 200; ++i) {
        std::string bytes(rng() % 2048, '\0');
        for (char &c : bytes) c = static_cast<char>(rng());
        junk.push_back({"random " + std::to_string(i), bytes});
    }

    for (const Junk &j : junk) {
        SCOPED_TRACE(j.name);
        send_raw(j.bytes);
        run_ready();
        ASSERT_EQ(outcome_.calls, 0) << "a bad datagram completed the query";
    }
    expect_real_reply_accepted();
}

TEST_F(HostilePeer, FloodOfRepliesWithWrongTransactionIdsIsIgnored) {
    // A first query, answered: its id is an old one from now on.
    send_query();
    const std::string old_id = trans_id_;
    reply_real({{1, "first"}});
    ASSERT_TRUE(run_until([&] { return outcome_.calls > 0; }, 10s));
    send_query();
    ASSERT_NE(trans_id_, old_id);

    std::string changed = trans_id_;
    changed[0] = changed[0] == 'a' ? 'b' : 'a';
    const std::vector<std::string> wrong_ids = {old_id, trans_id_.substr(0, trans_id_.size() - 1),
                                                trans_id_ + "0", changed, "x"};
    std::vector<std::string> datagrams;
    for (const std::string &id : wrong_ids) {
        for (bool last : {true, false}) {
            std::string d = capture_reply(id, {{1, "forged"}}, last);
            if (!d.empty()) datagrams.push_back(std::move(d));
        }
    }
    ASSERT_GE(datagrams.size(), 6u);

    constexpr int kFlood = 10000;
    for (int i = 0; i < kFlood; ++i) {
        send_raw(datagrams[static_cast<size_t>(i) % datagrams.size()]);
        if (i % 64 == 63) run_ready();
        ASSERT_EQ(outcome_.calls, 0) << "a reply of another transaction completed the query";
    }
    run_ready();
    ASSERT_EQ(outcome_.calls, 0);
    expect_real_reply_accepted();
}

// CI runs as root: a child switches to nobody after connecting (a socket in our
// runtime directory cannot be reached by nobody at all) and sends a genuine final
// part of the pending transaction. It must be dropped; the same bytes sent from
// our own uid complete a query, so it was dropped for its sender alone.
TEST_F(HostilePeer, DatagramFromAnotherUidIsDropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    const passwd *nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";

    send_query();
    const std::string forged = capture_reply(trans_id_, {{1, "forged"}}, true);
    ASSERT_FALSE(forged.empty());
    socklen_t len = 0;
    const sockaddr_un a = unix_address(client_path_, &len);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool sent =
            fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&a), len) == 0 &&
            ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
            ::setuid(nobody->pw_uid) == 0 && ::getuid() == nobody->pw_uid &&
            ::send(fd, forged.data(), forged.size(), 0) == static_cast<ssize_t>(forged.size());
        ::_exit(sent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not send";
    run_ready();
    EXPECT_EQ(outcome_.calls, 0) << "a datagram of another user completed the query";
    expect_real_reply_accepted();

    // The control: the same kind of datagram from our own uid is taken.
    send_query();
    send_raw(capture_reply(trans_id_, {{1, "forged"}}, true));
    ASSERT_TRUE(run_until([&] { return outcome_.calls > 0; }, 10s));
    EXPECT_EQ(outcome_.values, (Values{{1, "forged"}}));
}

// Addressees that name anything but an endpoint in the runtime directory are
// refused before anything is sent; a socket waiting outside the directory (as
// "../<dir>/evil" or by its absolute path would reach) receives nothing.
TEST_F(HostilePeer, AddresseesThatLeaveTheRuntimeDirectoryAreRefused) {
    char outside[] = "/tmp/kel-rel-outside-XXXXXX";
    ASSERT_NE(::mkdtemp(outside), nullptr);
    const std::string evil_path = std::string(outside) + "/evil";
    const int evil = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    const sockaddr_un a = unix_address(evil_path, &len);
    ASSERT_EQ(::bind(evil, reinterpret_cast<const sockaddr *>(&a), len), 0);
    const std::string base = std::string(outside).substr(5);  // below /tmp, as is the runtime dir

    const std::vector<std::string> addressees = {
        "../" + base + "/evil", "../../tmp/" + base + "/evil", evil_path, "..", ".", "", "a/b",
        "hostile/../hostile",   std::string(300, 'n')};
    for (const std::string &to : addressees) {
        SCOPED_TRACE("addressee \"" + to + "\"");
        EXPECT_EQ(kel_name_valid(to.c_str()), 0);
        EXPECT_NE(QueryAsync((to + ":uptime").c_str()), 0);
        kel_service *s = nullptr;
        EXPECT_LT(kel_service_open(to.c_str(), on_query, this, &s), 0);
        kel_service_close(s);
    }
    char buf[256];
    EXPECT_LT(::recv(evil, buf, sizeof buf, MSG_DONTWAIT), 0) << "a query left the directory";
    ::close(evil);
    ::unlink(evil_path.c_str());
    ::rmdir(outside);
}

}  // namespace
}  // namespace kel::test
