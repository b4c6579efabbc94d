#include "response/notify/user_terminal_notifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "response/notify/notice_text.h"

void UserTerminalNotifier::notify(int32_t /*state*/, std::string_view reason) {
    const std::string message = "\nIsolation State Changed:" + Agent::noticeText(reason) + "\n";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory_.c_str()), ::closedir);
    if (!dir) {
        return;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            break;
        }
        if (std::strcmp(entry->d_name, "ptmx") == 0 || std::strcmp(entry->d_name, ".") == 0 ||
            std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        const std::string path = directory_ + "/" + entry->d_name;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            continue;
        }
        // Never create, truncate or follow a link, never wait for the terminal, and never make
        // it the agent's controlling terminal.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // A terminal that takes only part of the notice, or none, is passed over.
        (void)!::write(fd, message.data(), message.size());
        ::close(fd);
    }
}
