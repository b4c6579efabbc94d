// What any user may do to a host's mount table where /dev/fuse is open to all and fusermount3 is
// set-user-ID root: hold many FUSE mounts and make and drop more as fast as it goes. Each mount's
// connection is aborted at once (its descriptor closed), so that nothing ever waits on a server.
//
// Usage: ombrel-test-mount-churn FOLDER HELD LOOPS SECONDS
//   makes HELD mounts under FOLDER/held-N (eight at a time), then runs LOOPS loops side by side
//   for SECONDS, each mounting FOLDER/loop-K, closing the descriptor and detaching the mount with
//   fusermount3 -u -z. Prints the held mounts made and the loops' mounts made, then unmounts what
//   it holds. A file FOLDER/stop ends the making of mounts early.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

int runAndWait(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& variable : env) {
        envp.push_back(const_cast<char*>(variable.c_str()));
    }
    for (char** variable = environ; *variable != nullptr; ++variable) {
        envp.push_back(*variable);
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) {
        return -1;
    }
    int status = -1;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Mounts a FUSE file system at `point` through fusermount3, which hands the device's descriptor
// back over a socket, and closes that descriptor at once: the connection is aborted.
bool mountAborted(const std::string& point) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        return false;
    }
    ::fcntl(pair[0], F_SETFD, FD_CLOEXEC);
    const int status =
        runAndWait({"/usr/bin/fusermount3", "-o", "fsname=churn,subtype=churn", "--", point},
                   {"_FUSE_COMMFD=" + std::to_string(pair[1])});
    ::close(pair[1]);
    char byte = 0;
    struct iovec part {
        &byte, 1
    };
    union {
        struct cmsghdr header;
        char room[CMSG_SPACE(sizeof(int))];
    } control{};
    struct msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.room;
    message.msg_controllen = sizeof control.room;
    const ssize_t got = status == 0 ? ::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC) : -1;
    ::close(pair[0]);
    const struct cmsghdr* header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
        return false;
    }
    int device = -1;
    std::memcpy(&device, CMSG_DATA(header), sizeof device);
    ::close(device);
    return true;
}

bool detach(const std::string& point) {
    return runAndWait({"/usr/bin/fusermount3", "-u", "-z", "--", point}, {}) == 0;
}

// Runs `work(i)` for every i below `count` in `workers` children side by side (each takes every
// workers-th i): the held mounts are hundreds, each a set-user-ID program's run, which one after
// the other take minutes on a busy host. Returns how many calls succeeded.
template <typename Work>
int inParallel(int count, int workers, const Work& work) {
    int pipes[2];
    if (::pipe(pipes) != 0) {
        return 0;
    }
    std::vector<pid_t> children;
    for (int k = 0; k < workers; ++k) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipes[0]);
            int done = 0;
            for (int i = k; i < count; i += workers) {
                done += work(i) ? 1 : 0;
            }
            (void)!::write(pipes[1], &done, sizeof done);
            ::_exit(0);
        }
        if (child > 0) {
            children.push_back(child);
        }
    }
    ::close(pipes[1]);
    int total = 0;
    for (int done = 0; ::read(pipes[0], &done, sizeof done) == sizeof done;) {
        total += done;
    }
    ::close(pipes[0]);
    for (const pid_t child : children) {
        ::waitpid(child, nullptr, 0);
    }
    return total;
}

constexpr int kWorkers = 8;

// A test that gives up early writes FOLDER/stop: no more mounts are made from then on.
bool stopAsked(const std::string& folder) {
    return ::access((folder + "/stop").c_str(), F_OK) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s FOLDER HELD LOOPS SECONDS\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const int held = std::atoi(argv[2]);
    const int loops = std::atoi(argv[3]);
    const int seconds = std::atoi(argv[4]);
    const int made = inParallel(held, kWorkers, [&](int i) {
        const std::string point = folder + "/held-" + std::to_string(i);
        ::mkdir(point.c_str(), 0755);
        return !stopAsked(folder) && mountAborted(point);
    });
    std::printf("held %d\n", made);
    std::fflush(stdout);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<pid_t> children;
    int pipes[2];
    if (::pipe(pipes) != 0) {
        return 1;
    }
    for (int k = 0; k < loops; ++k) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipes[0]);
            const std::string point = folder + "/loop-" + std::to_string(k);
            ::mkdir(point.c_str(), 0755);
            int count = 0;
            while (std::chrono::steady_clock::now() < until && !stopAsked(folder)) {
                if (mountAborted(point) && detach(point)) {
                    ++count;
                }
            }
            (void)!::write(pipes[1], &count, sizeof count);
            ::_exit(0);
        }
        children.push_back(child);
    }
    ::close(pipes[1]);
    int churned = 0;
    for (int count = 0; ::read(pipes[0], &count, sizeof count) == sizeof count;) {
        churned += count;
    }
    for (const pid_t child : children) {
        ::waitpid(child, nullptr, 0);
    }
    std::printf("churned %d\n", churned);
    (void)inParallel(held, kWorkers,
                     [&](int i) { return detach(folder + "/held-" + std::to_string(i)); });
    return 0;
}
