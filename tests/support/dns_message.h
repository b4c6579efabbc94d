#pragma once

// Pieces of DNS messages in wire form, for tests that parse, capture or serve them. Each returns
// bytes to concatenate, so a test can also build the malformed messages it needs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace TestSupport {

constexpr uint16_t kDnsTypeA = 1;
constexpr uint16_t kDnsTypeCname = 5;
constexpr uint16_t kDnsTypeAaaa = 28;
constexpr uint16_t kDnsResponseFlags = 0x8180;  // response, recursion desired and available
constexpr uint16_t kDnsQueryFlags = 0x0100;

std::string be16(uint16_t value);

// Labels of the dotted name, each behind its length byte, and the closing zero byte.
std::string dnsName(std::string_view dotted);
// A compression pointer to `offset`.
std::string dnsPointer(uint16_t offset);

std::string dnsHeader(uint16_t flags, uint16_t questions, uint16_t answers, uint16_t id = 0x1234);
// `name` in wire form (dnsName or dnsPointer output), type and class IN.
std::string dnsQuestion(const std::string& name, uint16_t type = kDnsTypeA);
// `owner` in wire form; class IN, TTL 60, RDLENGTH from `data`.
std::string dnsAnswer(const std::string& owner, uint16_t type, const std::string& data);

// Four or sixteen address bytes from text ("192.0.2.1", "2001:db8::1").
std::string addressBytes(const std::string& text);

// A response to an A question for `name` with one A answer per address, each owned by a pointer to
// the question's name.
std::string dnsResponse(const std::string& name, const std::vector<std::string>& ipv4Addresses,
                        uint16_t id = 0x1234);

}  // namespace TestSupport
