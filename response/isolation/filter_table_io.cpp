/*
 * Runs a firewall save or restore program as a child with a fixed environment. One poll loop,
 * bounded by a deadline, feeds the program's standard input and collects its standard output and
 * the start of its standard error. RunFds owns the six descriptor ends, so every early return
 * closes them. Once the loop ends, reap turns the child's exit into a Result. saveFilterTable,
 * restoreFilterTable and applyRuleBatch only choose the arguments, input, time limit and output
 * bound for runWithInput; the save also checks that the captured text is a whole table.
 */
#include "response/isolation/filter_table_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/exec/command_runner.h"
#include "response/isolation/firewall_commands.h"
#include "shared/string_utils.h"

namespace Agent {

namespace {

// Only this many bytes of standard error are kept for the failure message; the rest is still read
// and dropped, so the child never blocks on a full pipe.
constexpr size_t kMaxErrorBytes = 1024;

using Clock = std::chrono::steady_clock;

// Setting the descriptor to -1 makes a second call, such as the one from RunFds' destructor, do
// nothing, and the poll loop reads -1 as "this stream is finished".
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Descriptors of one run, closed whatever path the run takes.
struct RunFds {
    // inParent and inChild are the two ends of the input socket pair; the others are the read and
    // write ends of the output and error pipes. -1 marks an end not yet opened or already closed.
    int inParent = -1, inChild = -1;
    int outRead = -1, outWrite = -1;
    int errRead = -1, errWrite = -1;
    ~RunFds() {
        for (int* fd : {&inParent, &inChild, &outRead, &outWrite, &errRead, &errWrite}) {
            closeFd(*fd);
        }
    }
};

// Waits for the child until the deadline, then kills it; the child is reaped either way.
Result reap(pid_t pid, Clock::time_point deadline, std::string_view errorText) {
    int status = 0;
    for (;;) {
        // Polls with WNOHANG every 5 ms instead of blocking, so the deadline still holds after the
        // output loop has ended early.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        // EINTR just retries. Any other error is returned with its errno, and the child is neither
        // killed nor waited for.
        if (done < 0 && errno != EINTR) {
            const int error = errno;
            return Result(error, Agent::errorText(error));
        }
        // Past the deadline the child is killed and then waited for without WNOHANG, so no zombie
        // remains even on a time-out; the status of that wait is ignored.
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return Result(CommandRunner::kTimedOut, "timed out");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The trimmed error text becomes the message only for a nonzero exit or a stop. A zero exit is
    // plain success even if standard error was written, and a signal reports only its number, e.g.
    // "signal 9".
    std::string message = trim(std::string(errorText));
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        return code == 0 ? Result() : Result(code, std::move(message));
    }
    if (WIFSIGNALED(status)) {
        return Result(CommandRunner::kKilledBySignal, "signal " + std::to_string(WTERMSIG(status)));
    }
    return Result(CommandRunner::kStopped, std::move(message));
}

}  // namespace

Result runWithInput(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    std::string_view input, std::chrono::milliseconds timeout, size_t maxOutput,
                    std::string& out) {
    // With no argv[0] there is nothing to execve, so EINVAL comes back before any descriptor is
    // made.
    if (argv.empty()) {
        return Result(EINVAL, Agent::errorText(EINVAL));
    }
    // Declared before the first descriptor is made, so each early return below closes whatever was
    // opened so far.
    RunFds fds;
    int pair[2];
    // A socket rather than a pipe for the input, so that a program that stops reading early
    // costs an EPIPE on send and no SIGPIPE (which would stop the agent).
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        const int error = errno;
        return Result(error, Agent::errorText(error));
    }
    fds.inParent = pair[0];
    fds.inChild = pair[1];
    int outPipe[2];
    int errPipe[2];
    // Every end is close-on-exec. The child keeps only the copies dup2 places on 0, 1 and 2, since
    // those copies do not carry the flag.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        const int error = errno;
        return Result(error, Agent::errorText(error));
    }
    fds.outRead = outPipe[0];
    fds.outWrite = outPipe[1];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        const int error = errno;
        return Result(error, Agent::errorText(error));
    }
    fds.errRead = errPipe[0];
    fds.errWrite = errPipe[1];

    // Built before the fork: the child of a threaded process must not allocate.
    std::vector<char*> args = CommandRunner::toArgv(argv);
    std::vector<char*> environment = CommandRunner::toArgv(env);
    // One deadline covers both the I/O loop and reap, so the whole run lasts about `timeout` at
    // most before the child is killed.
    const Clock::time_point deadline = Clock::now() + timeout;

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        return Result(error, Agent::errorText(error));
    }
    if (pid == 0) {
        // In the child, a failed dup2 or execve exits with 127, which the parent reports as a
        // nonzero exit code.
        if (::dup2(fds.inChild, 0) < 0 || ::dup2(fds.outWrite, 1) < 0 ||
            ::dup2(fds.errWrite, 2) < 0) {
            ::_exit(127);
        }
        CommandRunner::closeInheritedFds(::getpid(), false);
        ::execve(args[0], args.data(), environment.data());
        ::_exit(127);
    }

    // The parent drops the child's ends at once; its own copies of the write ends would otherwise
    // keep the pipes open, and read would never see end of file.
    closeFd(fds.inChild);
    closeFd(fds.outWrite);
    closeFd(fds.errWrite);
    // Non-blocking, so a send or read after a readiness report cannot hang; EAGAIN below just
    // waits for the next poll.
    for (int fd : {fds.inParent, fds.outRead, fds.errRead}) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    size_t written = 0;
    // With empty input the child sees end of file on its standard input at once, and the socket is
    // never polled for writing.
    if (input.empty()) {
        closeFd(fds.inParent);
    }
    std::string errorText;
    bool tooLarge = false;
    char buffer[65536];
    // The loop ends when both output streams are finished, when the deadline passes, or when poll
    // fails with anything but EINTR. Unsent input alone never keeps it running.
    while (fds.outRead >= 0 || fds.errRead >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        // owners maps each poll slot back to the RunFds field it came from, so a slot can close
        // its own descriptor by reference. The next round then builds the set without it.
        pollfd polls[3];
        nfds_t count = 0;
        int* owners[3];
        if (fds.inParent >= 0) {
            polls[count] = {fds.inParent, POLLOUT, 0};
            owners[count++] = &fds.inParent;
        }
        if (fds.outRead >= 0) {
            polls[count] = {fds.outRead, POLLIN, 0};
            owners[count++] = &fds.outRead;
        }
        if (fds.errRead >= 0) {
            polls[count] = {fds.errRead, POLLIN, 0};
            owners[count++] = &fds.errRead;
        }
        const int ready = ::poll(polls, count, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (polls[i].revents == 0) {
                continue;
            }
            int& fd = *owners[i];
            if (&fd == &fds.inParent) {
                const ssize_t n = ::send(fd, input.data() + written, input.size() - written,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    written += static_cast<size_t>(n);
                }
                // Partial sends add up in `written`. The input end is closed once all of the input
                // has gone, or on a hard error such as EPIPE; closing it gives the program end of
                // file.
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                    // Done, or the program stopped reading: it sees the end of its input.
                    closeFd(fd);
                }
                continue;
            }
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            // Zero means end of file. Any negative result other than EAGAIN or EINTR also ends
            // that stream.
            if (n <= 0) {
                closeFd(fd);
                continue;
            }
            const size_t got = static_cast<size_t>(n);
            if (&fd == &fds.outRead) {
                // Once one chunk would pass maxOutput, tooLarge stays set and every later chunk is
                // dropped, so `out` never has a gap. With maxOutput 100 and chunks of 80 then 30,
                // `out` keeps the first 80 bytes.
                if (out.size() + got > maxOutput || tooLarge) {
                    tooLarge = true;
                } else {
                    out.append(buffer, got);
                }
            } else if (errorText.size() < kMaxErrorBytes) {
                // Fills up to exactly kMaxErrorBytes: with 1000 bytes kept and a 100-byte chunk,
                // only 24 more are appended.
                errorText.append(buffer, std::min(got, kMaxErrorBytes - errorText.size()));
            }
        }
    }
    // Closes the input end if the loop stopped at the deadline or on a poll error before all input
    // was sent.
    closeFd(fds.inParent);

    Result result = reap(pid, deadline, errorText);
    // The output-size code replaces only a success; a failed, killed or timed-out run keeps its
    // own code.
    if (result.ok() && tooLarge) {
        return Result(kOutputTooLarge,
                      "output larger than " + std::to_string(maxOutput) + " bytes");
    }
    return result;
}

Result saveFilterTable(const std::string& saveProgram, std::string& table) {
    std::string output;
    Result result = runWithInput({saveProgram, "-t", "filter"}, kIsolationCommandEnvironment, "",
                                 kTableProgramTimeout, kMaxSavedTableBytes, output);
    if (!result.ok()) {
        return result;
    }
    // A table that was cut short would restore something else, or nothing.
    const std::string text = "\n" + output;
    // The leading newline lets a "*filter" on the very first line match the same pattern as a
    // later line. COMMIT must follow that header and end with a newline, so output whose last line
    // is a bare "COMMIT" is refused.
    const size_t header = text.find("\n*filter\n");
    if (header == std::string::npos || text.find("\nCOMMIT\n", header) == std::string::npos) {
        return Result(kIncompleteTable, "incomplete filter table");
    }
    // `table` is left untouched on every failure.
    table = std::move(output);
    return Result();
}

Result restoreFilterTable(const std::string& restoreProgram, std::string_view table) {
    std::string output;
    // Here kMaxSavedTableBytes bounds only what the restore program prints, and that output is
    // discarded.
    return runWithInput({restoreProgram}, kIsolationCommandEnvironment, table, kTableProgramTimeout,
                        kMaxSavedTableBytes, output);
}

Result applyRuleBatch(const std::string& restoreProgram, std::string_view batch) {
    std::string output;
    return runWithInput({restoreProgram, "--noflush"}, kIsolationCommandEnvironment, batch,
                        kRuleBatchTimeout, kMaxSavedTableBytes, output);
}

}  // namespace Agent
