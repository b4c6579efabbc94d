#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/utf8_text.h"

// Appends protobuf wire format straight to a byte string: the bytes that the protobuf library
// writes for a message whose fields are written here in ascending field number, with proto3's
// rules (a singular scalar or text that is zero or empty is left out; a sub-message that is begun
// is written even when empty; every element of a repeated field is written). Building and
// destroying message objects for every record costs more than compressing and writing it, so the
// record kinds that come in floods are written this way.
class WireWriter {
public:
    explicit WireWriter(std::string& out) : out_(out) {}

    void uint64Field(uint32_t number, uint64_t value) {
        if (value != 0) {
            tag(number, kVarint);
            varint(value);
        }
    }
    // int32 and enum fields: a negative value is sign-extended to ten bytes.
    void int32Field(uint32_t number, int32_t value) {
        uint64Field(number, static_cast<uint64_t>(static_cast<int64_t>(value)));
    }
    void boolField(uint32_t number, bool value) { uint64Field(number, value ? 1 : 0); }

    // A singular string field of text from the host, made well-formed UTF-8.
    void textField(uint32_t number, std::string_view text) {
        if (!text.empty()) {
            textElement(number, text);
        }
    }
    // One element of a repeated string field, made well-formed UTF-8.
    void textElement(uint32_t number, std::string_view text) {
        if (Agent::isValidUtf8(text)) {
            rawElement(number, text);
        } else {
            rawElement(number, Agent::toValidUtf8(text));
        }
    }
    // One element of a repeated string field, or a singular one that is never empty, as it is.
    void rawElement(uint32_t number, std::string_view bytes) {
        tag(number, kLengthDelimited);
        varint(bytes.size());
        out_.append(bytes.data(), bytes.size());
    }

    // Begins a sub-message; its fields follow, then end() with the returned mark.
    [[nodiscard]] std::size_t begin(uint32_t number) {
        tag(number, kLengthDelimited);
        out_.push_back('\0');
        return out_.size();
    }
    // Writes the length of the sub-message begun at `mark` in front of its fields.
    void end(std::size_t mark) {
        const uint64_t length = out_.size() - mark;
        if (length < 0x80) {
            out_[mark - 1] = static_cast<char>(length);
            return;
        }
        char bytes[10];
        const std::size_t count = encodeVarint(length, bytes);
        out_.insert(mark, count - 1, '\0');
        for (std::size_t i = 0; i < count; ++i) {
            out_[mark - 1 + i] = bytes[i];
        }
    }

private:
    static constexpr uint32_t kVarint = 0;
    static constexpr uint32_t kLengthDelimited = 2;

    static std::size_t encodeVarint(uint64_t value, char* bytes) {
        std::size_t count = 0;
        while (value >= 0x80) {
            bytes[count++] = static_cast<char>(value | 0x80);
            value >>= 7;
        }
        bytes[count++] = static_cast<char>(value);
        return count;
    }
    void varint(uint64_t value) {
        char bytes[10];
        out_.append(bytes, encodeVarint(value, bytes));
    }
    void tag(uint32_t number, uint32_t wireType) { varint(uint64_t{number} << 3 | wireType); }

    std::string& out_;
};
