#include "shared/utf8_text.h"

#include <cstdint>
#include <cstring>

namespace Agent {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Skips the ASCII run starting at pos, eight bytes at a time while it can.
size_t skipAscii(const unsigned char* p, size_t pos, size_t size) {
    constexpr uint64_t kHighBits = 0x8080808080808080ULL;
    while (pos + 8 <= size) {
        uint64_t word;
        std::memcpy(&word, p + pos, sizeof word);
        if (word & kHighBits) {
            break;
        }
        pos += 8;
    }
    while (pos < size && p[pos] < 0x80) {
        ++pos;
    }
    return pos;
}

// Length of the well-formed sequence at pos (pos < size, p[pos] >= 0x80), or 0 when it is
// ill-formed; then *subpart is the length of the maximal ill-formed subpart to replace (at least
// 1).
size_t sequenceAt(const unsigned char* p, size_t pos, size_t size, size_t* subpart) {
    const unsigned char lead = p[pos];
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0)
            lo = 0xA0;  // overlong below U+0800
        else if (lead == 0xED)
            hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0)
            lo = 0x90;  // overlong below U+10000
        else if (lead == 0xF4)
            hi = 0x8F;  // above U+10FFFF
    } else {
        *subpart = 1;  // continuation byte out of place, C0/C1, F5..FF
        return 0;
    }
    size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= size) {
            break;
        }
        const unsigned char c = p[pos + i];
        const bool fits = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!fits) {
            break;
        }
    }
    if (i > need) {
        return need + 1;
    }
    *subpart = i;
    return 0;
}

// Offset of the first ill-formed byte, or size when there is none.
size_t firstInvalid(const unsigned char* p, size_t size) {
    size_t pos = 0;
    while (true) {
        pos = skipAscii(p, pos, size);
        if (pos >= size) {
            return size;
        }
        size_t subpart = 0;
        const size_t n = sequenceAt(p, pos, size, &subpart);
        if (n == 0) {
            return pos;
        }
        pos += n;
    }
}

// The repaired copy of text, whose first ill-formed byte is at offset bad.
std::string repairedFrom(std::string_view text, size_t bad) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    std::string out;
    out.reserve(size + 8);
    out.append(text.data(), bad);
    size_t pos = bad;
    while (pos < size) {
        const size_t ascii = skipAscii(p, pos, size);
        out.append(text.data() + pos, ascii - pos);
        pos = ascii;
        if (pos >= size) {
            break;
        }
        size_t subpart = 0;
        const size_t n = sequenceAt(p, pos, size, &subpart);
        if (n != 0) {
            out.append(text.data() + pos, n);
            pos += n;
        } else {
            out.append(kReplacement);
            pos += subpart;
        }
    }
    return out;
}

size_t firstInvalid(std::string_view text) {
    return firstInvalid(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace

bool isValidUtf8(std::string_view text) { return firstInvalid(text) == text.size(); }

std::string toValidUtf8(std::string_view text) {
    const size_t bad = firstInvalid(text);
    return bad == text.size() ? std::string(text) : repairedFrom(text, bad);
}

bool makeValidUtf8(std::string& text) {
    const size_t bad = firstInvalid(text);
    if (bad == text.size()) {
        return false;
    }
    text = repairedFrom(text, bad);
    return true;
}

}  // namespace Agent
