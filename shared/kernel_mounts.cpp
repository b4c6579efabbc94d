#include "shared/kernel_mounts.h"

#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace KernelMounts {

namespace {

// The system call numbers, the same on every architecture that came to them through the common
// table (x86-64, arm64, ...).
constexpr long kStatMount = 457;
constexpr long kListMount = 458;

// The request both calls take; its first version is the one every kernel since 6.8 accepts.
struct MountIdRequest {
    uint32_t size;
    uint32_t spare;
    uint64_t mountId;
    uint64_t param;  // statmount: what to tell; listmount: the last id already listed
};
static_assert(sizeof(MountIdRequest) == 24, "the request's first version is 24 bytes");

// listmount's mount id for the root of the caller's namespace.
constexpr uint64_t kListFromRoot = ~0ULL;

// What statmount tells, by the kernel's mask bits.
constexpr uint64_t kSuperBlockBasics = 0x1;  // device, magic, flags
constexpr uint64_t kMountBasics = 0x2;       // ids, attributes, propagation
constexpr uint64_t kMountRoot = 0x08;
constexpr uint64_t kMountPoint = 0x10;
constexpr uint64_t kFileSystemType = 0x20;
constexpr uint64_t kMountOptions = 0x80;        // Linux 6.11
constexpr uint64_t kFileSystemSubtype = 0x100;  // Linux 6.13
constexpr uint64_t kSuperBlockSource = 0x200;   // Linux 6.13
constexpr uint64_t kSupportedMask = 0x1000;     // Linux 6.15

// The fixed head of statmount's answer: numbers, and for each string its offset into the text
// that follows the head. Only the fields read here are named; the rest keeps their places.
struct StatMountHead {
    uint32_t size;
    uint32_t mountOptions;
    uint64_t mask;
    uint32_t deviceMajor;
    uint32_t deviceMinor;
    uint64_t magic;
    uint32_t flags;
    uint32_t fileSystemType;
    uint64_t mountId;
    uint64_t parentId;
    uint32_t mountIdOld;
    uint32_t parentIdOld;
    uint64_t attributes;
    uint64_t propagation;
    uint64_t peerGroup;
    uint64_t master;
    uint64_t propagateFrom;
    uint32_t mountRoot;
    uint32_t mountPoint;
    uint64_t namespaceId;
    uint32_t fileSystemSubtype;
    uint32_t superBlockSource;
    uint32_t optionCount;
    uint32_t optionArray;
    uint32_t securityOptionCount;
    uint32_t securityOptionArray;
    uint64_t supportedMask;
    uint32_t uidMapCount;
    uint32_t uidMap;
    uint32_t gidMapCount;
    uint32_t gidMap;
    uint64_t spare[43];
};
static_assert(sizeof(StatMountHead) == 512, "statmount's head is 512 bytes");
static_assert(offsetof(StatMountHead, mountId) == 40, "statmount: the mount's id");
static_assert(offsetof(StatMountHead, fileSystemSubtype) == 120, "statmount: the subtype");
static_assert(offsetof(StatMountHead, supportedMask) == 144, "statmount: the supported mask");

// The string at `offset` of the text after the head, bounded by the answer's size.
bool stringAt(const std::vector<char>& buffer, uint32_t size, uint32_t offset, std::string& out) {
    const std::size_t start = sizeof(StatMountHead) + offset;
    if (start >= size || size > buffer.size()) {
        return false;
    }
    const void* end = std::memchr(buffer.data() + start, '\0', size - start);
    if (end == nullptr) {
        return false;
    }
    out.assign(buffer.data() + start, static_cast<const char*>(end));
    return true;
}

}  // namespace

int listMounts(std::vector<uint64_t>& ids, std::size_t slice) {
    ids.clear();
    std::vector<uint64_t> part(slice == 0 ? 1 : slice);
    MountIdRequest request{sizeof(MountIdRequest), 0, kListFromRoot, 0};
    for (;;) {
        const long n = ::syscall(kListMount, &request, part.data(), part.size(), 0UL);
        if (n < 0) {
            return errno;
        }
        ids.insert(ids.end(), part.begin(), part.begin() + n);
        if (static_cast<std::size_t>(n) < part.size()) {
            return 0;
        }
        request.param = part[static_cast<std::size_t>(n) - 1];
    }
}

int statMount(uint64_t id, MountStatus& out, std::size_t maxBytes) {
    out = {};
    const uint64_t wanted = kSuperBlockBasics | kMountBasics | kFileSystemType | kMountOptions |
                            kFileSystemSubtype | kSuperBlockSource | kSupportedMask;
    const uint64_t numbers = kSuperBlockBasics | kMountBasics;
    MountIdRequest request{sizeof(MountIdRequest), 0, id, wanted};
    std::vector<char> buffer(sizeof(StatMountHead) + 4096);
    for (;;) {
        if (::syscall(kStatMount, &request, buffer.data(), buffer.size(), 0U) == 0) {
            break;
        }
        if (errno == EOVERFLOW && buffer.size() < maxBytes) {
            buffer.resize(std::min(buffer.size() * 4, maxBytes));
        } else if (errno == EOVERFLOW && request.param != numbers) {
            request.param = numbers;  // past the bound: the numbers alone, which the head holds
        } else {
            return errno;
        }
    }
    StatMountHead head;
    std::memcpy(&head, buffer.data(), sizeof head);
    if ((head.mask & numbers) != numbers || head.mountId != id) {
        return EPROTO;
    }
    out.id = head.mountId;
    out.oldId = head.mountIdOld;
    out.device = makedev(head.deviceMajor, head.deviceMinor);
    if (request.param == numbers) {
        return EOVERFLOW;
    }
    if ((head.mask & kFileSystemType) == 0 ||
        !stringAt(buffer, head.size, head.fileSystemType, out.type)) {
        return EPROTO;
    }
    std::string subtype;
    if ((head.mask & kFileSystemSubtype) != 0 &&
        stringAt(buffer, head.size, head.fileSystemSubtype, subtype) && !subtype.empty()) {
        out.type += "." + subtype;
    }
    // The kernel leaves a string's bit out when the string is empty: what it supports says
    // whether an empty one was told or not known.
    const uint64_t supported = (head.mask & kSupportedMask) != 0 ? head.supportedMask : 0;
    out.hasSource = (supported & kSuperBlockSource) != 0;
    out.hasOptions = (supported & kMountOptions) != 0;
    if ((head.mask & kSuperBlockSource) != 0 &&
        !stringAt(buffer, head.size, head.superBlockSource, out.source)) {
        return EPROTO;
    }
    if ((head.mask & kMountOptions) != 0 &&
        !stringAt(buffer, head.size, head.mountOptions, out.options)) {
        return EPROTO;
    }
    return 0;
}

namespace {

// One path of mount `id` that statmount tells under `flag`, at `offset` in its head.
int mountPath(uint64_t id, uint64_t flag, uint32_t StatMountHead::*offset, std::string& out) {
    out.clear();
    MountIdRequest request{sizeof(MountIdRequest), 0, id, flag};
    // A path the kernel hands out is at most PATH_MAX bytes.
    std::vector<char> buffer(sizeof(StatMountHead) + 4096 + 1);
    if (::syscall(kStatMount, &request, buffer.data(), buffer.size(), 0U) != 0) {
        return errno;
    }
    StatMountHead head;
    std::memcpy(&head, buffer.data(), sizeof head);
    if ((head.mask & flag) == 0 || !stringAt(buffer, head.size, head.*offset, out) ||
        out.empty()) {
        return EPROTO;
    }
    return 0;
}

}  // namespace

int mountPoint(uint64_t id, std::string& out) {
    return mountPath(id, kMountPoint, &StatMountHead::mountPoint, out);
}

int mountRoot(uint64_t id, std::string& out) {
    return mountPath(id, kMountRoot, &StatMountHead::mountRoot, out);
}

}  // namespace KernelMounts
