#pragma once

// What the tests of the file helpers share: a fresh folder for each test, a probe run as user
// "nobody" (root reads and writes any file regardless of its mode), and a file's mode bits.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace FileTests {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/file_utils_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string write(const std::string& name, const std::string& content) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string dir_;
};

// Runs `probe` in a child process whose user is "nobody" (root reads any file regardless of its
// mode) and returns the code it produced; skips the test when the identity cannot be dropped.
inline int codeAsNobody(const std::function<int()>& probe) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return -1000;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        int code = -1001;
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            code = probe();
        }
        (void)!::write(fds[1], &code, sizeof code);
        ::_exit(0);
    }
    ::close(fds[1]);
    int code = -1000;
    if (::read(fds[0], &code, sizeof code) != sizeof code) {
        code = -1000;
    }
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return code;
}

inline mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace FileTests
