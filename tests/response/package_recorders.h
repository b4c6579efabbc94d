#pragma once

// Stand-ins for the package programs (apt, dnf, yum, dpkg, rpm): small shell scripts in a private
// directory that record how they were run and end as the test asks. The machine's own package
// managers never run.

#include <filesystem>
#include <string>
#include <vector>

#include "response/maintenance/package_operations.h"

namespace TestSupport {

class PackageRecorders {
public:
    enum class Ending {
        Succeed,     // exit status 0
        Fail,        // exit status 3
        KillItself,  // SIGKILL
        Hang,        // sleeps for a minute, its process id in hungPidFile()
    };

    // One run: the program's name and arguments joined by blanks, and its whole environment.
    struct Call {
        std::string command;
        std::vector<std::string> environment;
        bool sawHungProcess = false;  // a hung stand-in still existed when this one started
    };

    // Stand-ins go to <directory>/bin; the calls are recorded in <directory>/calls.log.
    explicit PackageRecorders(const std::filesystem::path& directory);

    // Writes the stand-in bin/<name> (replacing one of the same name) and returns its path.
    std::filesystem::path add(const std::string& name, Ending ending) const;

    // Every run so far, in order.
    std::vector<Call> calls() const;
    // The command of every run so far, in order.
    std::vector<std::string> commands() const;

    // A probe table of bin/apt, bin/dnf, bin/yum, bin/dpkg and bin/rpm, whether added or not.
    Agent::PackageToolSettings settings(int runLimitSeconds = 180) const;

    std::filesystem::path program(const std::string& name) const { return bin_ / name; }
    std::filesystem::path hungPidFile() const { return bin_ / "hung.pid"; }

    // What each stand-in prints on its standard output.
    static std::string outputOf(const std::string& name) { return name + " output\n"; }

private:
    std::filesystem::path bin_;
    std::filesystem::path log_;
};

}  // namespace TestSupport
