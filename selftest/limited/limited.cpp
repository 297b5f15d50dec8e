// Runs a program under the limits a CI job may set, as a shell's ulimit or a container would:
//   limited [--file-size BYTES] [--processes N] [--as-nobody] [--stdout FILE | --stdout-unread]
//           [--stderr-full] [--close FD]... -- PROGRAM ARGS...
// --stdout-unread makes standard output a pipe whose reading end the program holds and no one
// reads, as a report reader that went quiet; --stderr-full makes standard error such a pipe,
// already full; --close starts the program with that descriptor closed.
// Core dumps are always off, so a program ended by a signal that dumps core leaves none.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void refuse(const char* what) {
    std::fprintf(stderr, "limited: %s: %s\n", what, std::strerror(errno));
    std::exit(127);
}

void set_limit(int resource, rlim_t value, const char* what) {
    const rlimit limit{value, value};
    if (::setrlimit(resource, &limit) != 0) refuse(what);
}

}  // namespace

int main(int argc, char** argv) {
    set_limit(RLIMIT_CORE, 0, "core size");
    int next = 1;
    bool as_nobody = false;
    long processes = -1;
    std::vector<int> closed;
    for (; next < argc; ++next) {
        const std::string_view arg = argv[next];
        if (arg == "--") {
            ++next;
            break;
        }
        if (arg == "--as-nobody") {
            as_nobody = true;
        } else if (arg == "--file-size" && next + 1 < argc) {
            set_limit(RLIMIT_FSIZE, std::strtoull(argv[++next], nullptr, 10), "file size");
        } else if (arg == "--processes" && next + 1 < argc) {
            processes = std::strtol(argv[++next], nullptr, 10);
        } else if (arg == "--stdout" && next + 1 < argc) {
            const int fd = ::open(argv[++next], O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) refuse("stdout");
            ::close(fd);
        } else if (arg == "--close" && next + 1 < argc) {
            closed.push_back(std::atoi(argv[++next]));
        } else if (arg == "--stdout-unread") {
            int ends[2];
            if (::pipe(ends) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0) refuse("pipe");
            ::close(ends[1]);
        } else if (arg == "--stderr-full") {
            int ends[2];
            if (::pipe(ends) != 0 || ::fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) refuse("pipe");
            const char fill[4096] = {};
            while (::write(ends[1], fill, sizeof fill) > 0 || errno == EINTR) {
            }
            if (errno != EAGAIN) refuse("filling the pipe");
            // Full, and waiting again, as a pipe the program was handed would.
            if (::fcntl(ends[1], F_SETFL, 0) != 0 || ::dup2(ends[1], STDERR_FILENO) < 0) refuse("pipe");
            ::close(ends[1]);
        } else {
            std::fprintf(stderr, "limited: unknown argument %s\n", argv[next]);
            return 127;
        }
    }
    if (next >= argc) {
        std::fprintf(stderr, "limited: no program\n");
        return 127;
    }
    if (as_nobody) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) refuse("no user nobody");
        // The program's temporary directory is the caller's, made for it: it must be nobody's.
        if (const char* tmp = std::getenv("TMPDIR");
            tmp != nullptr && ::chown(tmp, nobody->pw_uid, nobody->pw_gid) != 0)
            refuse("TMPDIR");
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            refuse("becoming nobody");
    }
    // Set once unprivileged: a process limit binds no one with root's powers.
    if (processes >= 0) set_limit(RLIMIT_NPROC, static_cast<rlim_t>(processes), "processes");
    for (const int fd : closed) ::close(fd);
    ::execv(argv[next], argv + next);
    refuse(argv[next]);
}
