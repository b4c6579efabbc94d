#include "tests/response/package_recorders.h"

#include <sys/stat.h>

#include <sstream>

#include "tests/support/temp_install_root.h"

namespace fs = std::filesystem;

namespace TestSupport {

PackageRecorders::PackageRecorders(const fs::path& directory)
    : bin_(directory / "bin"), log_(directory / "calls.log") {
    // Only bin_ is made here; the log file first appears with the first recorded run.
    fs::create_directories(bin_);
}

fs::path PackageRecorders::add(const std::string& name, Ending ending) const {
    // Only shell built-ins and absolute paths: the RPM family's runs have no PATH.
    std::string script = "#!/bin/sh\n";
    script += "seen=\n";
    // kill -0 sends no signal and only tests that the process still exists, so a pid file left by
    // a Hang run that has ended does not mark later runs.
    script += "if [ -f '" + hungPidFile().string() + "' ] && read hung < '" +
              hungPidFile().string() +
              "' && kill -0 \"$hung\" 2>/dev/null; then seen=' hung-seen'; fi\n";
    script += "{ printf '%s' '" + name + "'; for a in \"$@\"; do printf ' %s' \"$a\"; done\n";
    // Each log line reads as name, arguments and an optional " hung-seen", then '|', then the
    // environment with its NUL separators turned into '|', which calls() splits on.
    script += "  printf '%s|' \"$seen\"; /usr/bin/tr '\\0' '|' < /proc/$$/environ; printf '\\n'; }";
    script += " >> '" + log_.string() + "'\n";
    script += "echo '" + name + " output'\n";
    switch (ending) {
        case Ending::Succeed: script += "exit 0\n"; break;
        case Ending::Fail: script += "exit 3\n"; break;
        case Ending::KillItself: script += "kill -KILL $$\n"; break;
        case Ending::Hang:
            // exec keeps the same process id, so the pid written to the file is the sleeping
            // process itself.
            script += "echo $$ > '" + hungPidFile().string() + "'\nexec /bin/sleep 60\n";
            break;
    }
    const fs::path path = bin_ / name;
    // Removing first means the new script is a fresh file rather than the old one overwritten in
    // place.
    fs::remove(path);
    writeWholeFile(path, script);
    ::chmod(path.c_str(), 0755);
    return path;
}

std::vector<PackageRecorders::Call> PackageRecorders::calls() const {
    std::vector<Call> calls;
    std::istringstream lines(readWholeFile(log_));
    std::string line;
    while (std::getline(lines, line)) {
        Call call;
        std::istringstream fields(line);
        std::string field;
        std::getline(fields, call.command, '|');
        const std::string seenMark = " hung-seen";
        // The marker is written before the first '|', so it ends the command field and is cut from
        // it here.
        if (call.command.size() >= seenMark.size() &&
            call.command.compare(call.command.size() - seenMark.size(), seenMark.size(),
                                 seenMark) == 0) {
            call.sawHungProcess = true;
            call.command.resize(call.command.size() - seenMark.size());
        }
        while (std::getline(fields, field, '|')) {
            call.environment.push_back(field);
        }
        calls.push_back(call);
    }
    return calls;
}

std::vector<std::string> PackageRecorders::commands() const {
    std::vector<std::string> out;
    for (const Call& call : calls()) {
        out.push_back(call.command);
    }
    return out;
}

Agent::PackageToolSettings PackageRecorders::settings(int runLimitSeconds) const {
    using Kind = Agent::PackageManagerKind;
    Agent::PackageToolSettings settings;
    settings.probeTable = {
        {Kind::APT, program("apt").string()}, {Kind::DNF, program("dnf").string()},
        {Kind::YUM, program("yum").string()}, {Kind::DPKG, program("dpkg").string()},
        {Kind::RPM, program("rpm").string()},
    };
    settings.runLimitSeconds = runLimitSeconds;
    return settings;
}

}  // namespace TestSupport
