#include "comms/url/resolved_address_record.h"

#include "core/status/status_file.h"
#include "shared/string_utils.h"

namespace Agent::Comms {

ResolvedAddressRecord::ResolvedAddressRecord(std::string fileName)
    : fileName_(std::move(fileName)) {}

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
