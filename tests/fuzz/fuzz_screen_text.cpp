// The screen cleaner that both programs pass names, comments and warnings
// through: whatever the bytes, what comes out is well-formed UTF-8 without
// a C0 control (but the line ends a comment keeps), DEL or C1 control; it
// is no longer than what went in, cleaning it again changes nothing, and a
// printable text passes unchanged.  The checks decode the output on their
// own rather than through the cleaner's helpers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/screen_text.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Decodes `text` as UTF-8, aborting on anything malformed; calls `seen` with
// each code point and the index of its first byte.
template <class Seen>
void decode(std::string_view text, Seen seen) {
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<uint8_t>(text[i]);
        int more = b < 0x80           ? 0
                   : (b >> 5) == 0x6  ? 1
                   : (b >> 4) == 0xE  ? 2
                   : (b >> 3) == 0x1E ? 3
                                      : -1;
        check(more >= 0 && i + static_cast<std::size_t>(more) < text.size() + (more == 0 ? 1 : 0));
        check(i + static_cast<std::size_t>(more) < text.size());
        uint32_t cp = more == 0 ? b : b & (0x3F >> more);
        for (int k = 1; k <= more; ++k) {
            auto c = static_cast<uint8_t>(text[i + static_cast<std::size_t>(k)]);
            check((c & 0xC0) == 0x80);
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr uint32_t least[4] = {0, 0x80, 0x800, 0x10000};
        check(cp >= least[more] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF));
        seen(cp, i);
        i += static_cast<std::size_t>(more) + 1;
    }
}

void check_clean(std::string_view out, bool multiline) {
    decode(out, [&](uint32_t cp, std::size_t i) {
        bool line_end = multiline && (cp == '\n' || cp == '\t' ||
                                      (cp == '\r' && i + 1 < out.size() && out[i + 1] == '\n'));
        check(line_end || (cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp <= 0x9F)));
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using kuv::ScreenLines;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (ScreenLines lines : {ScreenLines::one_line, ScreenLines::multiline}) {
        std::string out = kuv::screen_text(text, lines);
        check(out.size() <= text.size());
        check_clean(out, lines == ScreenLines::multiline);
        check(kuv::screen_text(out, lines) == out);
    }
    check(kuv::shown_name(text) == kuv::screen_text(text));
    bool printable_ascii = true;
    for (char c : text) printable_ascii = printable_ascii && c >= 0x20 && c < 0x7F;
    if (printable_ascii) check(kuv::screen_text(text) == text);
    return 0;
}
