/*
 * Starts a program with posix_spawn, remembers its pid, and kills and reaps it on stop() or
 * destruction. writeSleepProgram writes a copy of /bin/sleep, optionally with extra bytes and a
 * larger size, for such programs to run.
 */
#include "tests/support/running_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace TestSupport {

RunningProgram::RunningProgram(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        // The const_cast only fits the char* array type that posix_spawn takes.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // The program's standard streams go to /dev/null: a test that crashes leaves the program
    // running, and one holding the test's output pipe would keep the test runner waiting for its end.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    }
    pid_t child = -1;
    // posix_spawn does no PATH search, so args[0] must be a path; when the spawn fails, pid_ stays
    // -1.
    if (posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ) == 0) {
        pid_ = child;
    }
    posix_spawn_file_actions_destroy(&actions);
}

RunningProgram::~RunningProgram() { stop(); }

uint64_t RunningProgram::executableInode() const {
    struct stat st {};
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    // stat follows the /proc exe link to the executable itself, so st_ino is the file's inode, not
    // the link's. A pid of -1, or a process that is gone, gives 0.
    return pid_ > 0 && ::stat(link.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

void RunningProgram::stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    // The wait is retried only when a signal interrupts it, so the child is reaped before pid_
    // becomes -1; a second stop() then returns at once.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string writeSleepProgram(const std::string& path, const std::string& tail, off_t size) {
    {
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // The inner scope closes both streams, so the copy is complete on disk before its size is
        // read.
        out << in.rdbuf() << tail;
    }
    // truncate grows the file with a hole. A size no larger than the written copy leaves the file
    // as it is, so this never shortens it.
    if (size > 0 && std::filesystem::file_size(path) < static_cast<uintmax_t>(size)) {
        (void)::truncate(path.c_str(), size);
    }
    ::chmod(path.c_str(), 0755);
    return path;
}

}  // namespace TestSupport
