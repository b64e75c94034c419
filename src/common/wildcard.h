// The wildcard matcher, the case table behind every case-insensitive
// comparison, and the halving search over sorted tables.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kuv {

enum MatchResult : int { MATCH_NO = 0, MATCH_YES = 1, MATCH_ABORT = 2 };

// Entry c is the upper-case form of byte c: 'a'..'z' fold to 'A'..'Z';
// bytes 128..255 map to themselves (names are UTF-8 bytes).
extern unsigned char upper_table[256];

// Fills upper_table; called first thing at start.
void build_case_tables();

// The recursive matcher: '*' (any run, '/' included), '?', '[...]' classes
// with ranges, '!'/'^' negation and backslash escapes.  A '-' first or last in
// a class is a member; a class that ends at once ("[]") holds nothing; an
// unclosed class or a trailing backslash matches nothing.  Characters are
// folded through upper_table unless exact_case is 1.  `pattern` and `text` are
// NUL-terminated.  MATCH_ABORT: a '*' found no position for the rest of the
// pattern, so no enclosing '*' needs to try further.
[[nodiscard]] int match_here(const char* pattern, const char* text, int exact_case);

// True when the whole name matches; a name without a '.' meets a pattern that
// holds one as if it ended in '.'.
[[nodiscard]] bool match_name(std::string_view pattern, std::string_view name, int exact_case);

// Position of the first unescaped '?', '*' or '[', or none.
[[nodiscard]] std::optional<std::size_t> has_wildcard(std::string_view name);

// Case-insensitive comparison through upper_table; the end of the shorter
// name compares as a 0 byte.
[[nodiscard]] int compare_folded(std::string_view a, std::string_view b);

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
