// kel-mock: a service on the host platform that answers from an answer file:
// fixed values and states, delays, replies in several parts with pauses, or
// no reply at all. SIGHUP reads the file again; a file that does not parse
// leaves the answers served so far in place.

#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "answers.h"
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

// Answers waiting for their delay or pause at a time, so that no client can
// make the service hold unbounded memory.
constexpr std::size_t kMaxPending = 4096;

constexpr int64_t kNsPerMs = 1000000;

constexpr char kUnknown[] = "unknown query";

// Nanoseconds of CLOCK_MONOTONIC, the timerfd's clock: pauses are kept to
// the nanosecond, so none is cut short by rounding.
int64_t now_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
constexpr char kBusy[] = "busy: too many answers pending";
constexpr char kTooLong[] = "the answer holds a value too long for one datagram";

// An answer with parts still to send. It holds the file it came from, so a
// reload meanwhile does not change what the client gets.
struct Job {
    std::shared_ptr<const AnswerFile> file;
    const Answer *answer;
    std::size_t next;  // the part to send when the job is due
    std::string sender;
    std::string trans_id;
};

class Mock final {
   public:
    Mock(const char *path, bool verbose) : path_(path), verbose_(verbose) {}
    Mock(const Mock &) = delete;
    Mock &operator=(const Mock &) = delete;
    ~Mock();

    // Reads the answer file; false with *error set when it cannot be used.
    bool load(std::string *error);
    // Reads the file again on SIGHUP; on failure the old answers stay.
    void reload();
    // Opens the service and the timer. 0 or -errno.
    int open(const char *name);
    std::size_t answer_count() const { return file_->answer_count(); }

   private:
    static void on_query(kel_service *service, const kel_query *query, void *context);
    static void on_timer(int fd, uint32_t events, void *context);

    void answer(const kel_query &query);
    void reply_one(const char *sender, const char *trans_id, int32_t state, const char *text);
    // Sends the parts of job that are due now; false when it is complete.
    bool run(Job *job);
    void schedule(int64_t due, Job job);
    void arm_timer();

    const char *path_;
    bool verbose_;
    std::shared_ptr<const AnswerFile> file_;
    std::vector<std::size_t> turns_;  // per entry of file_: the answer to serve next
    kel_service *service_ = nullptr;
    int timer_fd_ = -1;
    std::multimap<int64_t, Job> pending_;  // by the time each is due, in ns
};

Mock::~Mock() {
    if (timer_fd_ >= 0) {
        kel_loop_remove_fd(timer_fd_);
        ::close(timer_fd_);
    }
    kel_service_close(service_);  // removes the socket; pending clients time out
}

bool Mock::load(std::string *error) {
    auto file = std::make_shared<AnswerFile>();
    if (!read_answers(path_, file.get(), error)) return false;
    turns_.assign(file->entries.size(), 0);
    file_ = std::move(file);
    return true;
}

void Mock::reload() {
    std::string error;
    if (!load(&error)) {
        std::fprintf(stderr, "kel-mock: %s; the previous answers stay\n", error.c_str());
        return;
    }
    std::fprintf(stderr, "kel-mock: reloaded %s: %zu answers\n", printable(path_).c_str(),
                 answer_count());
}

int Mock::open(const char *name) {
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd_ < 0) return -errno;
    if (const int added = kel_loop_add_fd(timer_fd_, EPOLLIN, on_timer, this); added < 0) {
        ::close(timer_fd_);
        timer_fd_ = -1;
        return added;
    }
    return kel_service_open(name, on_query, this, &service_);
}

void Mock::on_query(kel_service * /*service*/, const kel_query *query, void *context) {
    static_cast<Mock *>(context)->answer(*query);
}

void Mock::reply_one(const char *sender, const char *trans_id, int32_t state, const char *text) {
    const kel_value value{state, text};
    const int sent = kel_service_reply(service_, sender, trans_id, &value, 1, 1);
    if (sent < 0 && verbose_)
        std::fprintf(stderr, "kel-mock: answer to %s failed: %s\n", printable(sender).c_str(),
                     std::strerror(-sent));
}

void Mock::answer(const kel_query &query) {
    const AnswerEntry *entry = file_->find(query.text);
    if (entry == nullptr) {
        if (verbose_)
            std::fprintf(stderr, "kel-mock: %s asks '%s': unknown\n",
                         printable(query.sender).c_str(), printable(query.text).c_str());
        reply_one(query.sender, query.trans_id, -1, kUnknown);
        return;
    }
    std::size_t &turn = turns_[static_cast<std::size_t>(entry - file_->entries.data())];
    const Answer &answer = entry->answers[turn];
    turn = (turn + 1) % entry->answers.size();
    if (verbose_)
        std::fprintf(stderr, "kel-mock: %s asks '%s': answer of line %d\n",
                     printable(query.sender).c_str(), printable(query.text).c_str(), answer.line);
    if (answer.parts.empty()) return;  // silent from the start
    bool waits = false;                // whether any part is held back for a while
    for (const AnswerPart &part : answer.parts) waits = waits || part.pause_ms > 0;
    if (waits && pending_.size() >= kMaxPending) {
        reply_one(query.sender, query.trans_id, -1, kBusy);
        return;
    }
    Job job{file_, &answer, 0, query.sender, query.trans_id};
    const int64_t delay = answer.parts[0].pause_ms;
    if (delay == 0) {
        if (!run(&job)) return;
        schedule(now_ns() + answer.parts[job.next].pause_ms * kNsPerMs, std::move(job));
        return;
    }
    schedule(now_ns() + delay * kNsPerMs, std::move(job));
}

bool Mock::run(Job *job) {
    const std::vector<AnswerPart> &parts = job->answer->parts;
    std::vector<kel_value> values;
    do {
        const AnswerPart &part = parts[job->next];
        values.clear();
        for (const AnswerValue &v : part.values)
            values.push_back(kel_value{v.state, v.text.c_str()});
        // A silent answer sends its parts as parts that more follow, and stops.
        const bool last = job->next + 1 == parts.size();
        const bool final_part = last && !job->answer->silent;
        const int sent =
            kel_service_reply(service_, job->sender.c_str(), job->trans_id.c_str(), values.data(),
                              static_cast<int>(values.size()), final_part ? 1 : 0);
        ++job->next;
        if (sent == -EMSGSIZE) {
            // A value of the file does not fit one datagram with these names: the
            // client gets the reason at once instead of meeting its timeout.
            std::fprintf(stderr, "kel-mock: answer of line %d: %s\n", job->answer->line, kTooLong);
            reply_one(job->sender.c_str(), job->trans_id.c_str(), -1, kTooLong);
            return false;
        }
        if (sent < 0) {
            // The client went away or cannot take more: the rest is dropped.
            if (verbose_)
                std::fprintf(stderr, "kel-mock: answer to %s dropped: %s\n",
                             printable(job->sender).c_str(), std::strerror(-sent));
            return false;
        }
        if (last) return false;
    } while (parts[job->next].pause_ms == 0);
    return true;
}

void Mock::schedule(int64_t due, Job job) {
    pending_.emplace(due, std::move(job));
    arm_timer();
}

void Mock::arm_timer() {
    itimerspec when{};
    if (!pending_.empty()) {
        const int64_t due = pending_.begin()->first;
        when.it_value.tv_sec = static_cast<time_t>(due / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(due % 1000000000);
        if (due <= 0) when.it_value.tv_nsec = 1;  // all zero would disarm it
    }
    if (timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &when, nullptr) != 0)
        std::fprintf(stderr, "kel-mock: timer: %s\n", std::strerror(errno));
}

void Mock::on_timer(int fd, uint32_t /*events*/, void *context) {
    auto *self = static_cast<Mock *>(context);
    uint64_t expirations;
    if (::read(fd, &expirations, sizeof expirations) < 0 && errno != EAGAIN) return;
    const int64_t now = now_ns();
    while (!self->pending_.empty() && self->pending_.begin()->first <= now) {
        Job job = std::move(self->pending_.begin()->second);
        self->pending_.erase(self->pending_.begin());
        if (self->run(&job)) {
            const int64_t pause = job.answer->parts[job.next].pause_ms;
            self->pending_.emplace(now_ns() + pause * kNsPerMs, std::move(job));
        }
    }
    self->arm_timer();
}

// SIGINT and SIGTERM end the service, SIGHUP reloads the file: all three read
// from a signalfd on the loop, so that they act between two queries.
class Signals final {
   public:
    explicit Signals(Mock *mock) : mock_(mock) {}
    Signals(const Signals &) = delete;
    Signals &operator=(const Signals &) = delete;
    ~Signals() {
        if (fd_ < 0) return;
        kel_loop_remove_fd(fd_);
        ::close(fd_);
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    }

    int open() {
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGINT);
        sigaddset(&mask, SIGTERM);
        sigaddset(&mask, SIGHUP);
        if (sigprocmask(SIG_BLOCK, &mask, &old_mask_) != 0) return -errno;
        fd_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
        const int opened = fd_ < 0 ? -errno : kel_loop_add_fd(fd_, EPOLLIN, on_readable, this);
        if (opened < 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
        }
        return opened;
    }
    bool stopped() const { return stopped_; }

   private:
    static void on_readable(int fd, uint32_t /*events*/, void *context) {
        auto *self = static_cast<Signals *>(context);
        signalfd_siginfo info;
        while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGHUP) {
                self->mock_->reload();
            } else {
                self->stopped_ = true;
                kel_loop_stop();
            }
        }
    }

    Mock *mock_;
    int fd_ = -1;
    bool stopped_ = false;
    sigset_t old_mask_{};
};

constexpr OptionSpec kOptions[] = {
    {"verbose", no_argument, 'v', nullptr, "log every query on stderr"},
    {"help", no_argument, 'h', nullptr, "show this help and exit"},
    {"version", no_argument, 'V', nullptr, "show the version and exit"},
};
constexpr std::size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

void print_help() {
    std::fputs(
        "Usage: kel-mock [--verbose] NAME FILE\n"
        "\n"
        "Serves the service NAME from the answer file FILE: for each query text\n"
        "(\"query TEXT\") or glob (\"match GLOB\"), values with their states\n"
        "(\"value STATE TEXT\"), a delay before the answer (\"delay 250ms\"), more\n"
        "parts after a pause (\"part 100ms\"), or no answer at all (\"silent\").\n"
        "A query given several times gets its answers in turn. Any other query\n"
        "gets one value with state -1: \"unknown query\". kelquery --record writes\n"
        "such files from a real service.\n"
        "\n"
        "Options:\n",
        stdout);
    std::fputs(format_option_help(kOptions, kOptionCount).c_str(), stdout);
    std::fputs(
        "\n"
        "SIGHUP reads FILE again; when it has an error, the error is reported with\n"
        "its line and the answers read before stay. SIGINT or SIGTERM stop the\n"
        "service and remove its socket from $KEL_RUNTIME_DIR.\n"
        "Exit status: 0 stopped by a signal, 1 cannot serve, 2 usage error or a\n"
        "bad FILE at start.\n",
        stdout);
}

int run(int argc, char **argv) {
    bool verbose = false;
    const GetoptTable table = make_getopt_table(kOptions, kOptionCount);
    opterr = 0;
    for (int c;
         (c = getopt_long(argc, argv, table.shorts.c_str(), table.longs.data(), nullptr)) != -1;) {
        switch (c) {
            case 'v':
                verbose = true;
                break;
            case 'h':
                print_help();
                return flush_stdout("kel-mock") ? kExitOk : kExitFailure;
            case 'V':
                std::printf("kel-mock %s\n", KEL_VERSION);
                return flush_stdout("kel-mock") ? kExitOk : kExitFailure;
            default:
                std::fprintf(stderr, "kel-mock: %s\n", option_error(c, argc, argv).c_str());
                return kExitUsage;
        }
    }
    if (argc - optind != 2) {
        std::fprintf(stderr, "kel-mock: want a service NAME and an answer FILE (see --help)\n");
        return kExitUsage;
    }
    const char *name = argv[optind];
    const char *path = argv[optind + 1];
    if (const std::string problem = tick_setting_problem(); !problem.empty()) {
        std::fprintf(stderr, "kel-mock: %s\n", problem.c_str());
        return kExitUsage;
    }
    const char *dir = kel_runtime_dir();
    if (dir == nullptr) {
        std::fprintf(stderr, "kel-mock: %s\n", kel_runtime_dir_error());
        return kExitFailure;
    }
    if (const std::string problem = name_problem(name); !problem.empty()) {
        std::fprintf(stderr, "kel-mock: %s\n", problem.c_str());
        return kExitUsage;
    }
    Mock mock(path, verbose);
    if (std::string error; !mock.load(&error)) {
        std::fprintf(stderr, "kel-mock: %s\n", error.c_str());
        return kExitUsage;
    }
    Signals signals(&mock);
    if (const int opened = signals.open(); opened < 0) {
        std::fprintf(stderr, "kel-mock: signals: %s\n", std::strerror(-opened));
        return kExitFailure;
    }
    if (const int opened = mock.open(name); opened < 0) {
        if (opened == -EADDRINUSE) {
            std::fprintf(stderr, "kel-mock: the name '%s' is taken by a running service in %s\n",
                         name, printable(dir).c_str());
        } else {
            std::fprintf(stderr, "kel-mock: cannot open '%s' in %s: %s\n", name,
                         printable(dir).c_str(), std::strerror(-opened));
        }
        return kExitFailure;
    }
    std::printf("kel-mock: serving '%s' in %s: %zu answers from %s\n", name, printable(dir).c_str(),
                mock.answer_count(), printable(path).c_str());
    std::fflush(stdout);

    while (!signals.stopped()) {
        const int ran = kel_loop_run();
        if (ran < 0) {
            std::fprintf(stderr, "kel-mock: event loop: %s\n", std::strerror(-ran));
            return kExitFailure;
        }
    }
    return kExitOk;
}

}  // namespace
}  // namespace kel::tools

int main(int argc, char **argv) {
    // A reader of the log that goes away must not end the service through
    // SIGPIPE, which would leave its socket behind.
    std::signal(SIGPIPE, SIG_IGN);
    return kel::tools::run(argc, argv);
}
