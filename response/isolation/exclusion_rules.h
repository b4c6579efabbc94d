#pragma once

// Address ranges that stay reachable while the host is isolated: which family a value belongs to,
// and the firewall commands that let a list of values through. No state; any thread.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Agent {

enum class ExclusionKind : uint8_t { Ipv4 = 0, Ipv6 = 1, Invalid = 2 };

using CommandList = std::vector<std::vector<std::string>>;

// An IPv4 value holds a full stop and is a valid IPv4 CIDR; otherwise a value holding a colon
// must be a valid IPv6 CIDR; anything else is invalid.
ExclusionKind classifyExclusion(std::string_view value);

// The whole text is one address of `family` (AF_INET or AF_INET6), optionally followed by a
// slash and a prefix length that fits the family; nothing else may follow. Values reach the
// firewall programs as arguments and as lines of their input, so nothing but the range may pass.
[[nodiscard]] bool isValidCidr(std::string_view value, int family);

// All `count` characters are decimal digits without a leading zero, making at most 32 (AF_INET)
// or 128 (AF_INET6).
[[nodiscard]] bool isValidPrefixLength(const char* characters, size_t count, int family);

// Whether inet_pton of `family` accepts the text.
[[nodiscard]] bool isValidAddress(std::string_view text, int family);

// The values that classifyExclusion refuses, for the service: "refused exclusions: [<index>]
// '<value>', ..." with indexes into `values` from 0 and each value escaped and cut short, at most
// kMaxListedRefusals of them and then the count of the others. Empty when every value is valid.
inline constexpr size_t kMaxListedRefusals = 10;
inline constexpr size_t kRefusedValueBound = 64;
std::string describeRefusedExclusions(const std::vector<std::string>& values);

// Two commands per value, INPUT (-s) then OUTPUT (-d), each marked with the isolation comment.
// `program` is the iptables or ip6tables path; `remove` deletes instead of inserting.
CommandList buildExclusionRules(const std::vector<std::string>& values, const std::string& program,
                                bool remove);

// The same rules as buildExclusionRules, as the input of one "<restore program> --noflush" run,
// which applies them all or none. The values must have passed classifyExclusion.
std::string buildExclusionBatch(const std::vector<std::string>& values, bool remove);

// The values of `a` that `b` does not account for, sorted byte-wise; duplicates count, so a
// value twice in `a` and once in `b` comes out once.
std::vector<std::string> exclusionDifference(std::vector<std::string> a,
                                             std::vector<std::string> b);

}  // namespace Agent
