// vintrel-toolreaper: runs one AI tool so that nothing it starts outlives the
// run. The app starts it as the leader of a process group of its own, with a
// death signal (SIGHUP) for when the app ends in any way:
//
//   vintrel-toolreaper STATUS-FD TOOL-PATH [TOOL-ARGUMENT...]
//
// The tool runs in that same group with the arguments, environment, working
// folder and streams given here, so that whatever it starts (MCP servers, a
// shell's background jobs) is in the group too. When the tool ends, the rest
// of the group is killed and the tool's exit status is passed on (128 + the
// signal when a signal ended it); when the app dies first, the whole group is
// killed at once. When the tool cannot be started, its errno goes to STATUS-FD
// (4 bytes) and the exit status is 127. Only Linux system calls, no library.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void writeAll(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        size -= size_t(n);
    }
}

[[noreturn]] void killGroupAndDie(pid_t group)
{
    ::kill(-group, SIGKILL); // this process too
    ::_exit(137);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    char *end = nullptr;
    const long statusFd = std::strtol(argv[1], &end, 10);
    if (!end || *end != '\0' || statusFd < 3)
        return 2;
    // Read before SIGHUP is blocked: had the app died already, its death
    // signal would have ended this process with nothing started.
    const pid_t app = ::getppid();
    const pid_t group = ::getpgrp();
    const pid_t appGroup = ::getpgid(app);
    if (group != ::getpid() || appGroup == group)
        return 2; // not started as the leader of a group of its own

    // Signals are taken one at a time below, never by a handler.
    sigset_t watched, original;
    sigemptyset(&watched);
    for (int s : {SIGCHLD, SIGHUP, SIGTERM, SIGINT, SIGQUIT})
        sigaddset(&watched, s);
    ::sigprocmask(SIG_BLOCK, &watched, &original);
    ::signal(SIGCHLD, SIG_DFL);
    // The app set this before starting us (it outlives exec); said again in
    // case another program started us.
    ::prctl(PR_SET_PDEATHSIG, SIGHUP);
    if (::getppid() != app)
        killGroupAndDie(group);

    int execFailed[2];
    if (::pipe2(execFailed, O_CLOEXEC) != 0)
        return 127;
    const pid_t tool = ::fork();
    if (tool < 0) {
        const int err = errno;
        writeAll(int(statusFd), &err, sizeof err);
        return 127;
    }
    if (tool == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(execFailed[0]);
        ::close(int(statusFd));
        ::sigprocmask(SIG_SETMASK, &original, nullptr);
        ::execv(argv[2], argv + 2);
        const int err = errno;
        writeAll(execFailed[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(execFailed[1]);
    // The tool's streams are its own: nothing here keeps its output open.
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    int err = 0;
    ssize_t got;
    do
        got = ::read(execFailed[0], &err, sizeof err);
    while (got < 0 && errno == EINTR);
    ::close(execFailed[0]);
    if (got == ssize_t(sizeof err)) {
        writeAll(int(statusFd), &err, sizeof err);
        ::waitpid(tool, nullptr, 0);
        return 127;
    }
    ::close(int(statusFd));

    for (;;) {
        siginfo_t info{};
        if (::sigwaitinfo(&watched, &info) < 0)
            continue;
        if (info.si_signo == SIGHUP) {
            if (::getppid() != app)
                killGroupAndDie(group); // the app is gone: so is everything of this run
            continue;
        }
        if (info.si_signo != SIGCHLD)
            continue; // stop requests reach the whole group; the tool decides
        int status = 0;
        const pid_t done = ::waitpid(tool, &status, WNOHANG);
        if (done != tool)
            continue;
        // Out of the group first, so that ending what the tool left behind
        // does not end this process before it has told the tool's status.
        if (::setpgid(0, appGroup) != 0)
            killGroupAndDie(group);
        ::kill(-group, SIGKILL);
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
}
