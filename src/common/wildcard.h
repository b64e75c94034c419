// The wildcard matcher, the case table of the MS-DOS 8.3 names and of the
// optional case-insensitive matching, the byte-wise comparison of names, and
// the halving search over sorted tables.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kuv {

enum MatchResult : int { MATCH_NO = 0, MATCH_YES = 1, MATCH_ABORT = 2 };

// The exact_case argument of the matcher.  Names on this host are bytes and
// compare case-sensitively: the archiver always matches with CASE_EXACT.
inline constexpr int CASE_FOLDED = 0;
inline constexpr int CASE_EXACT = 1;

// Entry c is the upper-case form of byte c: 'a'..'z' fold to 'A'..'Z';
// bytes 128..255 map to themselves (names are UTF-8 bytes).
inline constexpr std::array<unsigned char, 256> upper_table = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return table;
}();

// The recursive matcher: '*' (any run, '/' included), '?', '[...]' classes
// with ranges, '!'/'^' negation and backslash escapes.  A '-' first or last in
// a class is a member; a class that ends at once ("[]") holds nothing; an
// unclosed class or a trailing backslash matches nothing.  Characters are
// folded through upper_table unless exact_case is 1.  `pattern` and `text` are
// NUL-terminated.  MATCH_ABORT: a '*' found no position for the rest of the
// pattern, so no enclosing '*' needs to try further.
[[nodiscard]] int match_here(const char* pattern, const char* text, int exact_case);

// True when the whole name matches, all its bytes (a NUL in it is a byte
// like any other); a name without a '.' meets a pattern that holds one as if
// it ended in '.'.
[[nodiscard]] bool match_name(std::string_view pattern, std::string_view name, int exact_case);

// Position of the first unescaped '?', '*' or '[', or none.
[[nodiscard]] std::optional<std::size_t> has_wildcard(std::string_view name);

// Names compare as bytes (unsigned), case-sensitively, by their full length:
// a name sorts before the longer names it begins (also when a NUL byte
// follows).  Returns <0, 0 or >0.
[[nodiscard]] int compare_names(std::string_view a, std::string_view b);

// Binary search: `compare(key, element)` returns <0, 0 or >0.  The index of an
// element that compares equal, or none.
template <class T, class Key, class Compare>
[[nodiscard]] std::optional<std::size_t> search_sorted(const Key& key, const std::vector<T>& table,
                                                       Compare compare) {
    if (table.empty()) return std::nullopt;
    std::size_t low = 0;
    std::size_t high = table.size() - 1;
    while (low <= high) {
        std::size_t middle = low + (high - low) / 2;
        int c = compare(key, table[middle]);
        if (c == 0) return middle;
        if (c < 0) {
            if (middle == 0) break;  // never step below the first element
            high = middle - 1;
        } else {
            low = middle + 1;
        }
    }
    return std::nullopt;
}

}  // namespace kuv
