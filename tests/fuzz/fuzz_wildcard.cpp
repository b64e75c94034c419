// The wildcard matcher on arbitrary patterns and texts.  Input: one flag byte
// (bit 0 exact case), then the pattern, a NUL, and the text.  Besides running
// clean under the sanitizers, a match must survive two rewritings: folding
// cannot lose a match that exact case found (outside classes, whose negation
// turns that around), and a text with every character escaped is a pattern
// that matches exactly that text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/wildcard.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int exact_case = data[0] & 1;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t split = input.find('\0');
    const std::string pattern(input.substr(0, split));
    std::string text;
    if (split != std::string_view::npos) {
        text = std::string(input.substr(split + 1));
        text = text.substr(0, text.find('\0'));
    }

    const int result = kuv::match_here(pattern.c_str(), text.c_str(), exact_case);
    check(result == kuv::MATCH_NO || result == kuv::MATCH_YES || result == kuv::MATCH_ABORT);
    if (exact_case && result == kuv::MATCH_YES && pattern.find('[') == std::string::npos) {
        check(kuv::match_here(pattern.c_str(), text.c_str(), 0) == kuv::MATCH_YES);
    }
    (void)kuv::match_name(pattern, text, exact_case);

    auto wildcard = kuv::has_wildcard(pattern);
    if (wildcard) {
        const char c = pattern[*wildcard];
        check(c == '*' || c == '?' || c == '[');
    }

    std::string escaped;
    for (char c : text) {
        escaped += '\\';
        escaped += c;
    }
    check(!kuv::has_wildcard(escaped));
    check(kuv::match_here(escaped.c_str(), text.c_str(), exact_case) == kuv::MATCH_YES);
    check(kuv::compare_names(text, text) == 0);
    return 0;
}
