/*
 * Remembers, per status file, the last host and addresses this process wrote and reads them back
 * for a fallback. A process-wide registry lists every record so the test seam can clear their
 * memories. record compares under memoryMutex_ and writes through StatusFiles only on change;
 * fallbackAddress reads the file itself, not the memory. Lock order is registry mutex, then a
 * record's memoryMutex_.
 */
#include "comms/url/resolved_address_record.h"

#include <algorithm>
#include <vector>

#include "core/status/status_file.h"
#include "shared/string_utils.h"

namespace Agent::Comms {

namespace {

// Every record of the process, for the test seam.
struct Records {
    std::mutex mutex;  // guards all; taken before a record's memoryMutex_
    std::vector<ResolvedAddressRecord*> all;
};

Records& records() {
    // Heap-allocated and never destroyed, so records with static storage, such as the WebSocket
    // client's, can still deregister during exit whatever the order of static destruction.
    static Records* const instance = new Records;  // never freed: records end at exit
    return *instance;
}

}  // namespace

ResolvedAddressRecord::ResolvedAddressRecord(std::string fileName)
    : fileName_(std::move(fileName)) {
    Records& known = records();
    std::lock_guard<std::mutex> lock(known.mutex);
    known.all.push_back(this);
}

ResolvedAddressRecord::~ResolvedAddressRecord() {
    Records& known = records();
    std::lock_guard<std::mutex> lock(known.mutex);
    // Erase-remove drops every entry equal to this record.
    known.all.erase(std::remove(known.all.begin(), known.all.end(), this), known.all.end());
}

void ResolvedAddressRecord::forgetWrittenForTesting() {
    Records& known = records();
    std::lock_guard<std::mutex> lock(known.mutex);
    for (ResolvedAddressRecord* record : known.all) {
        // Taken under the registry lock, keeping the stated lock order.
        std::lock_guard<std::mutex> memory(record->memoryMutex_);
        record->lastHost_.clear();
        record->lastAddresses_.clear();
    }
}

Result ResolvedAddressRecord::record(const StatusFiles& files, std::string_view host,
                                     std::string_view addresses) {
    {
        std::lock_guard<std::mutex> lock(memoryMutex_);
        if (host == lastHost_ && addresses == lastAddresses_) {
            return {};
        }
        lastHost_ = std::string(host);
        lastAddresses_ = std::string(addresses);
    }
    // The file write happens outside memoryMutex_, so a slow write holds no lock.
    return files.writeResolvedAddresses(fileName_, host, addresses);
}

std::optional<std::string> ResolvedAddressRecord::fallbackAddress(
    const StatusFiles& files, std::string_view host, const FallbackLogLines& lines) const {
    std::string recordedHost;
    std::string recordedAddresses;
    const Result read = files.readResolvedAddresses(fileName_, recordedHost, recordedAddresses);
    if (!read.ok()) {
        OMBREL_LOG('T', lines.site, "{:02d} {:x}:{} {} {}", lines.unreadable, read.code,
                   escapeForLog(read.message));
        return std::nullopt;
    }
    // An empty host never matches, even a recorded empty host.
    if (host.empty() || recordedHost != host) {
        OMBREL_LOG('T', lines.site, "{:02d} {:x}:{} {} {}", lines.otherHost, escapeForLog(host),
                   escapeForLog(recordedHost));
        return std::nullopt;
    }
    std::string address = recordedAddresses.substr(0, recordedAddresses.find(','));
    OMBREL_LOG('T', lines.site, "{:02d} {:x}:{} host={}, ip={}", lines.found, escapeForLog(host),
               escapeForLog(address));
    return address;
}

}  // namespace Agent::Comms
