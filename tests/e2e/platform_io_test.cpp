// The host platform's I/O services on their own, in this process: runtime
// directory, endpoint names, the communication layer, messaging send, timers,
// the event loop and the service side. Each test has a private runtime
// directory and ends with no allocator block alive.

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelhost.h"
#include "support.h"

namespace kel::test {
namespace {

using ::testing::HasSubstr;

// Base of the fixtures here. The directory is a member, so it exists before SetUp and is removed
// only after TearDown, when the endpoint has already been detached from it.
class PlatformIo : public ::testing::Test {
   protected:
    void TearDown() override {
        // The callback goes first because it writes through g_received, which points at an object
        // of the test. The block count is read after the detach, so queries still waiting to be
        // sent when a test ends must have been released by then.
        kel_commsetrecvcb(nullptr);
        kel_commexit();
        EXPECT_EQ(kel_slab_live(), 0u) << "allocator blocks left alive";
        if (kel_slab_live() != 0) kel_slab_report();
    }

    RuntimeDir dir_;
};

// ---- runtime directory ----

class RuntimeDirectory : public PlatformIo {
   protected:
    // These tests change both directory variables, so the caller's XDG_RUNTIME_DIR is kept here
    // and put back in TearDown. An empty value counts as unset.
    void SetUp() override {
        if (const char *xdg = std::getenv("XDG_RUNTIME_DIR")) saved_xdg_ = xdg;
    }
    void TearDown() override {
        if (saved_xdg_.empty()) {
            ::unsetenv("XDG_RUNTIME_DIR");
        } else {
            ::setenv("XDG_RUNTIME_DIR", saved_xdg_.c_str(), 1);
        }
        ::setenv("KEL_RUNTIME_DIR", dir_.path().c_str(), 1);
        // The base clean-up comes last, once KEL_RUNTIME_DIR names the test's own directory again
        // instead of the last one tried.
        PlatformIo::TearDown();
    }
    std::string saved_xdg_;
};

// Each bad directory is tried through the three ways in: asking for the directory, attaching a
// client and opening a service. All must fail, and the recorded reason must name the actual cause.
TEST_F(RuntimeDirectory, UnsafeDirectoriesAreRefused) {
    const std::string base = dir_.path();
    struct Case {
        const char *name;
        std::string path;
        const char *reason;
    };
    // The link appears twice because a trailing slash makes lstat follow it, so a check on the
    // unchanged text would see the good directory behind it. The missing parent shows that only
    // the last component of a path is created.
    std::vector<Case> cases = {
        {"group-writable", base + "/group", "writable by group or others"},
        {"world-writable", base + "/world", "writable by group or others"},
        {"symbolic link", base + "/link", "symbolic link"},
        {"symbolic link, trailing slash", base + "/link/", "symbolic link"},
        {"regular file", base + "/file", "not a directory"},
        {"relative path", "relative/dir", "not an absolute path"},
        {"missing parent", base + "/no/such", "cannot be created"},
    };
    ASSERT_EQ(::mkdir((base + "/group").c_str(), 0700), 0);
    // The mode is set by chmod because the umask can clear the write bits in a mkdir mode. 0770
    // tests the group bit and 0702 the bit for others, each without the other.
    ASSERT_EQ(::chmod((base + "/group").c_str(), 0770), 0);
    ASSERT_EQ(::mkdir((base + "/world").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((base + "/world").c_str(), 0702), 0);
    ASSERT_EQ(::mkdir((base + "/good").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((base + "/good").c_str(), (base + "/link").c_str()), 0);
    ::close(::open((base + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    // Giving a directory to another user takes root, so this case is added only then.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir((base + "/other").c_str(), 0700), 0);
        ASSERT_EQ(::chown((base + "/other").c_str(), 65534, 65534), 0);
        cases.push_back({"other owner", base + "/other", "owned by uid 65534"});
    }

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("KEL_RUNTIME_DIR", c.path.c_str(), 1);
        EXPECT_EQ(kel_runtime_dir(), nullptr);
        EXPECT_THAT(kel_runtime_dir_error(), HasSubstr(c.reason));
        // Both calls have to leave nothing behind: no client name after a failed attach, and a
        // null service pointer after a failed open.
        EXPECT_NE(kel_comminit("client"), 0);
        EXPECT_EQ(kel_commgetname(), nullptr);
        kel_service *service = nullptr;
        EXPECT_LT(kel_service_open(
                      "svc", [](kel_service *, const kel_query *, void *) {}, nullptr, &service),
                  0);
        EXPECT_EQ(service, nullptr);
    }
    // Nothing was made through the link.
    EXPECT_FALSE(exists(base + "/good/svc"));

    // A refusal is not remembered: once repaired, the directory is used.
    ASSERT_EQ(::chmod((base + "/group").c_str(), 0700), 0);
    ::setenv("KEL_RUNTIME_DIR", (base + "/group").c_str(), 1);
    EXPECT_STREQ(kel_runtime_dir(), (base + "/group").c_str());
}

// Digits of the largest process or thread id of this system.
size_t id_digits() {
    // The fallback applies when the limit cannot be read. The largest id is one below the limit,
    // hence the subtraction before counting: 4194304 gives 4194303 with 7 digits, while a limit of
    // 100000 gives 99999 with 5 digits, not 6.
    long max = 4194304;
    if (FILE *f = std::fopen("/proc/sys/kernel/pid_max", "r"); f != nullptr) {
        if (std::fscanf(f, "%ld", &max) != 1) max = 4194304;
        std::fclose(f);
    }
    return std::to_string(max - 1).size();
}

TEST_F(RuntimeDirectory, ADirectoryTooLongForClientNamesIsRefusedWithItsReason) {
    // One byte too long for "client.<pid>.<tid>" with ids of the most digits,
    // whatever this thread's own ids are.
    const size_t longest = std::strlen("client") + 2 + 2 * id_digits();
    const size_t path_max = sizeof(sockaddr_un{}.sun_path) - 1;
    // With 7-digit ids the longest client name takes 6 + 2 + 14 = 22 bytes. A path holds 107 on
    // Linux, so the directory gets 107 - 1 - 22 + 1 = 85, and 85 + 1 + 22 = 108 is one byte over.
    const size_t dir_length = path_max - 1 - longest + 1;
    std::string dir = dir_.path() + "/";
    // The padding below is an unsigned difference and must be positive. A very long TMPDIR is
    // caught here.
    ASSERT_LT(dir.size(), dir_length);
    dir += std::string(dir_length - dir.size(), 'd');
    ::setenv("KEL_RUNTIME_DIR", dir.c_str(), 1);
    // The directory itself is accepted and created. It is attaching that fails, because only there
    // is the client text known.
    ASSERT_STREQ(kel_runtime_dir(), dir.c_str()) << kel_runtime_dir_error();
    EXPECT_EQ(kel_comminit("client"), -ENAMETOOLONG);
    EXPECT_EQ(kel_commgetname(), nullptr);
    EXPECT_THAT(kel_runtime_dir_error(), HasSubstr("is 1 byte too long for the sockets of client"));
    // A shorter client text fits, and a service's name is no client name.
    EXPECT_EQ(kel_comminit("c"), 0);
    // The shorter text saves 5 bytes, so in the example above the longest path is 103 bytes. The
    // detach balances the attach that succeeded.
    kel_commexit();
    kel_service *service = nullptr;
    EXPECT_EQ(kel_service_open(
                  "svc", [](kel_service *, const kel_query *, void *) {}, nullptr, &service),
              0);
    kel_service_close(service);
}

// Goes through the order of choice: KEL_RUNTIME_DIR, then a directory inside XDG_RUNTIME_DIR, then
// one under /tmp that carries the user id.
TEST_F(RuntimeDirectory, MissingDirectoriesAreMadePrivate) {
    const std::string base = dir_.path();
    struct Case {
        const char *name;
        const char *kel;  // KEL_RUNTIME_DIR, or nullptr for unset
        const char *xdg;  // XDG_RUNTIME_DIR, or nullptr for unset
        std::string want;
    };
    const std::string kel = base + "/made";
    // The first case sets both variables to show which one wins. The third expects the directory
    // that the second has just made, so it also covers finding an existing one.
    const Case cases[] = {
        {"KEL_RUNTIME_DIR", kel.c_str(), base.c_str(), kel},
        {"XDG_RUNTIME_DIR/kel", nullptr, base.c_str(), base + "/kel"},
        {"empty KEL_RUNTIME_DIR falls back", "", base.c_str(), base + "/kel"},
    };
    ::umask(022);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.kel != nullptr ? ::setenv("KEL_RUNTIME_DIR", c.kel, 1) : ::unsetenv("KEL_RUNTIME_DIR");
        c.xdg != nullptr ? ::setenv("XDG_RUNTIME_DIR", c.xdg, 1) : ::unsetenv("XDG_RUNTIME_DIR");
        ASSERT_STREQ(kel_runtime_dir(), c.want.c_str()) << kel_runtime_dir_error();
        struct stat st {};
        ASSERT_EQ(::lstat(c.want.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // Under the umask 022 set above, an ordinary mkdir with 0777 would leave 0755. Exactly
        // 0700 is required, so no access for group or others may remain.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // Neither variable: a directory of this user under /tmp.
    ::unsetenv("KEL_RUNTIME_DIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    const std::string tmp = "/tmp/kel-" + std::to_string(::geteuid());
    // This path lies outside the test's own directory and may belong to a running program. It is
    // removed only if it was not there before, and rmdir leaves it alone if it has contents.
    const bool existed = exists(tmp);
    const char *got = kel_runtime_dir();
    if (got == nullptr) {
        // Someone else's or unsafe /tmp entry: refused, which is the point.
        EXPECT_THAT(kel_runtime_dir_error(), HasSubstr(tmp));
    } else {
        EXPECT_EQ(got, tmp);
        if (!existed) ::rmdir(tmp.c_str());
    }
}

// ---- endpoint names ----

TEST_F(PlatformIo, NamesThatLeaveTheDirectoryAreRefused) {
    // What remains of a socket path after its NUL, the directory and the slash. For
    // /tmp/kel-e2e-XXXXXX, 19 characters, that is 107 - 19 - 1 = 87 on Linux: a name of 87 must
    // pass and one of 88 must not.
    const std::size_t longest = sizeof(sockaddr_un{}.sun_path) - 1 - dir_.path().size() - 1;
    const std::string fits(longest, 'n');
    const std::string too_long(longest + 1, 'n');
    // Covers the empty name, the two special directory entries, slashes in each position, spaces
    // and control characters, bytes above ASCII, and the length. Among the good names, three dots
    // and a leading dot are ordinary file names and must pass.
    const std::vector<std::string> bad = {"",     ".",           "..",     "/",     "a/b",
                                          "../x", "/abs",        "sp ace", "tab\t", "\x01",
                                          "\x7f", "caf\xc3\xa9", "a/",     too_long};
    const std::vector<std::string> good = {"svc", "extern.12.34", "a-b_c.d",
                                           "...", ".hidden",      fits};
    ASSERT_EQ(kel_comminit("client"), 0);
    for (const std::string &name : bad) {
        SCOPED_TRACE("bad: " + name);
        EXPECT_EQ(kel_name_valid(name.c_str()), 0);
        // A bad addressee is refused when the query is made, so there is no query to release.
        EXPECT_EQ(msgr_makeTransQuery(kel_commgetname(), name.c_str(), 0, "q"), nullptr);
        kel_service *service = nullptr;
        EXPECT_EQ(
            kel_service_open(
                name.c_str(), [](kel_service *, const kel_query *, void *) {}, nullptr, &service),
            -EINVAL);
    }
    for (const std::string &name : good) {
        SCOPED_TRACE("good: " + name);
        EXPECT_EQ(kel_name_valid(name.c_str()), 1);
        // A good name has to get as far as the send. There -ENOENT means that the path was looked
        // up and nothing was found, as opposed to the name being rejected.
        TransQuery *query = msgr_makeTransQuery(kel_commgetname(), name.c_str(), 0, "q");
        ASSERT_NE(query, nullptr);
        EXPECT_EQ(msg_send(query), -ENOENT);  // nobody there; the query is released
    }
    EXPECT_EQ(kel_name_valid(nullptr), 0);
    // Nothing appeared next to the runtime directory.
    EXPECT_FALSE(exists(dir_.path() + "/../x"));
}

// ---- messaging send ----

TEST_F(PlatformIo, SendFailuresAreReportedAndTheQueryReleased) {
    // Not attached: no endpoint to send from, and none to answer.
    TransQuery *query = msgr_makeTransQuery("someone", "svc", 0, "q");
    ASSERT_NE(query, nullptr);
    // A query can be made without being attached, but not sent. The test does not free it after
    // the failure: msg_send takes the query over, and TearDown would report the block if it stayed
    // alive.
    EXPECT_EQ(msg_send(query), -ENOTCONN);
    EXPECT_EQ(msg_send(nullptr), -EINVAL);

    ASSERT_EQ(kel_comminit("client"), 0);
    // A dead endpoint's socket file, and a file that is no socket.
    {
        // Closing a bound socket does not remove its file, which is how an endpoint that died
        // looks to others. Linux answers ECONNREFUSED both for such a file and for one that is no
        // socket.
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, dir_.socket("stale").c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ::close(fd);
        ::close(::open(dir_.socket("plain").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
    struct Case {
        const char *addressee;
        std::string text;
        int result;
    };
    // The last addressee does not exist either, yet -EMSGSIZE is expected, so the size has to be
    // judged before the receiver is looked up.
    const Case cases[] = {
        {"nosuch", "q", -ENOENT},
        {"stale", "q", -ECONNREFUSED},
        {"plain", "q", -ECONNREFUSED},
        {"client-too-big", std::string(70000, 'a'), -EMSGSIZE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addressee);
        TransQuery *q = msgr_makeTransQuery(kel_commgetname(), c.addressee, 0, c.text.c_str());
        ASSERT_NE(q, nullptr);
        // The query must not be touched after this call, whatever the result, so nothing but the
        // return value is examined.
        EXPECT_EQ(msg_send(q), c.result);
    }
}

// A bound socket in the runtime directory that the test reads when it chooses.
struct Sink {
    // A constructor cannot use the fatal assertions of GoogleTest, so the outcome is kept in bound
    // for the test to assert.
    explicit Sink(const std::string &path) {
        // Non-blocking, so that take() returns an empty string when nothing is queued instead of
        // hanging the test.
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~Sink() {
        // The loop holds this object as its context, so the watch has to go before the descriptor
        // is closed and the object ends.
        if (reading) kel_loop_remove_fd(fd);
        ::close(fd);
    }
    // The next datagram, or "" when none is queued.
    std::string take() {
        std::vector<char> buffer(65536);
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
    }
    // From now on, every datagram is read on the loop and parsed into messages.
    void read_on_loop() { reading = kel_loop_add_fd(fd, EPOLLIN, on_readable, this) == 0; }
    // Takes one datagram per call. Further ones keep the descriptor ready, so the loop calls
    // again.
    static void on_readable(int, uint32_t, void *context) {
        auto *self = static_cast<Sink *>(context);
        std::string d = self->take();
        if (d.empty()) return;
        // msg_parse is given a length that counts a closing NUL, which the datagram does not
        // carry. Data that does not parse adds no message, so a test waiting for a count would run
        // into its deadline.
        d.push_back('\0');
        if (Message *m = msg_parse(d.data(), static_cast<int>(d.size())); m != nullptr)
            self->messages.push_back(m);
    }
    std::vector<Message *> messages;  // the caller frees them
    int fd;
    bool bound;
    bool reading = false;
};

TEST_F(PlatformIo, QueriesToAFullReceiverWaitForRoomAndKeepTheirOrder) {
    Sink sink(dir_.socket("sink"));
    ASSERT_TRUE(sink.bound);
    ASSERT_EQ(kel_comminit("client"), 0);
    // Three times what the kernel queues for one receiver: none may fail.
    constexpr int kQueries = 30;
    // Nothing reads during this loop, so the kernel's queue fills and the later sends must still
    // return 0, with the platform holding the queries back.
    for (int i = 0; i < kQueries; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(msg_send(msgr_makeTransQuery(kel_commgetname(), "sink", 0,
                                               ("q" + std::to_string(i)).c_str())),
                  0);
    }
    // Every query arrives, in the order sent, as the receiver reads.
    sink.read_on_loop();
    // One loop does both jobs here: it reads the sink, and the room this makes lets the client's
    // waiting queries go out.
    ASSERT_TRUE(run_until([&] { return sink.messages.size() == static_cast<size_t>(kQueries); }));
    for (int i = 0; i < kQueries; ++i) {
        // Skips the leading letter, so the text q17 is compared as 17. A query that overtook
        // another would show up as a wrong number at its index.
        EXPECT_EQ(std::atoi(sink.messages[static_cast<size_t>(i)]->trans->query + 1), i);
        msg_free(sink.messages[static_cast<size_t>(i)]);
    }
}

// The descriptor of the socket this thread is attached with.
int attached_fd() {
    const std::string want = std::string(kel_runtime_dir()) + "/" + kel_commgetname();
    // Finds the socket by its bound address: each descriptor number is asked for its local name.
    // Closed numbers and files that are no sockets make getsockname fail and are passed over. The
    // address starts zeroed, so the path compared is terminated.
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_un a{};
        socklen_t n = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0 &&
            a.sun_family == AF_UNIX && want == a.sun_path)
            return fd;
    }
    return -1;
}

TEST_F(PlatformIo, QueriesWaitingForTheSendersOwnBufferDoNotSpin) {
    // A small send buffer fills with three large queries the receiver has not
    // read yet, while its queue still has room: what waits must wait for the
    // sender's own socket, not wake the loop again and again.
    Sink sink(dir_.socket("sink"));
    ASSERT_TRUE(sink.bound);
    ASSERT_EQ(kel_comminit("client"), 0);
    const int fd = attached_fd();
    ASSERT_GE(fd, 0);
    const int small = 100000;
    // Set on the client's own socket after attaching. Linux doubles the value it is given for
    // bookkeeping, and eight queries of 60000 bytes are still well beyond it.
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const std::string text(60000, 'q');
    constexpr int kQueries = 8;
    for (int i = 0; i < kQueries; ++i)
        ASSERT_EQ(msg_send(msgr_makeTransQuery(kel_commgetname(), "sink", 0, text.c_str())), 0);
    int woken = 0;
    // A hundred rounds that do not wait, with nobody reading. Watching for the wrong condition
    // would report the descriptor as ready round after round. A negative error counts as 0, so it
    // cannot cancel out a real wake-up.
    for (int i = 0; i < 100; ++i) woken += std::max(0, kel_loop_run_once(0));
    EXPECT_EQ(woken, 0) << "the loop was woken with nothing to send";
    sink.read_on_loop();
    // Shows the other half: once there is room again, the waiting queries do go out.
    ASSERT_TRUE(run_until([&] { return sink.messages.size() == static_cast<size_t>(kQueries); }));
    for (Message *m : sink.messages) msg_free(m);
}

TEST_F(PlatformIo, QueriesToReceiversThatNeverReadAreBounded) {
    // Six receivers that never read. Each outbox holds 16 MiB, all of them
    // together 64 MiB: with queries of 60 kB, about 280 wait for each of the
    // first four receivers, and the endpoint's bound cuts the fifth short.
    std::vector<std::unique_ptr<Sink>> sinks;
    // Held by pointer because a Sink owns its descriptor. Copies made when the vector grows would
    // close the same number twice.
    for (int i = 0; i < 6; ++i) {
        sinks.push_back(std::make_unique<Sink>(dir_.socket("sink" + std::to_string(i))));
        ASSERT_TRUE(sinks.back()->bound);
    }
    ASSERT_EQ(kel_comminit("client"), 0);
    const std::string text(60000, 'q');
    std::vector<int> sent(6, 0);
    for (int i = 0; i < 6; ++i) {
        const std::string name = "sink" + std::to_string(i);
        int result = 0;
        // The limit of 10000 ends the loop if sending were unbounded. sent[i] counts the queries
        // accepted before the first refusal.
        for (; sent[i] < 10000; ++sent[i]) {
            result =
                msg_send(msgr_makeTransQuery(kel_commgetname(), name.c_str(), 0, text.c_str()));
            if (result != 0) break;
        }
        EXPECT_EQ(result, -EAGAIN) << name;
    }
    // The kernel queues a few of each; the rest waits in the outboxes.
    for (int i = 0; i < 4; ++i) {
        // 16 MiB is 16777216 bytes, enough for 279 texts of 60000. The window leaves space for
        // message overhead below and for the few queries the kernel takes above.
        EXPECT_GT(sent[i], 250) << i;
        EXPECT_LT(sent[i], 320) << i;
    }
    // Four full outboxes hold about 4 x 279 x 60000 = 66960000 of 67108864 bytes, which leaves
    // room for some two more texts. The fifth receiver therefore stops early, and the sixth gets
    // little beyond what the kernel itself queues.
    EXPECT_LT(sent[4], sent[0] - 100);
    EXPECT_LT(sent[5], 20);
}

TEST_F(PlatformIo, TransactionIdsAreFreshAndLong) {
    ASSERT_EQ(kel_comminit("client"), 0);
    std::set<std::string> ids, random_parts;
    for (int i = 0; i < 2000; ++i) {
        TransQuery *q = msgr_makeTransQuery(kel_commgetname(), "svc", 0, "q");
        ASSERT_NE(q, nullptr);
        // Copied because the query, and its id with it, is gone after the send below.
        const std::string id = q->trans_id;
        ids.insert(id);
        const std::size_t dash = id.find('-');
        ASSERT_NE(dash, std::string::npos) << id;
        EXPECT_EQ(dash, 32u) << "128 random bits as hex: " << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        // The part before the dash is collected by itself. The whole ids could differ through the
        // rest alone, which would hide a repeated random part.
        random_parts.insert(id.substr(0, dash));
        // Sending to a name nobody holds is used here to release the query.
        EXPECT_EQ(msg_send(q), -ENOENT);
    }
    EXPECT_EQ(ids.size(), 2000u);
    EXPECT_EQ(random_parts.size(), 2000u);
}

// ---- a query and its answer through the platform, both ends on this thread ----

void ignore_query_fn(kel_service *, const kel_query *, void *) {}

// What on_raw has recorded. The lengths are kept beside the data so that a test can compare the
// length passed with the bytes received.
struct Received {
    std::vector<std::string> data;  // as handed over, without the NUL
    std::vector<int> lengths;       // as handed over, counting the NUL
    bool nul_terminated = true;
    bool detach_on_first = false;
};
// The receive callback gets no context from its caller, so it reaches its test through this
// pointer. It must be set before the callback can run.
Received *g_received = nullptr;

// Checks the form of each delivery: the first argument is null, and the length counts a NUL in the
// last byte. The datagram "end" thus arrives with length 4, and an empty one with length 1.
int on_raw(void *unused, char *data, int length) {
    if (unused != nullptr || length < 1 || data[length - 1] != '\0')
        g_received->nul_terminated = false;
    g_received->data.emplace_back(data, static_cast<std::size_t>(length - 1));
    g_received->lengths.push_back(length);
    // Comes after the data has been copied, since the endpoint the data came from is given up
    // here.
    if (g_received->detach_on_first) kel_commexit();
    return 1;
}

// Serves as the handler's context: the first three strings and the count are results, while
// close_in_handler and answer are instructions set by the test beforehand.
struct SeenQuery {
    std::string sender, trans_id, text;
    int count = 0;
    bool close_in_handler = false;
    std::vector<kel_value> answer;
};

void on_service_query(kel_service *service, const kel_query *query, void *context) {
    auto *seen = static_cast<SeenQuery *>(context);
    ++seen->count;
    seen->sender = query->sender;
    seen->trans_id = query->trans_id;
    seen->text = query->text;
    if (seen->close_in_handler) {
        // After closing, the handler returns at once and makes no further use of the service.
        kel_service_close(service);
        return;
    }
    EXPECT_EQ(kel_service_reply(service, query->sender, query->trans_id, seen->answer.data(),
                                static_cast<int>(seen->answer.size()), 1),
              0);
}

// Follows one query both ways, with client and service on the same loop. The datagram is first
// examined raw and then parsed, so framing and content are checked separately.
TEST_F(PlatformIo, QueryAndAnswerRoundTrip) {
    SeenQuery seen;
    seen.answer = {{1, "first"}, {-3, "second\nline"}};
    kel_service *service = nullptr;
    ASSERT_EQ(kel_service_open("svc", on_service_query, &seen, &service), 0);
    EXPECT_STREQ(kel_service_name(service), "svc");
    Received received;
    g_received = &received;
    ASSERT_EQ(kel_comminit("client"), 0);
    ASSERT_EQ(kel_comminit("other"), 0);  // counted: same endpoint, same name
    EXPECT_THAT(kel_commgetname(), ::testing::StartsWith("client."));
    kel_commsetrecvcb(on_raw);

    TransQuery *query = msgr_makeTransQuery(kel_commgetname(), "svc", 0, "what: now?");
    ASSERT_NE(query, nullptr);
    const std::string id = query->trans_id;
    ASSERT_EQ(msg_send(query), 0);
    // The wait drives both ends: one round hands the query to the service, which answers from its
    // handler, and a later one delivers the answer.
    ASSERT_TRUE(run_until([&] { return !received.data.empty(); }));

    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.sender, kel_commgetname());
    EXPECT_EQ(seen.trans_id, id);
    EXPECT_EQ(seen.text, "what: now?");
    ASSERT_EQ(received.data.size(), 1u);
    EXPECT_TRUE(received.nul_terminated);
    EXPECT_EQ(received.lengths[0], static_cast<int>(received.data[0].size() + 1));

    std::string bytes = received.data[0];
    // msg_parse takes writable memory, hence the copy. The extra byte is the terminator that
    // std::string keeps behind its characters.
    Message *message = msg_parse(bytes.data(), static_cast<int>(bytes.size() + 1));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->type, KEL_MSG_TYPE_REPLY);
    ASSERT_NE(message->trans, nullptr);
    // Both values fit in one datagram, so this single part must already be the final one.
    EXPECT_EQ(message->trans->trans_state, KEL_TRANS_STATE_LAST);
    EXPECT_STREQ(message->trans->trans_id, id.c_str());
    QueryValue *v = message->trans->values;
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->value_state, 1);
    EXPECT_STREQ(v->content, "first");
    ASSERT_NE(v->next, nullptr);
    // Order, a negative state and a line break inside the text must all survive the wire form.
    EXPECT_EQ(v->next->value_state, -3);
    EXPECT_STREQ(v->next->content, "second\nline");
    EXPECT_EQ(v->next->next, nullptr);
    msg_free(message);

    const std::string socket = dir_.socket("svc");
    EXPECT_TRUE(exists(socket));
    kel_service_close(service);
    EXPECT_FALSE(exists(socket));
    kel_service_close(nullptr);
}

// ---- communication layer, receiving ----

class Receiving : public PlatformIo {
   protected:
    // Attaches a client and notes its socket path, so that RawSender can send bytes no
    // well-behaved peer would send. g_received is set before the callback is installed.
    void SetUp() override {
        g_received = &received_;
        ASSERT_EQ(kel_comminit("client"), 0);
        kel_commsetrecvcb(on_raw);
        path_ = dir_.socket(kel_commgetname());
    }
    // Sends "end" and runs the loop until it arrived, so that everything sent
    // before it has been dealt with.
    void settle() {
        // Datagrams queued on one socket are read in the order they came, so once the marker is
        // in, everything before it was delivered or dropped. That allows a test to assert that
        // nothing arrived without guessing a delay.
        ASSERT_EQ(sender_.send(path_, "end"), 0);
        ASSERT_TRUE(run_until(
            [this] { return !received_.data.empty() && received_.data.back() == "end"; }));
        // The marker is taken out again, leaving just the datagrams of the test.
        received_.data.pop_back();
        received_.lengths.pop_back();
    }
    Received received_;
    RawSender sender_;
    std::string path_;
};

TEST_F(Receiving, DatagramsArriveNulTerminatedUpToTheLargestSize) {
    struct Case {
        std::size_t size;
        bool delivered;
    };
    // The largest datagram is 65535 bytes: with its NUL it fills the 65536 the
    // wire form allows. Anything longer is dropped, never cut.
    const Case cases[] = {{0, true},     {1, true},      {5, true},
                          {65535, true}, {65536, false}, {70000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        received_.data.clear();
        received_.lengths.clear();
        const std::string bytes(c.size, 'b');
        // The send succeeds even for the sizes that are not delivered, so it is the receiving side
        // that has to notice them and drop them.
        ASSERT_EQ(sender_.send(path_, bytes), 0);
        settle();
        if (c.delivered) {
            ASSERT_EQ(received_.data.size(), 1u);
            EXPECT_EQ(received_.data[0], bytes);
            EXPECT_EQ(received_.lengths[0], static_cast<int>(c.size + 1));
        } else {
            EXPECT_TRUE(received_.data.empty());
        }
    }
    EXPECT_TRUE(received_.nul_terminated);
}

TEST_F(Receiving, QueuedDatagramsAreAllDeliveredInOrder) {
    for (int i = 0; i < 8; ++i) ASSERT_EQ(sender_.send(path_, "d" + std::to_string(i)), 0);
    ASSERT_TRUE(run_until([this] { return received_.data.size() >= 8; }));
    // A datagram delivered twice would turn up in these extra rounds and make the count below
    // exceed 8.
    run_ready();
    ASSERT_EQ(received_.data.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(received_.data[i], "d" + std::to_string(i));
}

// The number is too high by a constant, as it includes the two dot entries and the descriptor
// opendir uses. Compare two results; do not read one by itself.
int count_open_fds() {
    int n = 0;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++n;
        ::closedir(dir);
    }
    return n;
}

TEST_F(Receiving, DescriptorsSentAlongAreClosed) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // Counted with both pipe ends open. A passed descriptor arrives as a new number in this
    // process, so one that is not closed raises the count by one.
    const int before = count_open_fds();
    ASSERT_EQ(sender_.send(path_, "with fd", pipe_fds[0]), 0);
    settle();
    ASSERT_EQ(received_.data.size(), 1u);
    EXPECT_EQ(count_open_fds(), before) << "a passed descriptor was kept open";
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST_F(Receiving, DatagramsFromAnotherUserAreDropped) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to send as another user";
    }
    // The child leaves through _exit, so it runs neither the fixture's clean-up nor the rest of
    // the tests. Its exit status tells which step failed: 1 connect, 2 change of user, 3 send.
    const pid_t child = ::fork();
    if (child == 0) {
        // Connect while still allowed into the directory, then become nobody.
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path_.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) ::_exit(1);
        // The group goes first, because the right to change it is lost along with the user id. The
        // send afterwards carries the new identity, which is what the receiver must judge by.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        ::_exit(::send(fd, "intruder", 8, 0) == 8 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The child has been waited for, so its datagram is already queued ahead of the marker sent
    // here.
    settle();
    EXPECT_TRUE(received_.data.empty()) << received_.data[0];
}

TEST_F(Receiving, HandlerMayDetachWhileDatagramsAreQueued) {
    received_.detach_on_first = true;
    ASSERT_EQ(sender_.send(path_, "one"), 0);
    ASSERT_EQ(sender_.send(path_, "two"), 0);
    ASSERT_TRUE(run_until([this] { return !received_.data.empty(); }));
    run_ready();
    // The second datagram was queued on the socket that the handler gave up, so it must not be
    // delivered any more.
    EXPECT_EQ(received_.data, std::vector<std::string>{"one"});
    EXPECT_EQ(kel_commgetname(), nullptr);
    EXPECT_FALSE(exists(path_));
    // Attaching again works.
    ASSERT_EQ(kel_comminit("client"), 0);
    EXPECT_TRUE(exists(dir_.socket(kel_commgetname())));
}

// A forked child inherits the descriptors, and an epoll instance behind one is shared with the
// parent. A removal made in the child could therefore change the loop of the parent.
TEST_F(Receiving, ForkedChildLeavesTheParentsEndpointsAlone) {
    kel_service *service = nullptr;
    ASSERT_EQ(kel_service_open("svc", ignore_query_fn, nullptr, &service), 0);
    unsigned long timer = 0;
    // 1000 ticks are 40 seconds at a tick of 40 ms, far longer than the test runs, so the timer
    // does not fire during it.
    ASSERT_EQ(ctimer_setup_internal(
                  0, &timer, 2, 0, 1000, 1, [](void *) {}, nullptr, nullptr, nullptr),
              0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child attaches on its own (a new socket, not the parent's), uses
        // the loop and timers, and ends through exit(), which runs the
        // thread's clean-up: none of it may touch the parent's objects.
        const bool fresh = kel_commgetname() == nullptr && kel_comminit("child") == 0 &&
                           std::string(kel_commgetname()).rfind("child.", 0) == 0;
        unsigned long copy = timer;
        ctimer_unsetup_internal(&copy, 2);
        kel_service_close(service);
        kel_loop_run_once(0);
        std::exit(fresh ? 0 : 1);
    }
    int status = 0;
    // The child is waited for before anything is checked, so its clean-up at exit has run by then.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(exists(path_)) << "the child removed the parent's socket";
    EXPECT_TRUE(exists(dir_.socket("svc"))) << "the child removed the parent's service";
    // The parent's endpoint still receives, and its timer is still armed.
    settle();
    EXPECT_EQ(ctimer_unsetup_internal(&timer, 2), 0);
    kel_service_close(service);
}

// ---- timers ----

std::vector<std::string> *g_fired = nullptr;
// The context is the label given to arm() and must not be null, because it is turned into a
// string. Timers armed with a null label therefore use other handlers.
void record_fired(void *context) { g_fired->push_back(static_cast<const char *>(context)); }

// Fixes the arguments these tests do not vary, leaving handle, delay, handler and label.
int arm(unsigned long *handle, int ticks, ctimer_handler handler, const char *label) {
    return ctimer_setup_internal(0, handle, 2, 0, ticks, 1, handler, const_cast<char *>(label),
                                 nullptr, nullptr);
}

class Timers : public PlatformIo {
   protected:
    void SetUp() override { g_fired = &fired_; }
    // Waits for at least n firings. The tests then compare the whole list, so an extra one is
    // noticed as well.
    bool wait_for(std::size_t n) {
        return run_until([this, n] { return fired_.size() >= n; });
    }
    std::vector<std::string> fired_;
};

TEST_F(Timers, FireInDeadlineOrderAndEqualDeadlinesInArmingOrder) {
    unsigned long c = 0, d = 0, e = 0, f = 0;
    // Armed in an order that differs from the deadlines 3, 1, 2 and 2, so firing in arming order
    // would give c first instead of d. The two with equal deadlines must keep their arming order.
    ASSERT_EQ(arm(&c, 3, record_fired, "c"), 0);
    ASSERT_EQ(arm(&d, 1, record_fired, "d"), 0);
    ASSERT_EQ(arm(&e, 2, record_fired, "e"), 0);
    ASSERT_EQ(arm(&f, 2, record_fired, "f"), 0);
    EXPECT_NE(c, 0u);
    // A set drops duplicates, so a size of 4 proves the handles distinct. Zero is reserved for a
    // timer that is not armed.
    EXPECT_EQ(std::set<unsigned long>({c, d, e, f}).size(), 4u);
    ASSERT_TRUE(wait_for(4));
    EXPECT_EQ(fired_, (std::vector<std::string>{"d", "e", "f", "c"}));
}

TEST_F(Timers, ATimerThatCannotBeMadeIsReported) {
    // In a child whose descriptors are used up, the thread's timerfd cannot be
    // made: arming fails instead of leaving a timer that never fires.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        // Timer descriptors belong to a thread, so a new thread starts without one, whatever
        // earlier tests did.
        std::thread([&] {
            kel_loop_fd();  // the loop first: only the timerfd is left to fail
            std::vector<int> held;
            // Opens the same file until the process has no descriptor left, which is when open
            // fails.
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
            unsigned long handle = 0;
            const int rc = ctimer_setup_internal(
                0, &handle, 2, 0, 1, 1, [](void *) {}, nullptr, nullptr, nullptr);
            // The handle has to stay 0 as well, or the caller would take the timer for armed. Exit
            // status 1 means the failure was reported wrongly, 2 that arming did not recover
            // afterwards.
            code = rc == -EMFILE && handle == 0 ? 0 : 1;
            for (int fd : held) ::close(fd);
            // Once descriptors are free again, arming works.
            if (code == 0 &&
                ctimer_setup_internal(
                    0, &handle, 2, 0, 1, 1, [](void *) {}, nullptr, nullptr, nullptr) != 0)
                code = 2;
        }).join();
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Timers, ReArmingRestartsFromNow) {
    unsigned long a = 0, b = 0;
    ASSERT_EQ(arm(&a, 2, record_fired, "a"), 0);
    ASSERT_EQ(arm(&b, 4, record_fired, "b"), 0);
    const unsigned long first = a;
    // Taken before the timer is armed again, so the time measured cannot come out shorter than the
    // real wait.
    const auto rearmed = std::chrono::steady_clock::now();
    // The first deadline of 2 ticks must be gone: were it still in force, this timer would fire
    // ahead of the one due at 4.
    ASSERT_EQ(arm(&a, 6, record_fired, "a"), 0);  // later than b now
    EXPECT_EQ(a, first) << "re-arming keeps the handle";
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(fired_, std::vector<std::string>{"b"});
    ASSERT_TRUE(wait_for(2));
    // The elapsed time is cut to whole milliseconds, hence the allowance of 1. With a tick of 40
    // ms at least 239 ms must have passed.
    EXPECT_GE(elapsed_ms(rearmed), 6 * kel_timer_tick_ms() - 1);
    EXPECT_EQ(fired_, (std::vector<std::string>{"b", "a"}));
}

TEST_F(Timers, DisarmingIsHarmlessWhenNotArmed) {
    unsigned long a = 0, marker = 0, never = 0, garbage = 0xdeadbeefUL;
    // A handle of 0 and a value no timer ever had are both accepted and do nothing, so callers can
    // disarm without tracking whether they are armed.
    EXPECT_EQ(ctimer_unsetup_internal(&never, 2), 0);
    EXPECT_EQ(ctimer_unsetup_internal(&garbage, 2), 0);
    ASSERT_EQ(arm(&a, 1, record_fired, "a"), 0);
    EXPECT_EQ(ctimer_unsetup_internal(&a, 2), 0);
    EXPECT_EQ(ctimer_unsetup_internal(&a, 2), 0);
    // Its deadline lies after that of the disarmed timer. Once the marker has fired, the other
    // would have done so too, so its absence from the list means something.
    ASSERT_EQ(arm(&marker, 3, record_fired, "marker"), 0);
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(fired_, std::vector<std::string>{"marker"});
    EXPECT_EQ(ctimer_unsetup_internal(&marker, 2), 0);  // fired already
    // An unknown handle is armed as a new timer.
    ASSERT_EQ(arm(&garbage, 0, record_fired, "garbage"), 0);
    // The value passed in is not adopted as a handle; the new timer's own handle replaces it.
    EXPECT_NE(garbage, 0xdeadbeefUL);
    ASSERT_TRUE(wait_for(2));
    EXPECT_EQ(fired_.back(), "garbage");
}

TEST_F(Timers, InvalidArgumentsAreRefused) {
    unsigned long t = 0;
    EXPECT_EQ(arm(nullptr, 1, record_fired, "x"), -EINVAL);
    EXPECT_EQ(arm(&t, 1, nullptr, "x"), -EINVAL);
    EXPECT_EQ(arm(&t, -1, record_fired, "x"), -EINVAL);
    // A refused call must leave the handle as it was.
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(ctimer_unsetup_internal(nullptr, 2), -EINVAL);
}

// Global because the handlers below are plain functions and have to reach the handles of other
// timers.
unsigned long g_p = 0, g_q = 0, g_marker = 0;
int g_periodic = 0;

void disarm_q(void *) {
    g_fired->push_back("p");
    ctimer_unsetup_internal(&g_q, 2);
}
void rearm_q(void *) {
    g_fired->push_back("p");
    arm(&g_q, 0, record_fired, "q");
}
void periodic(void *) {
    g_fired->push_back("tick");
    // Arms its own timer again from inside its handler. The first two calls do so and the third
    // does not, which gives three ticks.
    if (++g_periodic < 3) arm(&g_p, 1, periodic, nullptr);
}

TEST_F(Timers, HandlersMayArmAndDisarmTimersOfTheSameRound) {
    struct Case {
        const char *name;
        ctimer_handler p_handler;
        std::vector<std::string> want;
    };
    // p and q are both due in the same round; p runs first.
    const Case cases[] = {{"disarmed by an earlier handler: does not fire", disarm_q, {"p", "m"}},
                          {"re-armed by an earlier handler: fires once", rearm_q, {"p", "q", "m"}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fired_.clear();
        // With the handles back at 0, each case arms new timers instead of re-arming those of the
        // case before.
        g_p = g_q = g_marker = 0;
        ASSERT_EQ(arm(&g_p, 0, c.p_handler, nullptr), 0);
        ASSERT_EQ(arm(&g_q, 0, record_fired, "q"), 0);
        // Due two ticks later, the marker both ends the wait and leaves time for a wrongly fired
        // second timer to appear in the list.
        ASSERT_EQ(arm(&g_marker, 2, record_fired, "m"), 0);
        ASSERT_TRUE(run_until([this] { return !fired_.empty() && fired_.back() == "m"; }));
        EXPECT_EQ(fired_, c.want);
    }
    fired_.clear();
    g_p = 0;
    ASSERT_EQ(arm(&g_p, 1, periodic, nullptr), 0);
    ASSERT_TRUE(wait_for(3));
    EXPECT_EQ(fired_, (std::vector<std::string>{"tick", "tick", "tick"}));
}

TEST_F(Timers, AnotherThreadsHandleIsNotItsTimer) {
    unsigned long theirs = 0;
    std::thread other([&theirs] { ASSERT_EQ(arm(&theirs, 1000, record_fired, "theirs"), 0); });
    other.join();
    unsigned long copy = theirs;
    // The handle is a valid one, but from a thread that has ended. Here it must count as unknown,
    // so that a new timer is made and the copy gets a new value.
    ASSERT_EQ(arm(&copy, 0, record_fired, "mine"), 0);
    EXPECT_NE(copy, theirs);
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(fired_, std::vector<std::string>{"mine"});
    EXPECT_EQ(ctimer_unsetup_internal(&theirs, 2), 0);
}

// ---- event loop ----

struct PipeWatch {
    // One watched pipe, with switches that tell on_pipe what to do when it is called and fields
    // that record what it saw.
    int fds[2] = {-1, -1};
    int calls = 0;
    uint32_t events = 0;
    PipeWatch *other = nullptr;  // removed and closed by this one's handler
    bool remove_self = false;
    bool stop = false;

    PipeWatch() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~PipeWatch() { close_all(); }
    // Sets each number to -1, so a second call, such as the one from the destructor, cannot close
    // a descriptor that has since been given the same number.
    void close_all() {
        for (int &fd : fds) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
    void poke() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
};

// Does not read the byte, so the descriptor stays ready after the call. The other watch is removed
// from the loop before its pipe is closed, as its number may be reused afterwards.
void on_pipe(int fd, uint32_t events, void *context) {
    auto *w = static_cast<PipeWatch *>(context);
    ++w->calls;
    w->events = events;
    if (w->other != nullptr) {
        EXPECT_EQ(kel_loop_remove_fd(w->other->fds[0]), 0);
        w->other->close_all();
    }
    if (w->remove_self) {
        EXPECT_EQ(kel_loop_remove_fd(fd), 0);
    }
    if (w->stop) kel_loop_stop();
}

TEST_F(PlatformIo, LoopDispatchesWatchedFds) {
    PipeWatch w;
    ASSERT_EQ(kel_loop_add_fd(w.fds[0], EPOLLIN, on_pipe, &w), 0);
    EXPECT_EQ(kel_loop_add_fd(w.fds[0], EPOLLIN, on_pipe, &w), -EEXIST);
    EXPECT_EQ(kel_loop_add_fd(-1, EPOLLIN, on_pipe, &w), -EINVAL);
    EXPECT_EQ(kel_loop_add_fd(w.fds[1], EPOLLIN, nullptr, &w), -EINVAL);
    EXPECT_EQ(kel_loop_run_once(0), 0);

    // The loop's own fd shows readiness to a foreign poll loop.
    pollfd p{kel_loop_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    w.poke();
    // An epoll descriptor is itself readable while events are pending, which lets another
    // program's loop wait on it.
    EXPECT_EQ(::poll(&p, 1, kPatienceMs), 1);
    EXPECT_EQ(kel_loop_run_once(0), 1);
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(w.events, static_cast<uint32_t>(EPOLLIN));
    // Level-triggered: unread data is reported again.
    EXPECT_EQ(kel_loop_run_once(0), 1);
    EXPECT_EQ(w.calls, 2);

    EXPECT_EQ(kel_loop_remove_fd(w.fds[0]), 0);
    // A removal happens once: the second finds no entry and says so, and the byte still unread in
    // the pipe leads to no further call.
    EXPECT_EQ(kel_loop_remove_fd(w.fds[0]), -ENOENT);
    EXPECT_EQ(kel_loop_run_once(0), 0);
    EXPECT_EQ(w.calls, 2);
}

TEST_F(PlatformIo, HandlersMayRemoveFdsOfTheSameBatch) {
    // Removing itself: never called again.
    PipeWatch self;
    self.remove_self = true;
    ASSERT_EQ(kel_loop_add_fd(self.fds[0], EPOLLIN, on_pipe, &self), 0);
    self.poke();
    ASSERT_EQ(kel_loop_run_once(kPatienceMs), 1);
    EXPECT_EQ(kel_loop_run_once(0), 0);
    EXPECT_EQ(self.calls, 1);

    // Two fds ready in one batch; whichever runs first removes and closes the
    // other, whose pending event must then not be dispatched.
    PipeWatch a, b;
    a.other = &b;
    b.other = &a;
    // Whichever handler runs removes both watches, so none is left in the loop when the two
    // objects end.
    a.remove_self = b.remove_self = true;
    ASSERT_EQ(kel_loop_add_fd(a.fds[0], EPOLLIN, on_pipe, &a), 0);
    ASSERT_EQ(kel_loop_add_fd(b.fds[0], EPOLLIN, on_pipe, &b), 0);
    a.poke();
    b.poke();
    pollfd p{kel_loop_fd(), POLLIN, 0};
    // Both bytes are written before the loop runs, so both descriptors are ready when it collects
    // its events.
    ASSERT_EQ(::poll(&p, 1, kPatienceMs), 1);
    // The result counts handlers that were called, not events collected: two descriptors were
    // ready, but just one was dispatched.
    EXPECT_EQ(kel_loop_run_once(0), 1);
    EXPECT_EQ(a.calls + b.calls, 1);
}

TEST_F(PlatformIo, StaleEntryOfAClosedFdIsReplaced) {
    PipeWatch first;
    ASSERT_EQ(kel_loop_add_fd(first.fds[0], EPOLLIN, on_pipe, &first), 0);
    const int number = first.fds[0];
    first.close_all();  // closed without being removed
    PipeWatch second;
    // The lowest free numbers come back: make the read end reuse the old number.
    if (second.fds[0] != number && second.fds[1] == number) std::swap(second.fds[0], second.fds[1]);
    if (second.fds[0] != number) {
        GTEST_SKIP() << "fd number not reused";
    }
    // Here the same number must be accepted, while adding a watched descriptor again while it is
    // still open gives -EEXIST. The old entry still points at the first object, so keeping it
    // would call the wrong one.
    ASSERT_EQ(kel_loop_add_fd(second.fds[0], EPOLLIN, on_pipe, &second), 0);
    EXPECT_EQ(::write(second.fds[1], "x", 1), 1);
    EXPECT_EQ(kel_loop_run_once(kPatienceMs), 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(kel_loop_remove_fd(second.fds[0]), 0);
}

TEST_F(PlatformIo, StopEndsRun) {
    PipeWatch w;
    w.stop = true;
    ASSERT_EQ(kel_loop_add_fd(w.fds[0], EPOLLIN, on_pipe, &w), 0);
    w.poke();
    // The byte is already waiting, so the first round calls the handler, whose stop request makes
    // run return 0. Stopping does not remove the watch; that is done separately below.
    EXPECT_EQ(kel_loop_run(), 0);
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(kel_loop_remove_fd(w.fds[0]), 0);
}

// ---- service side ----

void ignore_query(kel_service *, const kel_query *, void *) {}

TEST_F(PlatformIo, ServiceNamesAreTakenOnlyFromDeadEndpoints) {
    kel_service *first = nullptr, *second = nullptr;
    ASSERT_EQ(kel_service_open("svc", ignore_query, nullptr, &first), 0);
    // A live owner keeps the name, even against an open from the same process, and the refused
    // call leaves the service pointer null.
    EXPECT_EQ(kel_service_open("svc", ignore_query, nullptr, &second), -EADDRINUSE);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(kel_service_open("svc", nullptr, nullptr, &second), -EINVAL);
    kel_service_close(first);

    // A socket file left by an endpoint that died is taken over.
    {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, dir_.socket("svc").c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    ASSERT_EQ(kel_service_open("svc", ignore_query, nullptr, &first), 0);
    kel_service_close(first);

    // A file of another kind is left alone.
    const std::string plain = dir_.socket("plain");
    ::close(::open(plain.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    // Only a leftover socket may be replaced. A regular file could be someone's data, so the open
    // fails and the file has to be there afterwards.
    EXPECT_EQ(kel_service_open("plain", ignore_query, nullptr, &first), -EEXIST);
    struct stat st {};
    ASSERT_EQ(::lstat(plain.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(PlatformIo, ServiceMayCloseInsideItsHandler) {
    SeenQuery seen;
    seen.close_in_handler = true;
    kel_service *service = nullptr;
    ASSERT_EQ(kel_service_open("svc", on_service_query, &seen, &service), 0);
    ASSERT_EQ(kel_comminit("client"), 0);
    // Both queries are queued before the loop first runs, so the second is already waiting when
    // the handler for the first closes the service.
    for (const char *text : {"one", "two"})
        ASSERT_EQ(msg_send(msgr_makeTransQuery(kel_commgetname(), "svc", 0, text)), 0);
    ASSERT_TRUE(run_until([&] { return seen.count > 0; }));
    run_ready();
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.text, "one");
    EXPECT_FALSE(exists(dir_.socket("svc")));
}

// The receiver's name goes through the same kind of check as an addressee, since it becomes part
// of a path. A valid name without a socket gives -ENOENT instead.
TEST_F(PlatformIo, ReplyChecksItsReceiver) {
    kel_service *service = nullptr;
    ASSERT_EQ(kel_service_open("svc", ignore_query, nullptr, &service), 0);
    const kel_value value{1, "v"};
    EXPECT_EQ(kel_service_reply(service, "../escape", "id", &value, 1, 1), -EINVAL);
    EXPECT_EQ(kel_service_reply(service, "a/b", "id", &value, 1, 1), -EINVAL);
    EXPECT_EQ(kel_service_reply(service, "", "id", &value, 1, 1), -EINVAL);
    EXPECT_EQ(kel_service_reply(service, "nobody", "id", &value, 1, 1), -ENOENT);
    EXPECT_EQ(kel_service_reply(service, "nobody", nullptr, &value, 1, 1), -EINVAL);
    EXPECT_EQ(kel_service_reply(service, "nobody", "id", nullptr, 1, 1), -EINVAL);
    EXPECT_EQ(kel_service_reply(nullptr, "nobody", "id", &value, 1, 1), -EINVAL);
    const std::string too_big(70000, 'v');
    const kel_value big{1, too_big.c_str()};
    // A value has to fit into one datagram whole, as only the list of values is split into parts.
    // The receiver does not exist, so the size must be checked first.
    EXPECT_EQ(kel_service_reply(service, "nobody", "id", &big, 1, 1), -EMSGSIZE);
    kel_service_close(service);
}

TEST_F(PlatformIo, ReplyToAFullReceiverReturnsAtOnceAndKeepsEveryPart) {
    Sink sink(dir_.socket("sink"));
    ASSERT_TRUE(sink.bound);

    // About twenty parts, twice what a receiver's queue holds. The reply
    // returns before the receiver read anything; the rest goes out on the
    // service's loop as the receiver reads.
    constexpr int kCount = 400;
    std::vector<std::string> texts;
    // At about 3003 bytes each, some 21 values fit into 65536 bytes, so 400 of them need 19 or 20
    // parts. The number in front makes each text unique, which exposes a lost or swapped one.
    for (int i = 0; i < kCount; ++i) texts.push_back(std::to_string(i) + std::string(3000, 'v'));
    std::vector<kel_value> values;
    // The values point into texts, which is therefore filled completely first and not changed
    // afterwards.
    for (const std::string &t : texts) values.push_back(kel_value{1, t.c_str()});
    kel_service *service = nullptr;
    ASSERT_EQ(kel_service_open("svc", ignore_query, nullptr, &service), 0);
    // Static because the handler below is passed as a plain function and cannot capture. The
    // assignment after it clears what an earlier run in this process left.
    static int drained;
    drained = 0;
    kel_service_set_drain_handler(service, [](kel_service *, const char *sender, void *) {
        if (std::strcmp(sender, "sink") == 0) ++drained;
    });
    EXPECT_EQ(kel_service_reply(service, "sink", "id", values.data(), kCount, 1), 0);
    // A result of 0 means that the answer was accepted, not that it was delivered: part of it is
    // still waiting here.
    EXPECT_GT(kel_service_backlog(service, "sink"), 0u);

    sink.read_on_loop();
    ASSERT_TRUE(run_until([&] {
        return drained > 0 && !sink.messages.empty() &&
               sink.messages.back()->trans->trans_state == KEL_TRANS_STATE_LAST;
    }));
    std::vector<std::string> got;
    for (Message *m : sink.messages) {
        for (QueryValue *v = m->trans->values; v != nullptr; v = v->next) got.push_back(v->content);
        msg_free(m);
    }
    EXPECT_EQ(got, texts);
    // The drain handler runs once, when the backlog is gone, and not once per part.
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(kel_service_backlog(service, "sink"), 0u);
    EXPECT_EQ(kel_service_dropped(service), 0u);
    kel_service_close(service);
}

TEST_F(PlatformIo, ReplyToAReceiverThatNeverReadsIsDroppedAlone) {
    // A bound socket that is never read: its queue fills after a few parts, the
    // rest waits, and after 25 ticks without progress that answer is dropped
    // and counted, while another receiver is answered at once throughout.
    Sink stuck(dir_.socket("stuck"));
    Sink other(dir_.socket("other"));
    ASSERT_TRUE(stuck.bound && other.bound);
    kel_service *service = nullptr;
    ASSERT_EQ(kel_service_open("svc", ignore_query, nullptr, &service), 0);
    const std::string text(3000, 'v');
    const std::vector<kel_value> values(400, kel_value{1, text.c_str()});
    const auto start = std::chrono::steady_clock::now();
    // Marked as not final, so the answer stays open and the later call with the same id counts as
    // its continuation.
    EXPECT_EQ(kel_service_reply(service, "stuck", "id", values.data(), 400, 0), 0);
    EXPECT_GT(kel_service_backlog(service, "stuck"), 0u);
    EXPECT_LT(elapsed_ms(start), 1000) << "the reply waited for its receiver";
    const kel_value one{1, "x"};
    EXPECT_EQ(kel_service_reply(service, "other", "id2", &one, 1, 1), 0);
    // Read without running the loop in between, so this answer must have gone out directly, past
    // the backlog of the stuck receiver.
    EXPECT_FALSE(other.take().empty());

    ASSERT_TRUE(run_until([&] { return kel_service_dropped(service) == 1; }));
    // The answer may not be given up early. The 50 ms allow for timer rounding; at 40 ms a tick,
    // 25 ticks are 1000 ms.
    EXPECT_GE(elapsed_ms(start), query_timeout().count() - 50);
    EXPECT_EQ(kel_service_backlog(service, "stuck"), 0u);
    // The rest of the dropped answer is refused rather than sent without its middle.
    EXPECT_EQ(kel_service_reply(service, "stuck", "id", values.data(), 200, 1), -ETIMEDOUT);
    // The refusal applies to the dropped answer alone; the other receiver is still served at once.
    EXPECT_EQ(kel_service_reply(service, "other", "id3", &one, 1, 1), 0);
    EXPECT_FALSE(other.take().empty());
    kel_service_close(service);
}

}  // namespace
}  // namespace kel::test
