#pragma once

#include <memory>
#include <string>
#include <thread>

#include "capture/auth_log_reader.h"
#include "capture/logins/followed_file.h"
#include "capture/logins/sudo_log_parser.h"
#include "core/module/waitable_flag.h"
#include "shared/clock.h"
#include "shared/result.h"

class ProcessInfoCache;
class TelemetrySink;

namespace Agent {

// Where the authentication-log reader looks, and how often.
struct AuthLogReaderOptions {
    std::string securePath = "/var/log/secure";
    std::string authLogPath = "/var/log/auth.log";
    int passIntervalMs = 3000;
    int missingIntervalMs = 10000;  // while neither log exists
};

// Follows "/var/log/secure", or "/var/log/auth.log" where that is absent, every 3 s and reports
// the sudo entries appended to it. What the log holds when the module starts counts as reported.
//
// Threads: the module thread runs init and shutdown; one worker, started by init and joined by
// shutdown, does every read and post.
class AuthLogReaderImpl final : public AuthLogReader {
public:
    // Posts the records to `sink`; `processes` and `clock` serve the parser.
    AuthLogReaderImpl(TelemetrySink& sink, const ProcessInfoCache& processes, const Clock& clock,
                      AuthLogReaderOptions options = AuthLogReaderOptions());
    ~AuthLogReaderImpl() override;

    std::string getName() override;
    // False when the worker runs already.
    bool init() override;
    // False when no worker ran.
    bool shutdown() override;

    // Worker steps, also callable while no worker runs (never concurrently with it):
    // chooseLogPath picks the first of the two paths that names something (-1 with an empty
    // text when neither does), a log not followed before being read from its start;
    // skipExisting makes what the chosen log holds now count as reported; readLogFile reports
    // the entries appended since and answers false when the log could not be read.
    [[nodiscard]] Result chooseLogPath();
    void skipExisting();
    [[nodiscard]] bool readLogFile();

    // The path of the chosen log; empty before one was found.
    std::string logPath() const { return log_ ? log_->path() : std::string(); }

private:
    void readLoop();

    TelemetrySink& sink_;
    const AuthLogReaderOptions options_;
    const SudoLogParser parser_;

    // Worker only, once init has started it.
    std::unique_ptr<FollowedFile> log_;
    bool found_ = false;

    WaitableFlag stopRequest_;  // set by shutdown; the worker waits on it between reads
    std::thread worker_;        // module thread only
    bool running_ = false;      // module thread only: init started the worker, shutdown not yet run
};

}  // namespace Agent
