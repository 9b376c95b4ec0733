// Runtime directory: where every endpoint's socket lives. It must be a real
// directory of this user that nobody else can write to, since whoever can put a
// file there can impersonate any endpoint.

#include "rundir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>

#include "context.h"
#include "kelhost.h"
#include "socket.h"

namespace kel::host {
namespace {

// Directories already checked, by the environment that named them. Entries are
// never dropped, so a returned text stays valid for the life of the process.
struct Checked {
    std::string key;  // which variable and its value
    std::string dir;
};
std::mutex g_mutex;
std::list<Checked> g_checked;

// Records why dir is refused on this thread and returns error.
__attribute__((format(printf, 3, 4))) int refuse(int error, const std::string &dir,
                                                 const char *format, ...) {
    char reason[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    char *error_text = thread_context().error;
    std::snprintf(error_text, sizeof thread_context().error, "runtime directory %s %s", dir.c_str(),
                  reason);
    return error;
}

// Picks the directory the environment names; key records which one it was.
int choose(std::string *dir, std::string *key) {
    const char *kel = std::getenv("KEL_RUNTIME_DIR");
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    if (kel != nullptr && *kel != '\0') {
        *dir = kel;
        *key = std::string("K") + kel;
    } else if (xdg != nullptr && *xdg != '\0') {
        *dir = std::string(xdg) + "/kel";
        *key = std::string("X") + xdg;
    } else {
        *dir = "/tmp/kel-" + std::to_string(::geteuid());
        *key = "T";
    }
    // Socket paths relative to the working directory would change with it.
    if ((*dir)[0] != '/') return refuse(-EINVAL, *dir, "is not an absolute path");
    // "dir/" would make lstat follow a symbolic link.
    while (dir->size() > 1 && dir->back() == '/') dir->pop_back();
    return 0;
}

// Makes dir when it is missing, then checks that it is safe to use.
int check(const std::string &dir) {
    bool made = false;
    if (::mkdir(dir.c_str(), 0700) == 0) {
        made = true;
    } else if (errno != EEXIST) {
        const int error = errno;
        return refuse(-error, dir, "cannot be created: %s", std::strerror(error));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        const int error = errno;
        return refuse(-error, dir, "cannot be examined: %s", std::strerror(error));
    }
    if (S_ISLNK(st.st_mode)) return refuse(-ELOOP, dir, "is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return refuse(-ENOTDIR, dir, "is not a directory");
    if (st.st_uid != ::geteuid()) {
        return refuse(-EPERM, dir, "is owned by uid %ld, not by this user (uid %ld)",
                      static_cast<long>(st.st_uid), static_cast<long>(::geteuid()));
    }
    // The umask may have taken bits off a directory we made.
    if (made && (st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) == 0) {
        st.st_mode = (st.st_mode & ~07777) | 0700;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return refuse(-EPERM, dir, "is writable by group or others (mode %03lo)",
                      static_cast<unsigned long>(st.st_mode & 0777));
    }
    if (dir.size() + 3 > kPathMax)
        return refuse(-ENAMETOOLONG, dir, "is too long for socket paths");
    return 0;
}

// Digits of the largest process or thread id this system hands out.
std::size_t id_digits() noexcept {
    static const std::size_t digits = [] {
        long max = 4194304;  // the kernel's limit, when the setting cannot be read
        if (std::FILE *f = std::fopen("/proc/sys/kernel/pid_max", "re"); f != nullptr) {
            long value = 0;
            if (std::fscanf(f, "%ld", &value) == 1 && value > 1) max = value;
            std::fclose(f);
        }
        std::size_t n = 1;
        for (long largest = max - 1; largest >= 10; largest /= 10) ++n;
        return n;
    }();
    return digits;
}

}  // namespace

int check_client_room(const char *dir, const char *client) noexcept {
    const std::size_t dir_length = std::strlen(dir);
    const std::size_t digits = id_digits();
    // "<dir>/<client>.<pid>.<tid>" and the NUL.
    const std::size_t needed = dir_length + 1 + std::strlen(client) + 2 + 2 * digits + 1;
    if (needed <= kPathMax) return 0;
    char *text = thread_context().error;
    std::snprintf(text, sizeof thread_context().error,
                  "runtime directory %s is %zu byte%s too long for the sockets of client %s: "
                  "a socket path holds at most %zu bytes, and the directory (%zu), '/' and "
                  "%s.<pid>.<tid> with ids of up to %zu digits take %zu",
                  dir, needed - kPathMax, needed - kPathMax == 1 ? "" : "s", client, kPathMax - 1,
                  dir_length, client, digits, needed - 1);
    return -ENAMETOOLONG;
}

const char *runtime_dir(int *error) noexcept {
    int dummy = 0;
    if (error == nullptr) error = &dummy;
    try {
        std::string dir, key;
        *error = choose(&dir, &key);
        if (*error != 0) return nullptr;
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const Checked &c : g_checked) {
            if (c.key == key) return c.dir.c_str();
        }
        // A refusal is not cached: the user may repair the directory and retry.
        *error = check(dir);
        if (*error != 0) return nullptr;
        g_checked.push_back(Checked{std::move(key), std::move(dir)});
        return g_checked.back().dir.c_str();
    } catch (...) {
        std::snprintf(thread_context().error, sizeof thread_context().error,
                      "runtime directory: out of memory");
        *error = -ENOMEM;
        return nullptr;
    }
}

std::size_t name_length(const char *name, std::size_t dir_length) noexcept {
    if (name == nullptr || name[0] == '\0') return 0;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return 0;
    std::size_t n = 0;
    for (; name[n] != '\0'; ++n) {
        const auto c = static_cast<unsigned char>(name[n]);
        // Printable ASCII without blanks; a '/' would leave the directory.
        if (c <= 0x20 || c >= 0x7f || c == '/') return 0;
        // dir, '/', the name so far and the NUL must fit.
        if (dir_length + 1 + (n + 1) + 1 > kPathMax) return 0;
    }
    return n;
}

}  // namespace kel::host

const char *kel_runtime_dir(void) { return kel::host::runtime_dir(nullptr); }

const char *kel_runtime_dir_error(void) { return kel::host::thread_context().error; }

int kel_name_valid(const char *name) {
    const char *dir = kel::host::runtime_dir(nullptr);
    if (dir == nullptr) return 0;
    return kel::host::name_length(name, std::strlen(dir)) != 0 ? 1 : 0;
}
