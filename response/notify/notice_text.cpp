/*
 * Cuts the reason at its first NUL, then copies it byte by byte, dropping C0 controls, DEL and
 * each two-byte UTF-8 C1 sequence.
 */
#include "response/notify/notice_text.h"

namespace Agent {

std::string noticeText(std::string_view reason) {
    const size_t nul = reason.find('\0');
    if (nul != std::string_view::npos) {
        reason = reason.substr(0, nul);
    }
    std::string text;
    text.reserve(reason.size());
    for (size_t i = 0; i < reason.size(); ++i) {
        const auto byte = static_cast<unsigned char>(reason[i]);
        if (byte < 0x20 || byte == 0x7f) {
            continue;
        }
        // Both bytes are skipped: C2 85 vanishes, C2 A9 is kept whole, and a C2 at the very end is
        // kept.
        if (byte == 0xc2 && i + 1 < reason.size()) {
            const auto next = static_cast<unsigned char>(reason[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                ++i;
                continue;
            }
        }
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

}  // namespace Agent
