// A program that changes its own file's status as its very first act, then stops itself (SIGSTOP)
// and runs on once continued, so that whoever started it knows the act is done and decides how long
// it stays a running program: `self_status ACT ID [TO]`, where ACT is one of
//   chmod-same  its mode set to what it is (0755)
//   chmod-0700  its mode set to 0700
//   link        a new hard link to it at TO
//   touch       its times set to now
//   rename      itself renamed to TO
//   none        nothing
// ID only tells the runs apart. Exits 0 when the act succeeded. Seven more acts leave or end the
// program instead of stopping:
//   exec ID PROGRAM ARGS...           PROGRAM executed in this process, with ARGS (argv[0] first)
//   rewrite-exec ID FILE ARGS...      FILE's last byte set to 'Z' in place, then FILE executed
//   truncate-exec ID FILE ARGS...     the same by cutting FILE to nothing and writing it whole
//   sleep ID MS                       MS milliseconds of sleep, then the end (exit 0)
//   overwrite ID FILE DELAY MS        after DELAY microseconds FILE's last byte set to 'W' in
//                                     place, then MS milliseconds of sleep and the end (exit 0)
//   fd-write ID FD OFFSET TEXT MS     TEXT written at OFFSET through the inherited descriptor FD,
//                                     then MS milliseconds of sleep and the end (exit 0)
//   fd-write-exec ID FD OFFSET TEXT PROGRAM ARGS...  the same write, then PROGRAM executed

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return 3;
    }
    self[length] = '\0';
    const char* act = argv[1];
    if (std::strcmp(act, "exec") == 0 && argc > 4) {
        ::execv(argv[3], argv + 4);
        return 4;
    }
    if (std::strcmp(act, "rewrite-exec") == 0 && argc > 4) {
        const int fd = ::open(argv[3], O_WRONLY | O_CLOEXEC);
        struct stat st {};
        const char last = 'Z';
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 1 ||
            ::pwrite(fd, &last, 1, st.st_size - 1) != 1 || ::close(fd) != 0) {
            return 5;
        }
        ::execv(argv[3], argv + 4);
        return 4;
    }
    if (std::strcmp(act, "truncate-exec") == 0 && argc > 4) {
        // The whole file read, cut to nothing and written anew with 'Z' as its last byte.
        std::string bytes;
        const int in = ::open(argv[3], O_RDONLY | O_CLOEXEC);
        char chunk[65536];
        for (ssize_t n; in >= 0 && (n = ::read(in, chunk, sizeof chunk)) > 0;) {
            bytes.append(chunk, static_cast<size_t>(n));
        }
        if (in < 0 || ::close(in) != 0 || bytes.empty()) {
            return 5;
        }
        bytes.back() = 'Z';
        const int out = ::open(argv[3], O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (out < 0 || ::write(out, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            ::close(out) != 0) {
            return 5;
        }
        ::execv(argv[3], argv + 4);
        return 4;
    }
    if (std::strcmp(act, "overwrite") == 0 && argc > 5) {
        // After DELAY microseconds FILE's last byte becomes 'W' by pwrite; then MS ms of sleep.
        struct timespec delay {
            0, std::strtol(argv[4], nullptr, 10) * 1000
        };
        while (delay.tv_nsec > 0 && ::nanosleep(&delay, &delay) != 0) {
        }
        const int fd = ::open(argv[3], O_WRONLY | O_CLOEXEC);
        struct stat st {};
        const char last = 'W';
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 1 ||
            ::pwrite(fd, &last, 1, st.st_size - 1) != 1 || ::close(fd) != 0) {
            return 5;
        }
        const long ms = std::strtol(argv[5], nullptr, 10);
        struct timespec pause {
            ms / 1000, (ms % 1000) * 1'000'000
        };
        while (::nanosleep(&pause, &pause) != 0) {
        }
        return 0;
    }
    const bool fdWrite = std::strcmp(act, "fd-write") == 0 && argc > 6;
    const bool fdWriteExec = std::strcmp(act, "fd-write-exec") == 0 && argc > 7;
    if (fdWrite || fdWriteExec) {
        const int fd = static_cast<int>(std::strtol(argv[3], nullptr, 10));
        const off_t offset = static_cast<off_t>(std::strtoll(argv[4], nullptr, 10));
        const size_t size = std::strlen(argv[5]);
        if (::pwrite(fd, argv[5], size, offset) != static_cast<ssize_t>(size)) {
            return 5;
        }
        if (fdWriteExec) {
            ::execv(argv[6], argv + 7);
            return 4;
        }
        const long ms = std::strtol(argv[6], nullptr, 10);
        struct timespec pause {
            ms / 1000, (ms % 1000) * 1'000'000
        };
        while (::nanosleep(&pause, &pause) != 0) {
        }
        return 0;
    }
    if (std::strcmp(act, "sleep") == 0 && argc > 3) {
        const long ms = std::strtol(argv[3], nullptr, 10);
        struct timespec pause {
            ms / 1000, (ms % 1000) * 1'000'000
        };
        while (::nanosleep(&pause, &pause) != 0) {
        }
        return 0;
    }
    const char* to = argc > 3 ? argv[3] : "";
    int result = 0;
    if (std::strcmp(act, "chmod-same") == 0) {
        result = ::chmod(self, 0755);
    } else if (std::strcmp(act, "chmod-0700") == 0) {
        result = ::chmod(self, 0700);
    } else if (std::strcmp(act, "link") == 0) {
        result = ::link(self, to);
    } else if (std::strcmp(act, "touch") == 0) {
        result = ::utimensat(AT_FDCWD, self, nullptr, 0);
    } else if (std::strcmp(act, "rename") == 0) {
        result = ::rename(self, to);
    } else if (std::strcmp(act, "none") != 0) {
        return 2;
    }
    ::raise(SIGSTOP);
    return result == 0 ? 0 : 1;
}
