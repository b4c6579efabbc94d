#pragma once

#include <string>
#include <vector>

#include "dpi/parse/dns_parser.h"

// Every length and offset is checked against the message before it is used, and a name follows
// at most two compression pointers, so hostile input ends in a bounded number of steps.
class DnsParserImpl final : public DnsParser {
public:
    DnsParserImpl() = default;
    explicit DnsParserImpl(Listener& listener) : listener_(&listener) {}

    [[nodiscard]] int parse(const uint8_t* message, size_t length) override;
    [[nodiscard]] int parse(const uint8_t* message, size_t length, DnsRecords& records) override;

    // The dotted text of the name at `offset` (no trailing dot; labels copied as they stand): its
    // length, 0 for the root name, or -1 when the name breaks a rule. `wireSize`, when the result
    // is not -1, is the number of bytes the name occupies at `offset` (up to its zero byte or its
    // first compression pointer).
    static int readName(std::string& out, size_t offset, const uint8_t* message, size_t length,
                        size_t& wireSize);

private:
    static int parseQuestions(const uint8_t* message, size_t length, size_t count,
                              std::vector<std::string>& names, size_t& answerStart);
    static void parseAnswers(const uint8_t* message, size_t length, size_t start, size_t count,
                             std::string reportingName, DnsRecords& records);

    Listener* listener_ = nullptr;  // not owned; none in the program
};
