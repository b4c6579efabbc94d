/*
 * Decodes the fixed-size login accounting records of wtmp and btmp and turns those of a login type
 * into authentication records. parseUtmpRecord reads each field at a fixed offset in little-endian
 * order, whatever the host's byte order. fillAuthEvent then copies the fields, takes success from
 * which file the record came from, and names the program from the sshd line name or the logged
 * process's executable. The reader calls isReportableLogin last, to drop terminals still waiting
 * for a login.
 */
#include "capture/logins/utmp_record.h"

#include "capture/logins/login_process.h"
#include "capture/process/process_info_cache.h"
#include "shared/clock.h"
#include "shared/little_endian.h"

namespace Agent {

namespace {

constexpr size_t kTypeOffset = 0;
constexpr size_t kPidOffset = 4;
constexpr size_t kLineOffset = 8;
constexpr size_t kLineSize = 32;
constexpr size_t kUserOffset = 44;
constexpr size_t kUserSize = 32;
constexpr size_t kHostOffset = 76;
constexpr size_t kHostSize = 256;
constexpr size_t kSecondsOffset = 340;
constexpr size_t kAddressOffset = 348;

// A NUL-padded field: the bytes up to the first NUL, or all of them.
std::string fieldText(std::string_view bytes, size_t offset, size_t size) {
    // Taking the text up to the NUL, or the whole field when there is none, turns "pts/0\0\0..."
    // into "pts/0".
    const std::string_view field = bytes.substr(offset, size);
    return std::string(field.substr(0, field.find('\0')));
}

const uint8_t* at(std::string_view bytes, size_t offset) {
    return reinterpret_cast<const uint8_t*>(bytes.data() + offset);
}

}  // namespace

bool parseUtmpRecord(std::string_view bytes, UtmpRecord& out) {
    // Every fixed offset below is in range only because the length equals the record size. The
    // last address word ends at 348 + 12 + 4 = 364.
    if (bytes.size() != UtmpRecord::kSize) {
        return false;
    }
    out.type = static_cast<int16_t>(LittleEndian::load16(at(bytes, kTypeOffset)));
    out.pid = static_cast<int32_t>(LittleEndian::load32(at(bytes, kPidOffset)));
    out.line = fieldText(bytes, kLineOffset, kLineSize);
    out.user = fieldText(bytes, kUserOffset, kUserSize);
    out.host = fieldText(bytes, kHostOffset, kHostSize);
    out.seconds = LittleEndian::load32(at(bytes, kSecondsOffset));
    for (size_t i = 0; i < out.address.size(); ++i) {
        out.address[i] = LittleEndian::load32(at(bytes, kAddressOffset + 4 * i));
    }
    return true;
}

bool fillAuthEvent(const UtmpRecord& record, bool success, const ProcessInfoCache& processes,
                   abschema::AuthEventData& out) {
    if (record.type != UtmpRecord::kInitProcess && record.type != UtmpRecord::kLoginProcess &&
        record.type != UtmpRecord::kUserProcess) {
        return false;
    }
    out.success = success;
    out.username = record.user;
    out.hostname = record.host;
    out.terminal = record.line;
    // Seconds are widened to 64 bits before the multiply, so the nanosecond product does not wrap
    // in 32 bits.
    out.timestampNs = uint64_t{record.seconds} * kNsPerSecond;
    // sshd records a failed attempt before any terminal exists, under this line name.
    if (!success && out.terminal == "ssh:notty") {
        out.program = "ssh";
    }
    // An IPv4 address fills only word 0, so any nonzero later word means IPv6. An all-zero address
    // counts as IPv4.
    out.isIpv6 = record.address[1] != 0 || record.address[2] != 0 || record.address[3] != 0;
    out.address = record.address;

    const ProcessInfo info = attachLoggedProcess(record.pid, processes, out);
    // A zero process key means no matching process was found. The "ssh" name set above is kept.
    if (info.processKey != 0 && out.program.empty() && !info.exePath.empty()) {
        // rfind gives npos when there is no slash, and npos + 1 wraps to 0, so the whole path is
        // kept. "/usr/sbin/sshd" gives "sshd".
        out.program = info.exePath.substr(info.exePath.rfind('/') + 1);
    }
    return true;
}

bool isReportableLogin(const abschema::AuthEventData& record) {
    return !record.hostname.empty() || (!record.username.empty() && record.username != "LOGIN");
}

}  // namespace Agent
