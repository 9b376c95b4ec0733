// kel-sysinfo: a sample service on the host platform that answers queries
// about this machine, some of them in several parts or after a delay.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sysinfo.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kelhost.h"
#include "toolkit.h"

#ifndef KEL_VERSION
#define KEL_VERSION "unknown"
#endif

namespace kel::tools {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr uint64_t kMaxCount = 10'000'000;
constexpr uint64_t kMaxSleepMs = 3'600'000;
// Bounds on the answers held back at a time, so that no client can make the
// service hold unbounded memory or descriptors.
constexpr std::size_t kMaxCountJobs = 64;
constexpr std::size_t kMaxSleepJobs = 256;
// Each held answer keeps its client's name and transaction id, texts of the
// client's choosing: their bytes are bounded too, not only their number.
constexpr std::size_t kMaxHeldBytes = 1 << 20;
// Values of a count answer handed to kel_service_reply per loop turn: other
// queries are answered between two such chunks.
constexpr uint64_t kCountChunk = 4096;

constexpr char kUnknown[] = "unknown query";
constexpr char kBusy[] = "busy: too many answers pending";
constexpr char kOutOfMemory[] = "out of memory";
constexpr char kBadCount[] = "count must be 1 to 10000000";
constexpr char kBadSleep[] = "sleep must be 0 to 3600000 (milliseconds)";
static_assert(kMaxCount == 10'000'000 && kMaxSleepMs == 3'600'000, "the messages name the limits");

// ---- The keys ----

bool read_uptime(std::string *out) {
    timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return false;
    *out = std::to_string(ts.tv_sec);
    return true;
}

bool read_load(std::string *out) {
    double load[1];
    if (getloadavg(load, 1) != 1) return false;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", load[0]);
    *out = buf;
    return true;
}

// /proc/meminfo gives the figures in kB as the kernel keeps them; sysinfo(2) is
// the fallback (under 32-bit emulation of a large machine its counts are cut).
bool read_memory(std::string *out, bool total) {
    const char *key = total ? "MemTotal:" : "MemFree:";
    if (std::FILE *f = std::fopen("/proc/meminfo", "re")) {
        char line[128];
        const std::size_t key_len = std::strlen(key);
        unsigned long long kb = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f) != nullptr)
            found = std::strncmp(line, key, key_len) == 0 &&
                    std::sscanf(line + key_len, "%llu", &kb) == 1;
        std::fclose(f);
        if (found) {
            *out = std::to_string(kb);
            return true;
        }
    }
    struct sysinfo info;
    if (sysinfo(&info) != 0) return false;
    const unsigned long long units = total ? info.totalram : info.freeram;
    *out = std::to_string(units * info.mem_unit / 1024);
    return true;
}

bool read_mem_total(std::string *out) { return read_memory(out, true); }
bool read_mem_free(std::string *out) { return read_memory(out, false); }

bool read_time(std::string *out) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    char buf[32];
    if (gmtime_r(&now, &tm) == nullptr) return false;
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    *out = buf;
    return true;
}

bool read_hostname(std::string *out) {
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return false;
    buf[sizeof buf - 1] = '\0';
    *out = buf;
    return true;
}

struct Key {
    const char *name;
    bool (*read)(std::string *out);
};

constexpr Key kKeys[] = {
    {"uptime", read_uptime},     {"load", read_load}, {"mem.total", read_mem_total},
    {"mem.free", read_mem_free}, {"time", read_time}, {"hostname", read_hostname},
};
constexpr std::size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

const Key *find_key(std::string_view name) {
    for (const Key &key : kKeys)
        if (name == key.name) return &key;
    return nullptr;
}

// ---- The service ----

// An answer to "count N" still being sent.
struct CountJob {
    std::string sender;
    std::string trans_id;
    uint64_t next;
    uint64_t last;
};

class Service;

// An answer to "sleep MS" waiting for its timerfd.
struct SleepJob {
    Service *owner;
    int fd;
    std::string sender;
    std::string trans_id;
};

class Service final {
   public:
    explicit Service(bool verbose) : verbose_(verbose) {}
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;
    ~Service();

    // 0 or -errno, as kel_service_open.
    int open(const char *name);

   private:
    static void on_query(kel_service *service, const kel_query *query, void *context);
    static void on_pump(int fd, uint32_t events, void *context);
    static void on_sleep(int fd, uint32_t events, void *context);

    void answer(const kel_query &query);
    void reply(const char *sender, const char *trans_id, const kel_value *values, int count,
               bool last);
    void reply_one(const kel_query &query, int32_t state, const char *text);
    void answer_all(const kel_query &query);
    void answer_keys(const kel_query &query);
    void start_count(const kel_query &query, uint64_t n);
    void start_sleep(const kel_query &query, uint64_t ms);
    void pump();
    bool pump_one(CountJob *job);
    void kick_pump();
    // Bytes an answer held back keeps, and whether they still fit.
    static std::size_t held(const std::string &sender, const std::string &trans_id) {
        return sender.size() + trans_id.size() + sizeof(SleepJob);
    }
    bool may_hold(const kel_query &query) const {
        return held_bytes_ + held(query.sender, query.trans_id) <= kMaxHeldBytes;
    }

    bool verbose_;
    kel_service *service_ = nullptr;
    int pump_fd_ = -1;
    std::deque<CountJob> counts_;
    std::list<SleepJob> sleeps_;
    std::size_t held_bytes_ = 0;
};

Service::~Service() {
    // Answers still held back are dropped: their clients time out.
    for (SleepJob &job : sleeps_) {
        kel_loop_remove_fd(job.fd);
        ::close(job.fd);
    }
    if (pump_fd_ >= 0) {
        kel_loop_remove_fd(pump_fd_);
        ::close(pump_fd_);
    }
    kel_service_close(service_);  // removes the socket
}

int Service::open(const char *name) {
    pump_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (pump_fd_ < 0) return -errno;
    if (const int added = kel_loop_add_fd(pump_fd_, EPOLLIN, on_pump, this); added < 0) {
        ::close(pump_fd_);
        pump_fd_ = -1;
        return added;
    }
    const int opened = kel_service_open(name, on_query, this, &service_);
    // A count answer's next chunk waits until its client has taken the last one.
    if (opened == 0)
        kel_service_set_drain_handler(service_, [](kel_service *, const char *, void *context) {
            static_cast<Service *>(context)->kick_pump();
        });
    return opened;
}

// The handlers below are called from the host loop's C frames: no exception
// may leave them. A query that finds no memory is answered "out of memory".
void Service::on_query(kel_service * /*service*/, const kel_query *query, void *context) {
    auto *self = static_cast<Service *>(context);
    try {
        self->answer(*query);
    } catch (const std::bad_alloc &) {
        self->reply_one(*query, -1, kOutOfMemory);
    }
}

void Service::reply(const char *sender, const char *trans_id, const kel_value *values, int count,
                    bool last) {
    const int sent = kel_service_reply(service_, sender, trans_id, values, count, last ? 1 : 0);
    if (sent < 0 && verbose_)
        std::fprintf(stderr, "kel-sysinfo: answer to %s failed: %s\n", printable(sender).c_str(),
                     std::strerror(-sent));
}

void Service::reply_one(const kel_query &query, int32_t state, const char *text) {
    const kel_value value{state, text};
    reply(query.sender, query.trans_id, &value, 1, true);
}

void Service::answer(const kel_query &query) {
    const std::string_view text = query.text;
    if (verbose_)
        std::fprintf(stderr, "kel-sysinfo: %s asks '%s'\n", printable(query.sender).c_str(),
                     printable(text).c_str());
    // A command word, and after the first blank its argument, taken as it is.
    const std::size_t blank = text.find(' ');
    const std::string_view word = text.substr(0, blank);
    const bool has_arg = blank != std::string_view::npos;
    const std::string_view arg = has_arg ? text.substr(blank + 1) : std::string_view{};

    if (const Key *key = find_key(text)) {
        std::string value;
        if (key->read(&value)) {
            reply_one(query, 1, value.c_str());
        } else {
            reply_one(query, -1, std::strerror(errno));
        }
        return;
    }
    uint64_t n = 0;
    if (text == "keys") {
        answer_keys(query);
    } else if (text == "all") {
        answer_all(query);
    } else if (word == "echo") {
        const std::string copy(arg);  // the text after "echo ", blanks and all
        reply_one(query, 1, copy.c_str());
    } else if (word == "count") {
        if (has_arg && parse_uint(arg, kMaxCount, &n)) {
            start_count(query, n);
        } else {
            reply_one(query, -1, kBadCount);
        }
    } else if (word == "sleep") {
        if (has_arg && parse_uint(arg, kMaxSleepMs, &n)) {
            start_sleep(query, n);
        } else {
            reply_one(query, -1, kBadSleep);
        }
    } else {
        reply_one(query, -1, kUnknown);
    }
}

void Service::answer_keys(const kel_query &query) {
    kel_value values[kKeyCount];
    for (std::size_t i = 0; i < kKeyCount; ++i) values[i] = kel_value{1, kKeys[i].name};
    reply(query.sender, query.trans_id, values, static_cast<int>(kKeyCount), true);
}

// Every key as "key=value", each in a part of its own.
void Service::answer_all(const kel_query &query) {
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        std::string value;
        const bool read = kKeys[i].read(&value);
        const std::string text =
            std::string(kKeys[i].name) + "=" + (read ? value : std::strerror(errno));
        const kel_value part{read ? 1 : -1, text.c_str()};
        reply(query.sender, query.trans_id, &part, 1, i + 1 == kKeyCount);
    }
}

void Service::start_count(const kel_query &query, uint64_t n) {
    if (n == 0) {
        reply(query.sender, query.trans_id, nullptr, 0, true);  // a reply without values
        return;
    }
    if (counts_.size() >= kMaxCountJobs || !may_hold(query)) {
        reply_one(query, -1, kBusy);
        return;
    }
    counts_.push_back(CountJob{query.sender, query.trans_id, 1, n});
    held_bytes_ += held(query.sender, query.trans_id);
    kick_pump();
}

// Makes the pump's eventfd readable. Written anew for every round, so that the
// loop sees it again whether it waits edge- or level-triggered.
void Service::kick_pump() {
    const uint64_t one = 1;
    if (::write(pump_fd_, &one, sizeof one) < 0 && errno != EAGAIN)
        std::fprintf(stderr, "kel-sysinfo: eventfd: %s\n", std::strerror(errno));
}

void Service::on_pump(int fd, uint32_t /*events*/, void *context) {
    uint64_t count;
    if (::read(fd, &count, sizeof count) < 0 && errno != EAGAIN) return;
    static_cast<Service *>(context)->pump();
}

// Sends the next chunk of every count answer, in turn.
void Service::pump() {
    bool again = false;
    for (std::size_t pending = counts_.size(); pending > 0; --pending) {
        CountJob job = std::move(counts_.front());
        counts_.pop_front();
        if (kel_service_backlog(service_, job.sender.c_str()) > 0) {
            counts_.push_back(std::move(job));  // the drain handler kicks the pump
            continue;
        }
        bool more = false;
        try {
            more = pump_one(&job);
            if (more) counts_.push_back(std::move(job));
        } catch (const std::bad_alloc &) {
            // The answer in hand ends with a refusal; the others go on.
            const kel_value refusal{-1, kOutOfMemory};
            kel_service_reply(service_, job.sender.c_str(), job.trans_id.c_str(), &refusal, 1, 1);
            more = false;
        }
        if (more) {
            again = true;
        } else {
            held_bytes_ -= held(job.sender, job.trans_id);
        }
    }
    if (again) kick_pump();
}

// Sends the next chunk of job; true when more chunks follow.
bool Service::pump_one(CountJob *job) {
    const uint64_t end = std::min(job->last, job->next + kCountChunk - 1);
    std::string digits;
    std::vector<std::size_t> offsets;
    for (uint64_t i = job->next; i <= end; ++i) {
        char buf[24];
        const auto done = std::to_chars(buf, buf + sizeof buf, i);
        offsets.push_back(digits.size());
        digits.append(buf, done.ptr);
        digits.push_back('\0');
    }
    std::vector<kel_value> values;
    values.reserve(offsets.size());
    for (const std::size_t offset : offsets) values.push_back(kel_value{1, &digits[offset]});
    const bool last = end == job->last;
    const int sent =
        kel_service_reply(service_, job->sender.c_str(), job->trans_id.c_str(), values.data(),
                          static_cast<int>(values.size()), last ? 1 : 0);
    if (sent < 0) {
        // The client went away or cannot take more: the rest is dropped.
        if (verbose_)
            std::fprintf(stderr, "kel-sysinfo: count answer to %s dropped: %s\n",
                         printable(job->sender).c_str(), std::strerror(-sent));
        return false;
    }
    job->next = end + 1;
    return !last;
}

void Service::start_sleep(const kel_query &query, uint64_t ms) {
    if (sleeps_.size() >= kMaxSleepJobs || !may_hold(query)) {
        reply_one(query, -1, kBusy);
        return;
    }
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
        reply_one(query, -1, std::strerror(errno));
        return;
    }
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    if (ms == 0) when.it_value.tv_nsec = 1;  // an all-zero value would disarm the timer
    if (timerfd_settime(fd, 0, &when, nullptr) != 0) {
        const int err = errno;
        ::close(fd);
        reply_one(query, -1, std::strerror(err));
        return;
    }
    try {
        sleeps_.push_back(SleepJob{this, fd, query.sender, query.trans_id});
    } catch (const std::bad_alloc &) {
        ::close(fd);
        throw;  // answered "out of memory" by on_query
    }
    if (const int added = kel_loop_add_fd(fd, EPOLLIN, on_sleep, &sleeps_.back()); added < 0) {
        sleeps_.pop_back();
        ::close(fd);
        reply_one(query, -1, std::strerror(-added));
        return;
    }
    held_bytes_ += held(query.sender, query.trans_id);
}

void Service::on_sleep(int fd, uint32_t /*events*/, void *context) {
    auto *job = static_cast<SleepJob *>(context);
    Service *self = job->owner;
    uint64_t expirations;
    if (::read(fd, &expirations, sizeof expirations) < 0 && errno == EAGAIN) return;
    const kel_value done{1, "done"};
    try {
        self->reply(job->sender.c_str(), job->trans_id.c_str(), &done, 1, true);
    } catch (const std::bad_alloc &) {
        // Only the log line of a failed answer allocates; the answer went out or failed.
    }
    kel_loop_remove_fd(fd);
    ::close(fd);
    self->held_bytes_ -= held(job->sender, job->trans_id);
    for (auto it = self->sleeps_.begin(); it != self->sleeps_.end(); ++it) {
        if (&*it == job) {
            self->sleeps_.erase(it);
            break;
        }
    }
}

// ---- Command line ----

constexpr OptionSpec kOptions[] = {
    {"name", required_argument, 'n', "NAME", "serve under NAME (default sysinfo)"},
    {"verbose", no_argument, 'v', nullptr, "log every query on stderr"},
    {"help", no_argument, 'h', nullptr, "show this help and exit"},
    {"version", no_argument, 'V', nullptr, "show the version and exit"},
};
constexpr std::size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

void print_help() {
    std::fputs(
        "Usage: kel-sysinfo [--name NAME] [--verbose]\n"
        "\n"
        "A sample service answering queries about this machine:\n"
        "  uptime, load, mem.total, mem.free (kB), time (UTC), hostname\n"
        "  keys         the keys above, one value each\n"
        "  all          key=value for every key, in several parts\n"
        "  echo TEXT    TEXT back, unchanged\n"
        "  count N      the values 1 to N (N up to 10000000; 0: no values)\n"
        "  sleep MS     \"done\" after MS milliseconds (up to 3600000), others\n"
        "               answered meanwhile\n"
        "Anything else gets one value with state -1 saying why (\"unknown query\",\n"
        "\"count must be 1 to 10000000\", ...). Answers held back (count, sleep)\n"
        "are bounded in number and bytes; past that a query gets \"busy\".\n"
        "\n"
        "Options:\n",
        stdout);
    std::fputs(format_option_help(kOptions, kOptionCount).c_str(), stdout);
    std::fputs(
        "\n"
        "The socket lives in $KEL_RUNTIME_DIR; SIGINT, SIGTERM or SIGHUP stop the\n"
        "service and remove it.\n",
        stdout);
}

int run(int argc, char **argv) {
    const char *name = "sysinfo";
    bool verbose = false;
    const GetoptTable table = make_getopt_table(kOptions, kOptionCount);
    opterr = 0;
    for (int c;
         (c = getopt_long(argc, argv, table.shorts.c_str(), table.longs.data(), nullptr)) != -1;) {
        switch (c) {
            case 'n':
                name = optarg;
                break;
            case 'v':
                verbose = true;
                break;
            case 'h':
                print_help();
                return flush_stdout("kel-sysinfo") ? kExitOk : kExitFailure;
            case 'V':
                std::printf("kel-sysinfo %s\n", KEL_VERSION);
                return flush_stdout("kel-sysinfo") ? kExitOk : kExitFailure;
            default:
                std::fprintf(stderr, "kel-sysinfo: %s\n", option_error(c, argc, argv).c_str());
                return kExitUsage;
        }
    }
    if (optind != argc) {
        std::fprintf(stderr, "kel-sysinfo: unexpected argument '%s' (see --help)\n",
                     printable(argv[optind]).c_str());
        return kExitUsage;
    }
    if (const std::string problem = tick_setting_problem(); !problem.empty()) {
        std::fprintf(stderr, "kel-sysinfo: %s\n", problem.c_str());
        return kExitUsage;
    }
    const char *dir = kel_runtime_dir();
    if (dir == nullptr) {
        std::fprintf(stderr, "kel-sysinfo: %s\n", kel_runtime_dir_error());
        return kExitFailure;
    }
    // Whether a name fits depends on the length of the directory's path.
    if (const std::string problem = name_problem(name); !problem.empty()) {
        std::fprintf(stderr, "kel-sysinfo: %s\n", problem.c_str());
        return kExitUsage;
    }

    SignalWatch signals;
    if (const int opened = signals.open(); opened < 0) {
        std::fprintf(stderr, "kel-sysinfo: signals: %s\n", std::strerror(-opened));
        return kExitFailure;
    }
    Service service(verbose);
    if (const int opened = service.open(name); opened < 0) {
        if (opened == -EADDRINUSE) {
            std::fprintf(stderr, "kel-sysinfo: the name '%s' is taken by a running service in %s\n",
                         name, printable(dir).c_str());
        } else {
            std::fprintf(stderr, "kel-sysinfo: cannot open '%s' in %s: %s\n", name,
                         printable(dir).c_str(), std::strerror(-opened));
        }
        return kExitFailure;
    }
    std::printf("kel-sysinfo: serving '%s' in %s\n", name, printable(dir).c_str());
    std::fflush(stdout);

    while (!signals.interrupted()) {
        const int ran = kel_loop_run();
        if (ran < 0) {
            std::fprintf(stderr, "kel-sysinfo: event loop: %s\n", std::strerror(-ran));
            return kExitFailure;
        }
    }
    return kExitOk;
}

}  // namespace
}  // namespace kel::tools

int main(int argc, char **argv) {
    // A reader of the log that goes away (kel-sysinfo --verbose 2>&1 | head) must
    // not end the service through SIGPIPE, which would leave its socket behind.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return kel::tools::run(argc, argv);
    } catch (const std::bad_alloc &) {
        // The service and its socket were closed on the way out.
        std::fputs("kel-sysinfo: out of memory\n", stderr);
        return kel::tools::kExitFailure;
    }
}
