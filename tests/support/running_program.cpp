#include "tests/support/running_program.h"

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
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawn(&child, args[0], nullptr, nullptr, args.data(), environ) == 0) {
        pid_ = child;
    }
}

RunningProgram::~RunningProgram() { stop(); }

uint64_t RunningProgram::executableInode() const {
    struct stat st {};
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    return pid_ > 0 && ::stat(link.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

void RunningProgram::stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string writeSleepProgram(const std::string& path, const std::string& tail, off_t size) {
    {
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << in.rdbuf() << tail;
    }
    if (size > 0 && std::filesystem::file_size(path) < static_cast<uintmax_t>(size)) {
        (void)::truncate(path.c_str(), size);
    }
    ::chmod(path.c_str(), 0755);
    return path;
}

}  // namespace TestSupport
