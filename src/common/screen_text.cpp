// The terminal-safe form of names and comments.
#include "common/screen_text.h"

#include <cstdint>

namespace kuv {

std::size_t utf8_sequence_length(std::string_view text) {
    if (text.empty()) return 0;
    auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
    uint8_t b0 = byte(0);
    if (b0 < 0x80) return 1;
    std::size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) low = 0xA0;   // overlong below U+0800
        if (b0 == 0xED) high = 0x9F;  // the surrogates U+D800-U+DFFF
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;   // overlong below U+10000
        if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;  // a continuation byte, an overlong lead (C0, C1) or F5-FF
    }
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

std::string screen_text(std::string_view text, ScreenLines lines) {
    std::string out;
    out.reserve(text.size());
    const bool multiline = lines == ScreenLines::multiline;
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<uint8_t>(text[i]);
        if (b < 0x20 || b == 0x7F) {
            bool kept = multiline && (b == '\n' || b == '\t' ||
                                      (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n'));
            out += kept ? static_cast<char>(b) : '?';
            ++i;
            continue;
        }
        std::size_t length = utf8_sequence_length(text.substr(i));
        if (length == 0) {
            out += '?';
            ++i;
        } else if (length == 2 && b == 0xC2 && static_cast<uint8_t>(text[i + 1]) <= 0x9F) {
            out += '?';  // U+0080-U+009F: the C1 controls
            i += 2;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace kuv
