#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "shared/utf8_text.h"

// Protobuf wire format written straight from the records: the bytes that the protobuf library
// writes for a message whose fields are written here in ascending field number, with proto3's
// rules (a singular scalar or text that is zero or empty is left out; a sub-message that is begun
// is written even when empty; every element of a repeated field is written). Building and
// destroying message objects for every record costs more than compressing and writing it, so the
// record kinds that come in floods are written this way.
//
// A message is written in two passes over the same code, as the library does: WireSizer counts
// the bytes and notes the length of every sub-message in the order they are begun, then
// WireWriter writes them into space made once. Both offer the same calls.

namespace Wire {

inline std::size_t varintSize(uint64_t value) {
    // Seven bits per byte: the bits in use, rounded up to sevens.
    const unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(value | 1));
    return (bits + 6) / 7;
}

// Most texts are plain ASCII, which is well-formed UTF-8; this answers that without the full
// check, eight bytes at a time.
inline bool isAscii(std::string_view text) {
    const char* bytes = text.data();
    const std::size_t size = text.size();
    uint64_t seen = 0;
    if (size >= 8) {
        for (std::size_t at = 0; at + 8 <= size; at += 8) {
            uint64_t word;
            std::memcpy(&word, bytes + at, sizeof word);
            seen |= word;
        }
        // The last eight bytes, some of them seen already: a partial word copied into a local
        // would be read back before its byte stores can be forwarded, which costs more.
        uint64_t last;
        std::memcpy(&last, bytes + size - 8, sizeof last);
        seen |= last;
    } else {
        for (std::size_t at = 0; at < size; ++at) {
            seen |= static_cast<unsigned char>(bytes[at]);
        }
    }
    return (seen & 0x8080808080808080ULL) == 0;
}

inline bool isWellFormed(std::string_view text) {
    return isAscii(text) || Agent::isValidUtf8(text);
}

// The length that a text not well-formed has once repaired.
[[gnu::noinline]] inline std::size_t repairedSize(std::string_view text) {
    return Agent::toValidUtf8(text).size();
}

constexpr uint32_t kVarintType = 0;
constexpr uint32_t kLengthDelimitedType = 2;

constexpr uint64_t tagOf(uint32_t number, uint32_t wireType) {
    return uint64_t{number} << 3 | wireType;
}

}  // namespace Wire

// The field forms that come down to a varint field or a text element, written once for the
// sizer and the writer, so that what one counts is what the other writes.
template <typename Pass>
class WireFieldForms {
public:
    void int32Field(uint32_t number, int32_t value) {
        pass().uint64Field(number, static_cast<uint64_t>(static_cast<int64_t>(value)));
    }
    void boolField(uint32_t number, bool value) { pass().uint64Field(number, value ? 1 : 0); }
    void textField(uint32_t number, std::string_view text) {
        if (!text.empty()) {
            pass().textElement(number, text);
        }
    }

private:
    Pass& pass() { return static_cast<Pass&>(*this); }
};

class WireSizer : public WireFieldForms<WireSizer> {
public:
    // `lengths` receives the sub-message lengths; it is emptied first.
    explicit WireSizer(std::vector<uint32_t>& lengths) : lengths_(lengths) { lengths_.clear(); }

    std::size_t size() const { return size_; }
    // Whether some text was not well-formed UTF-8 and is written repaired.
    bool repairs() const { return repairs_; }

    void uint64Field(uint32_t number, uint64_t value) {
        if (value != 0) {
            size_ +=
                Wire::varintSize(Wire::tagOf(number, Wire::kVarintType)) + Wire::varintSize(value);
        }
    }
    void textElement(uint32_t number, std::string_view text) {
        if (Wire::isWellFormed(text)) {
            rawElement(number, text.size());
        } else {
            repairs_ = true;
            rawElement(number, Wire::repairedSize(text));
        }
    }
    void rawElement(uint32_t number, std::string_view bytes) { rawElement(number, bytes.size()); }

    [[nodiscard]] std::size_t begin(uint32_t number) {
        size_ += Wire::varintSize(Wire::tagOf(number, Wire::kLengthDelimitedType));
        // Where the content starts, until end() replaces it by the content's length.
        lengths_.push_back(static_cast<uint32_t>(size_));
        return lengths_.size() - 1;
    }
    void end(std::size_t mark) {
        const uint32_t length = static_cast<uint32_t>(size_) - lengths_[mark];
        lengths_[mark] = length;
        size_ += Wire::varintSize(length);
    }

private:
    void rawElement(uint32_t number, std::size_t length) {
        size_ += Wire::varintSize(Wire::tagOf(number, Wire::kLengthDelimitedType)) +
                 Wire::varintSize(length) + length;
    }

    std::vector<uint32_t>& lengths_;
    std::size_t size_ = 0;
    bool repairs_ = false;
};

class WireWriter : public WireFieldForms<WireWriter> {
public:
    // Writes into the sizer's count of bytes, appended to `out`, after the same calls; the texts
    // are looked at again only when the sizer found one to repair.
    WireWriter(std::string& out, const WireSizer& sizer, const std::vector<uint32_t>& lengths)
        : lengths_(lengths), checkTexts_(sizer.repairs()) {
        const std::size_t size = sizer.size();
        const std::size_t start = out.size();
        out.resize(start + size);
        next_ = &out[start];
    }

    void uint64Field(uint32_t number, uint64_t value) {
        if (value != 0) {
            varint(Wire::tagOf(number, Wire::kVarintType));
            varint(value);
        }
    }
    void textElement(uint32_t number, std::string_view text) {
        if (!checkTexts_ || Wire::isWellFormed(text)) {
            rawElement(number, text);
        } else {
            writeRepaired(number, text);
        }
    }
    void rawElement(uint32_t number, std::string_view bytes) {
        varint(Wire::tagOf(number, Wire::kLengthDelimitedType));
        varint(bytes.size());
        std::memcpy(next_, bytes.data(), bytes.size());
        next_ += bytes.size();
    }

    [[nodiscard]] std::size_t begin(uint32_t number) {
        varint(Wire::tagOf(number, Wire::kLengthDelimitedType));
        varint(lengths_[begun_]);
        return begun_++;
    }
    void end(std::size_t /*mark*/) {}

private:
    [[gnu::noinline]] void writeRepaired(uint32_t number, std::string_view text) {
        rawElement(number, Agent::toValidUtf8(text));
    }
    void varint(uint64_t value) {
        while (value >= 0x80) {
            *next_++ = static_cast<char>(value | 0x80);
            value >>= 7;
        }
        *next_++ = static_cast<char>(value);
    }

    const std::vector<uint32_t>& lengths_;
    const bool checkTexts_;
    char* next_ = nullptr;
    std::size_t begun_ = 0;
};
