// Peer implementations of the same workloads. Each service endpoint runs on a
// thread of the service child, each client worker on a client thread, as for
// kelquery; a reply carries the same value texts.

#include "peers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "kel.h"

#if KEL_BENCH_SDBUS
#include <systemd/sd-bus.h>
#endif
#if KEL_BENCH_ZMQ
#include <zmq.h>
#endif

namespace kel::bench {

namespace {

// Milliseconds. It bounds the ZeroMQ client's wait for a reply and, in start_peer_daemons, the
// wait for each byte of the daemon's address.
[[maybe_unused]] constexpr int kPeerWaitMs = 10000;

// The modulo lets a client count upwards without end: key 7 gives "t00007", and i equal to
// kTableEntries gives "t00000" again. The leading 't' is what plan_for_text recognises on the
// service side.
[[maybe_unused]] std::string table_key(long i) {
    char key[16];
    std::snprintf(key, sizeof key, "t%05ld", i % kTableEntries);
    return key;
}

// Known queries are tried first, so one that happens to start with 't' keeps its own plan. Any
// other text starting with 't' counts as a table key and is answered with the values of
// kPlanShort; -1 means neither.
[[maybe_unused]] int plan_for_text(const char *text) {
    const int plan = plan_of_query(text);
    if (plan >= 0) return plan;
    return text[0] == 't' ? kPlanShort : -1;
}

// Checks the values of a peer's reply as kelquery's replies are checked.
[[maybe_unused]] void check_count(const char *peer, long count, int plan) {
    // Only the number of values is compared, not their contents. A table client passes its own
    // plan here while the service answers unknown 't' keys as kPlanShort, so that plan must have
    // as many values as kPlanShort.
    if (count != plan_values(plan)) {
        std::fprintf(stderr, "kelbench: %s reply has %ld values, expected %d\n", peer, count,
                     plan_values(plan));
        die("wrong peer reply", 0);
    }
}

// Set by start_peer_daemons. The -1 must never reach kill(), where it addresses every process the
// caller may signal; stop_peer_daemons therefore tests for a positive value.
pid_t g_daemon = -1;

// ======================= sd-bus =======================
#if KEL_BENCH_SDBUS

constexpr const char *kPath = "/org/kelbench";
constexpr const char *kInterface = "org.kelbench.Bench";

// One name per endpoint: the service thread with this index requests it and the client worker with
// the same index calls it, so both must build it here.
std::string bus_name(int index) { return "org.kelbench.S" + std::to_string(index); }
// The server binds this path and the client connects to it behind "unix:path=".
std::string direct_path(const std::string &dir, int index) {
    return dir + "/sdbus-" + std::to_string(index);
}

// sd-bus calls report failure as a negative errno value; zero and positive results both pass.
void check_bus(int r, const char *what) {
    if (r < 0) die(what, r);
}

// Answers one Get call on the thread that runs serve_bus. A negative return makes sd-bus send the
// caller an error reply, which on_reply treats as fatal; 1 says the message was handled. The text
// read from m belongs to m and must not outlive it.
int on_get(sd_bus_message *m, void *, sd_bus_error *) {
    const char *text = nullptr;
    int r = sd_bus_message_read(m, "s", &text);
    if (r < 0) return r;
    const int plan = plan_for_text(text);
    if (plan < 0) return -EINVAL;
    sd_bus_message *reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    r = sd_bus_message_open_container(reply, 'a', "s");
    // From here r carries the first failure through the remaining steps: the loop stops, closing
    // and sending are skipped, and control still reaches the unref that releases the reply.
    for (const std::string &value : plan_value_texts(plan)) {
        if (r < 0) break;
        r = sd_bus_message_append_basic(reply, 's', value.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    // With a null bus, the reply goes out on the connection it was created for.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

// sd-bus keeps a pointer to this table, so it needs static storage. The signatures "s" and "as"
// must agree with what on_get reads and appends and with what SdbusClient sends and unpacks.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Get", "s", "as", on_get, 0),
    SD_BUS_VTABLE_END,
};

// Processes the connection until it fails (the peer went away).
void serve_bus(sd_bus *bus) {
    // Registered before the first sd_bus_process on this connection, so a call that arrived
    // earlier still waits in the queue and finds the object.
    check_bus(sd_bus_add_object_vtable(bus, nullptr, kPath, kInterface, kVtable, nullptr),
              "sd_bus_add_object_vtable");
    for (;;) {
        // A positive result means something was done and more may be queued, so the loop sleeps
        // only after a 0. Waiting earlier could leave messages already read from the socket
        // unserved.
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
    }
    // Takes over the caller's reference: bus must not be used after serve_bus returns.
    sd_bus_flush_close_unref(bus);
}

void serve_sdbus_daemon(int index, void (*ready)()) {
    const char *address = std::getenv("KELBENCH_DBUS_ADDRESS");
    if (address == nullptr) die("KELBENCH_DBUS_ADDRESS unset", 0);
    sd_bus *bus = nullptr;
    check_bus(sd_bus_new(&bus), "sd_bus_new");
    check_bus(sd_bus_set_address(bus, address), "sd_bus_set_address");
    // Makes sd_bus_start register with the daemon, so it has to come before the start.
    check_bus(sd_bus_set_bus_client(bus, 1), "sd_bus_set_bus_client");
    check_bus(sd_bus_start(bus), "sd_bus_start");
    // ready() follows only once the name is owned, so clients released by it find their
    // destination. Without the queue flag, the request fails if the name is already taken.
    check_bus(sd_bus_request_name(bus, bus_name(index).c_str(), 0), "sd_bus_request_name");
    ready();
    serve_bus(bus);
}

void serve_sdbus_direct(const std::string &dir, int index, void (*ready)()) {
    const std::string path = direct_path(dir, index);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // A socket file left at this path would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0)
        die("sd-bus direct listen", errno);
    // From listen on, the kernel queues connections, so clients may connect before the first
    // accept.
    ready();
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Each connection gets its own thread and bus object, so a client that stays connected
        // does not hold up the accept loop.
        std::thread([fd] {
            sd_bus *bus = nullptr;
            sd_id128_t id;
            check_bus(sd_id128_randomize(&id), "sd_id128_randomize");
            check_bus(sd_bus_new(&bus), "sd_bus_new");
            check_bus(sd_bus_set_fd(bus, fd, fd), "sd_bus_set_fd");
            // With no daemon in between, this end plays the server in the authentication
            // handshake, which needs an id of its own.
            check_bus(sd_bus_set_server(bus, 1, id), "sd_bus_set_server");
            // A failed start drops just this connection, while the setup errors above end in die.
            if (sd_bus_start(bus) < 0) {
                sd_bus_unref(bus);
                return;
            }
            serve_bus(bus);
        }).detach();
    }
}

class SdbusClient;
thread_local SdbusClient *t_sdbus;

// Keeps one call in flight: run sends the first, and on_reply counts each answer and sends the
// next from inside the callback until the deadline. An empty destination selects the direct
// connection, without bus registration or a destination name.
class SdbusClient final : public Worker {
   public:
    SdbusClient(std::string address, std::string destination, int plan, bool table)
        : address_(std::move(address)),
          destination_(std::move(destination)),
          plan_(plan),
          table_(table) {}
    // sd-bus accepts null here, so a client that was never set up can be destroyed.
    ~SdbusClient() override { sd_bus_flush_close_unref(bus_); }

    void setup() override {
        t_sdbus = this;
        check_bus(sd_bus_new(&bus_), "sd_bus_new");
        check_bus(sd_bus_set_address(bus_, address_.c_str()), "sd_bus_set_address");
        // A direct peer has no daemon to answer the registration call, so the client must not make
        // it.
        check_bus(sd_bus_set_bus_client(bus_, destination_.empty() ? 0 : 1),
                  "sd_bus_set_bus_client");
        check_bus(sd_bus_start(bus_), "sd_bus_start");
        // sd_bus_start does not wait for the handshake. These 20 ms of calls complete it, keeping
        // its cost out of later runs; the count is discarded.
        run(now_ns() + 20'000'000);
    }

    // Returns the number of replies. At least one call is made even if the deadline has passed,
    // and the reply that crosses the deadline is counted. next_key_ is not reset, so table keys go
    // on where the last run ended.
    double run(std::int64_t deadline) override {
        deadline_ = deadline;
        done_ = 0;
        stop_ = false;
        send();
        while (!stop_) {
            const int r = sd_bus_process(bus_, nullptr);
            if (r < 0) die("sd_bus_process", r);
            if (r > 0) continue;
            // The timeout is in microseconds, 10 s here; 0 means it ran out.
            if (sd_bus_wait(bus_, 10'000'000) <= 0) die("sd-bus: no answer", 0);
        }
        return done_;
    }

   private:
    void send() {
        const std::string text = table_ ? table_key(next_key_++) : plan_query(plan_);
        // The text is copied into the message before this returns, so the local string may go. The
        // null slot ties the callback to the connection, and `this` must live as long.
        const int r = sd_bus_call_method_async(
            bus_, nullptr, destination_.empty() ? nullptr : destination_.c_str(), kPath, kInterface,
            "Get", on_reply, this, "s", text.c_str());
        check_bus(r, "sd_bus_call_method_async");
    }

    static int on_reply(sd_bus_message *m, void *userdata, sd_bus_error *) {
        auto *self = static_cast<SdbusClient *>(userdata);
        if (sd_bus_message_is_method_error(m, nullptr))
            die(sd_bus_message_get_error(m)->message, 0);
        check_bus(sd_bus_message_enter_container(m, 'a', "s"), "enter array");
        long count = 0;
        const char *value = nullptr;
        int r;
        while ((r = sd_bus_message_read_basic(m, 's', &value)) > 0) ++count;
        // The loop ends on 0 at the end of the array or on a negative error; this tells the two
        // apart.
        check_bus(r, "read value");
        check_count("sd-bus", count, self->plan_);
        ++self->done_;
        if (now_ns() < self->deadline_) {
            self->send();
        } else {
            // No new call is sent, so nothing is outstanding when run returns and the next run
            // starts with an idle connection.
            self->stop_ = true;
        }
        return 1;
    }

    std::string address_;
    std::string destination_;  // empty on a direct connection
    int plan_;
    bool table_;
    sd_bus *bus_ = nullptr;
    std::int64_t deadline_ = 0;
    double done_ = 0;
    bool stop_ = false;
    long next_key_ = 0;
};

#endif  // KEL_BENCH_SDBUS

// ======================= ZeroMQ =======================
#if KEL_BENCH_ZMQ

// A reply is one frame holding the values as NUL-terminated texts, one after
// another: ZeroMQ's cheapest way to carry a list (a frame per value costs far
// more per value). As every service here, it is built from the values for each
// query, into a buffer that is reused.
void pack_values(int plan, std::string &out) {
    // Clearing keeps the capacity for reuse. The size + 1 copies each terminating NUL: "ab" and
    // "c" become 5 bytes, and an empty value still takes one, so it is counted by the client.
    out.clear();
    for (const std::string &v : plan_value_texts(plan)) out.append(v.c_str(), v.size() + 1);
}

std::string zmq_endpoint(const std::string &dir, int index) {
    return "ipc://" + dir + "/zmq-" + std::to_string(index);
}

void serve_zmq(const std::string &dir, int index, void (*ready)()) {
    void *ctx = zmq_ctx_new();
    void *router = zmq_socket(ctx, ZMQ_ROUTER);
    const int no_limit = 0;
    // A limit of 0 means none. A ROUTER drops messages for a peer whose queue is full, which would
    // leave a client waiting; the options must be set before the bind to apply to it.
    zmq_setsockopt(router, ZMQ_SNDHWM, &no_limit, sizeof no_limit);
    zmq_setsockopt(router, ZMQ_RCVHWM, &no_limit, sizeof no_limit);
    if (zmq_bind(router, zmq_endpoint(dir, index).c_str()) != 0) die("zmq_bind", errno);
    ready();
    zmq_msg_t identity, request;
    zmq_msg_init(&identity);
    zmq_msg_init(&request);
    std::string packed;
    for (;;) {
        // A ROUTER puts the sender's identity in front of each message, so a request arrives as
        // two frames: identity, then query text.
        if (zmq_msg_recv(&identity, router, 0) < 0) continue;
        if (zmq_msg_recv(&request, router, 0) < 0) continue;
        // Frame data has no terminating NUL, so it is copied into a string before being used as a
        // C string.
        std::string text(static_cast<const char *>(zmq_msg_data(&request)), zmq_msg_size(&request));
        const int plan = plan_for_text(text.c_str());
        // The identity frame routes the reply and is not delivered to the client. SNDMORE leaves
        // the message open, so both branches below must send a final frame.
        zmq_msg_send(&identity, router, ZMQ_SNDMORE);
        if (plan < 0) {
            // The empty frame completes the message; the client counts no values in it.
            zmq_send(router, "", 0, 0);
            continue;
        }
        pack_values(plan, packed);
        zmq_send(router, packed.data(), packed.size(), 0);
    }
}

// Sends a query and waits for its reply in strict turns. The DEALER socket adds no delimiter
// frame, which is why serve_zmq reads just an identity and a text.
class ZmqClient final : public Worker {
   public:
    ZmqClient(std::string endpoint, int plan, bool table)
        : endpoint_(std::move(endpoint)), plan_(plan), table_(table) {}
    // The socket goes first, because zmq_ctx_term blocks while a socket of the context is open.
    // The null tests cover a client that was never set up.
    ~ZmqClient() override {
        if (socket_ != nullptr) zmq_close(socket_);
        if (ctx_ != nullptr) zmq_ctx_term(ctx_);
    }

    void setup() override {
        ctx_ = zmq_ctx_new();
        socket_ = zmq_socket(ctx_, ZMQ_DEALER);
        const int no_limit = 0, linger = 0, wait = kPeerWaitMs;
        zmq_setsockopt(socket_, ZMQ_RCVHWM, &no_limit, sizeof no_limit);
        // Zero linger discards unsent messages on close, so they cannot hold up zmq_ctx_term.
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
        // Turns a missing reply into a receive error, which run reports, in place of an endless
        // wait.
        zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &wait, sizeof wait);
        if (zmq_connect(socket_, endpoint_.c_str()) != 0) die("zmq_connect", errno);
        run(now_ns() + 20'000'000);
    }

    // The deadline is tested before each query, so one already past gives 0, and a query begun in
    // time is finished and counted.
    double run(std::int64_t deadline) override {
        double done = 0;
        zmq_msg_t part;
        zmq_msg_init(&part);
        while (now_ns() < deadline) {
            const std::string text = table_ ? table_key(next_key_++) : plan_query(plan_);
            if (zmq_send(socket_, text.data(), text.size(), 0) < 0) die("zmq_send", errno);
            if (zmq_msg_recv(&part, socket_, 0) < 0) die("zmq: no answer", errno);
            if (zmq_msg_more(&part)) die("zmq: reply in several frames", 0);
            // Walks the values as a client would: each text up to its NUL.
            const char *p = static_cast<const char *>(zmq_msg_data(&part));
            const char *end = p + zmq_msg_size(&part);
            long count = 0;
            // Relies on pack_values ending every text with NUL. For the 5 bytes of "ab" and "c", p
            // advances by 3, then 2, and count is 2; an empty frame gives 0.
            while (p < end) {
                p += std::strlen(p) + 1;
                ++count;
            }
            check_count("ZeroMQ", count, plan_);
            ++done;
        }
        zmq_msg_close(&part);
        return done;
    }

   private:
    std::string endpoint_;
    int plan_;
    bool table_;
    void *ctx_ = nullptr;
    void *socket_ = nullptr;
    long next_key_ = 0;
};

#endif  // KEL_BENCH_ZMQ

// Directory of the peers' sockets. start_peer_daemons and start_peer_services set it, and the
// worker factories read it when a worker is made.
std::string g_dir;

}  // namespace

// Lists the peers compiled in. The factories read the bus address and g_dir only when a worker is
// created, so the list may be built before start_peer_daemons, but workers only after it. A
// worker's index selects the endpoint with the same index.
std::vector<Peer> peers_available() {
    std::vector<Peer> peers;
#if KEL_BENCH_SDBUS
    peers.push_back({"sd-bus (daemon)", [](int plan, bool table) -> WorkerFn {
                         return [plan, table](int index) -> std::unique_ptr<Worker> {
                             return std::make_unique<SdbusClient>(
                                 std::getenv("KELBENCH_DBUS_ADDRESS"), bus_name(index), plan,
                                 table);
                         };
                     }});
    peers.push_back({"sd-bus (direct)", [](int plan, bool table) -> WorkerFn {
                         return [plan, table](int index) -> std::unique_ptr<Worker> {
                             return std::make_unique<SdbusClient>(
                                 "unix:path=" + direct_path(g_dir, index), "", plan, table);
                         };
                     }});
#endif
#if KEL_BENCH_ZMQ
    peers.push_back({"ZeroMQ ipc", [](int plan, bool table) -> WorkerFn {
                         return [plan, table](int index) -> std::unique_ptr<Worker> {
                             return std::make_unique<ZmqClient>(zmq_endpoint(g_dir, index), plan,
                                                                table);
                         };
                     }});
#endif
    return peers;
}

std::vector<pid_t> start_peer_daemons(const std::string &dir) {
    g_dir = dir;
    // Processes started after this inherit the directory, and start_peer_services reads it from
    // there.
    setenv("KELBENCH_PEER_DIR", dir.c_str(), 1);
    std::vector<pid_t> pids;
#if KEL_BENCH_SDBUS
    const std::string config = dir + "/bus.conf";
    {
        // The inner scope closes, and so flushes, the file before the daemon is started to read
        // it.
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n"
               "  <listen>unix:path="
            << dir
            << "/bus</listen>\n  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
               "  <limit name=\"max_message_size\">134217728</limit>\n"
               "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
               "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
               "</busconfig>\n";
    }
    int address_pipe[2];
    if (pipe2(address_pipe, O_CLOEXEC) != 0) die("pipe", errno);
    const pid_t pid = fork();
    if (pid < 0) die("fork", errno);
    if (pid == 0) {
        // Both ends are close-on-exec; clearing the flag on the write end alone lets the daemon
        // inherit it, and its number is passed in --print-address.
        fcntl(address_pipe[1], F_SETFD, 0);
        const std::string fd = "--print-address=" + std::to_string(address_pipe[1]);
        const std::string conf = "--config-file=" + config;
        const int null = open("/dev/null", O_WRONLY);  // it warns about fd limits
        if (null >= 0) dup2(null, 2);
        execlp("dbus-daemon", "dbus-daemon", "--nofork", conf.c_str(), fd.c_str(), nullptr);
        _exit(127);
    }
    // With the parent's copy closed, a daemon that exits early gives end of file at once;
    // otherwise the loop below would sit out its timeout.
    close(address_pipe[1]);
    std::string address;
    char c;
    pollfd pfd{address_pipe[0], POLLIN, 0};
    // Reads one byte at a time up to the newline. The timeout applies to each byte, not to the
    // whole address.
    while (poll(&pfd, 1, kPeerWaitMs) == 1 && read(address_pipe[0], &c, 1) == 1 && c != '\n')
        address += c;
    close(address_pipe[0]);
    if (address.empty()) die("dbus-daemon did not start", 0);
    // Both the clients and serve_sdbus_daemon take the address from here, so the service process
    // must be started after this point to inherit it.
    setenv("KELBENCH_DBUS_ADDRESS", address.c_str(), 1);
    g_daemon = pid;
    pids.push_back(pid);
#endif
    return pids;
}

void stop_peer_daemons() {
    if (g_daemon > 0) {
        kill(g_daemon, SIGTERM);
        // Reaps the daemon so no zombie stays; the reset below makes a second call do nothing.
        waitpid(g_daemon, nullptr, 0);
        g_daemon = -1;
    }
}

// Returns the number of endpoint threads, each of which calls ready once when it can take clients,
// so the caller can wait for that many calls. With both libraries built in, that is 3 *
// kMaxThreads. The calls come from different threads.
int start_peer_services([[maybe_unused]] const std::string &dir, [[maybe_unused]] void (*ready)()) {
    int started = 0;
    const char *peer_dir = std::getenv("KELBENCH_PEER_DIR");
    // The inherited directory wins over the argument, so that both ends build the same socket
    // paths. It is set before the threads start, since they read it.
    g_dir = peer_dir != nullptr ? peer_dir : dir;
#if KEL_BENCH_SDBUS
    for (int i = 0; i < kMaxThreads; ++i) {
        std::thread([i, ready] { serve_sdbus_daemon(i, ready); }).detach();
        std::thread([i, ready] { serve_sdbus_direct(g_dir, i, ready); }).detach();
        started += 2;
    }
#endif
#if KEL_BENCH_ZMQ
    for (int i = 0; i < kMaxThreads; ++i) {
        std::thread([i, ready] { serve_zmq(g_dir, i, ready); }).detach();
        ++started;
    }
#endif
    return started;
}

}  // namespace kel::bench
