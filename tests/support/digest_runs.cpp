/*
 * Helpers for the digest end-to-end tests. They hash files, make copies of a program that differ
 * in digest, and run shell scripts as nobody in new namespaces or in another process's mount
 * namespace. They also decode process records from a telemetry cache, group their digests by run,
 * build deep symlink chains, and read counters from agent log lines. Scripts go through
 * runProgram, so each helper returns only after the command has ended.
 */
#include "tests/support/digest_runs.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/hashing/file_chunk_processors.h"
#include "records/wire_kinds.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/build_paths.h"
#include "tests/support/bundle_decoder.h"
#include "tests/support/child_process.h"

namespace TestSupport {

namespace fs = std::filesystem;

std::string sha256Of(const std::string& path) {
    std::string hex;
    if (FSUtils::hashFile(path, FileHashType::SHA256, hex) != 0) {
        return {};
    }
    return hex;
}

void writeSelfStatusCopy(const std::string& path, const std::string& tail) {
    {
        std::ifstream in(selfStatusBinary(), std::ios::binary);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << in.rdbuf() << tail;
    }
    ::chmod(path.c_str(), 0755);
}

std::string toText(const DigestCounts& counts) {
    std::ostringstream text;
    text << counts;
    return text.str();
}

std::ostream& operator<<(std::ostream& out, const DigestCounts& counts) {
    return out << counts.right << " right, " << counts.missing << " missing, " << counts.wrong
               << " wrong of " << counts.total();
}

int runAsNobodyInNamespaces(const std::string& script) {
    int status = -1;
    // unshare -U makes a user namespace, -r maps the caller to root in it, and -m makes a mount
    // namespace. A child killed by a signal also gives -1.
    if (runProgramAsNobody({"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", script}, &status) <= 0 ||
        !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

bool nobodyMakesNamespaces() { return runAsNobodyInNamespaces("true") == 0; }

int runScriptInViewOf(pid_t holder, const std::string& script, bool asNobody) {
    // nsenter joins the holder's mount namespace first, while still privileged. setpriv drops to
    // nobody only inside that namespace.
    std::vector<std::string> argv{"/usr/bin/nsenter", "-m", "-t", std::to_string(holder)};
    if (asNobody) {
        argv.insert(argv.end(),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    argv.insert(argv.end(), {"/bin/sh", "-c", script});
    int status = -1;
    if (runProgram(argv, &status) <= 0 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::vector<telem::ProcessEvent> processRecordsIn(const std::string& directory) {
    return messagesOfKind<telem::ProcessEvent>(decodeBundleDirectory(directory),
                                               Wire::RecordKind::kProcess);
}

std::map<std::string, std::vector<std::string>> digestsByRun(const std::string& directory,
                                                             const std::string& act,
                                                             const std::string& prefix) {
    std::map<std::string, std::vector<std::string>> digests;
    for (const auto& event : processRecordsIn(directory)) {
        // For args {"p", "run", "/t/a-1"} with act "run" and prefix "/t/a", the digest goes under
        // "/t/a-1". An empty digest is kept too, and repeated runs add to one list.
        if (event.args_size() > 2 && event.args(1) == act && event.args(2).rfind(prefix, 0) == 0) {
            digests[event.args(2)].push_back(event.target().executable().hashes().sha256());
        }
    }
    return digests;
}

std::vector<std::string> slowPaths(const std::string& dir, int variant) {
    std::vector<std::string> words;
    // For dir "/d" and variant 2, word 0 gives "/d/././w0-38", the last link of its chain.
    for (int word = 0; word < 7; ++word) {
        std::string path = dir;
        for (int i = 0; i < variant; ++i) {
            path += "/.";
        }
        words.push_back(path + "/w" + std::to_string(word) + "-38");
    }
    return words;
}

void makeSlowPaths(const std::string& dir) {
    fs::create_directories(dir + "/x");
    std::string detour;
    // Grown in steps of five characters to 3800. Each step goes into x and back, which is why x is
    // made.
    while (detour.size() < 3800) {
        detour += "x/../";
    }
    for (int word = 0; word < 7; ++word) {
        std::string previous = "/bin/true";
        for (int link = 0; link < 39; ++link) {
            const std::string name = "w" + std::to_string(word) + "-" + std::to_string(link);
            // Link 0 points straight at /bin/true. Each later link names the one before it,
            // relative to dir, behind the detour.
            fs::create_symlink(link == 0 ? previous : detour + previous, dir + "/" + name);
            previous = name;
        }
    }
}

Mounts::~Mounts() {
    // Reverse order takes first the mounts made on top of earlier ones. MNT_DETACH unmounts even a
    // busy point.
    for (auto point = points.rbegin(); point != points.rend(); ++point) {
        ::umount2(point->c_str(), MNT_DETACH);
    }
}

int setting(const char* name, int otherwise) {
    const char* value = std::getenv(name);
    // An unset or empty variable gives `otherwise`, and text that is not a number gives 0.
    return value != nullptr && *value != '\0' ? std::atoi(value) : otherwise;
}

uint64_t droppedEvents(const std::string& log) {
    const std::string mark = ":560 Drops +";
    const size_t line = log.rfind(mark);
    if (line == std::string::npos) {
        return 0;
    }
    // Reads the two numbers after the mark on its last line: the first is skipped and the second
    // returned, or 0 when they cannot be read.
    std::istringstream counts(log.substr(line + mark.size(), log.find('\n', line) - line));
    uint64_t added = 0;
    uint64_t total = 0;
    counts >> added >> total;
    return total;
}

int handedOnWithoutDigest(const std::string& log) {
    const size_t line = log.find("1169e:215 ");
    if (line == std::string::npos) {
        return 0;
    }
    // The 10 skips the marker's ten characters. The three numbers on the first such line are
    // summed: "3 1 0" gives 4.
    std::istringstream counts(log.substr(line + 10, log.find('\n', line) - line - 10));
    int late = 0, skipped = 0, abandoned = 0;
    counts >> late >> skipped >> abandoned;
    return late + skipped + abandoned;
}

}  // namespace TestSupport
