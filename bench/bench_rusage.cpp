// Runs a program and reports what it cost: wall time, CPU time and peak resident memory (from wait4), for
// benchmarks of whole programs such as bench_console.sh.
//
// Usage: build/bench_rusage REPORT PROGRAM [ARGS...]
// Writes one line to the file REPORT: "wall_s X user_s X sys_s X max_rss_kib N status N" and exits with
// PROGRAM's status (128 + the signal that ended it). SIGINT and SIGTERM are passed on to PROGRAM.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

volatile sig_atomic_t child_pid = 0;

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

void pass_on(int signal) {
    if (child_pid > 0) {
        ::kill(child_pid, signal);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_rusage REPORT PROGRAM [ARGS...]\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = pass_on;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    const auto started = std::chrono::steady_clock::now();
    pid_t child = 0;
    if (const int error = ::posix_spawnp(&child, argv[2], nullptr, nullptr, argv + 2, environ); error != 0) {
        std::fprintf(stderr, "bench_rusage: cannot start %s: %s\n", argv[2], std::strerror(error));
        return 127;
    }
    child_pid = child;
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("bench_rusage: wait4");
            return 1;
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    std::FILE* report = std::fopen(argv[1], "w");
    if (report == nullptr) {
        std::fprintf(stderr, "bench_rusage: cannot write %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::fprintf(report, "wall_s %.6f user_s %.6f sys_s %.6f max_rss_kib %ld status %d\n", wall,
                 seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss, exit_status);
    std::fclose(report);
    return exit_status;
}
