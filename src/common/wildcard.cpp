// The wildcard matcher and the case table.
//
// The matcher walks pattern and text together; only '*' recurses.  A '*'
// tries the rest of the pattern at every later text position; when none of
// them matches, the rest cannot match at any position an enclosing '*' could
// offer either (those are a subset), so MATCH_ABORT travels up and stops every
// outer retry.  That keeps patterns such as "*a*a*a*b" against "aaaa...a"
// linear per star instead of exponential.
#include "common/wildcard.h"

#include <cstring>
#include <string>

namespace kuv {

namespace {

inline unsigned char fold(unsigned char c, int exact_case) {
    return exact_case ? c : upper_table[c];
}

// Matches a class starting just after its '['.  On a hit sets *after to the
// pattern position after the closing ']'.  Returns false for a miss or for an
// unclosed class.
bool match_class(const unsigned char* p, unsigned char text_char, int exact_case,
                 const unsigned char** after) {
    bool negated = false;
    if (*p == '!' || *p == '^') {
        negated = true;
        ++p;
    }
    // Find the closing ']'; a backslash takes the next character into the
    // class, but never the terminator.
    const unsigned char* close = p;
    while (*close != '\0' && *close != ']') {
        if (*close == '\\' && close[1] != '\0') ++close;
        ++close;
    }
    if (*close != ']') return false;

    const unsigned char value = fold(text_char, exact_case);
    bool hit = false;
    bool escaped = (*p == '-');  // a leading '-' is a literal member
    bool have_start = false;
    unsigned char range_start = 0;
    unsigned char previous = 0;
    for (const unsigned char* m = p; m < close && !hit; ++m) {
        if (!escaped && *m == '\\') {
            escaped = true;
            continue;
        }
        // An unescaped '-' between two members makes a range; right before
        // the closing ']' it is an ordinary member.
        if (!escaped && *m == '-' && m + 1 < close) {
            have_start = true;
            range_start = previous;
            continue;
        }
        const unsigned char member = *m;
        previous = member;
        if (m + 1 < close && m[1] == '-' && m + 2 < close) {
            // Starts a range with the member after the '-'.
            have_start = false;
            escaped = false;
            continue;
        }
        const unsigned low = have_start ? range_start : member;
        for (unsigned code = low; code <= member; ++code) {
            if (fold(static_cast<unsigned char>(code), exact_case) == value) {
                hit = true;
                break;
            }
        }
        escaped = false;
        have_start = false;
    }
    *after = close + 1;
    return hit != negated;
}

// The text ends at `te`: a name is its bytes, a NUL among them included.
int match_from(const unsigned char* p, const unsigned char* t, const unsigned char* te,
               int exact_case) {
    for (;;) {
        const unsigned char c = *p++;
        switch (c) {
            case '\0':
                return t == te ? MATCH_YES : MATCH_NO;
            case '?':
                if (t == te) return MATCH_NO;
                ++t;
                break;
            case '*': {
                // A run of stars is one star; without this "a**" would miss "a".
                while (*p == '*') ++p;
                if (*p == '\0') return MATCH_YES;
                for (; t != te; ++t) {
                    int r = match_from(p, t, te, exact_case);
                    if (r != MATCH_NO) return r;
                }
                return MATCH_ABORT;
            }
            case '[': {
                if (t == te) return MATCH_NO;
                const unsigned char* after = nullptr;
                if (!match_class(p, *t, exact_case, &after)) return MATCH_NO;
                p = after;
                ++t;
                break;
            }
            case '\\':
                if (*p == '\0') return MATCH_NO;
                if (t == te || fold(*p, exact_case) != fold(*t, exact_case)) return MATCH_NO;
                ++p;
                ++t;
                break;
            default:
                if (t == te || fold(c, exact_case) != fold(*t, exact_case)) return MATCH_NO;
                ++t;
                break;
        }
    }
}

}  // namespace

int match_here(const char* pattern, const char* text, int exact_case) {
    auto t = reinterpret_cast<const unsigned char*>(text);
    return match_from(reinterpret_cast<const unsigned char*>(pattern), t, t + std::strlen(text),
                      exact_case);
}

bool match_name(std::string_view pattern, std::string_view name, int exact_case) {
    std::string pattern_copy(pattern);
    std::string copy(name);
    if (pattern.find('.') != std::string_view::npos && name.find('.') == std::string_view::npos) {
        copy += '.';
    }
    auto t = reinterpret_cast<const unsigned char*>(copy.data());
    return match_from(reinterpret_cast<const unsigned char*>(pattern_copy.c_str()), t,
                      t + copy.size(), exact_case) == MATCH_YES;
}

std::optional<std::size_t> has_wildcard(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '\\') {
            if (i + 1 < name.size()) ++i;
        } else if (c == '?' || c == '*' || c == '[') {
            return i;
        }
    }
    return std::nullopt;
}

int compare_names(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const int ca = static_cast<unsigned char>(a[i]);
        const int cb = static_cast<unsigned char>(b[i]);
        if (ca != cb) return ca - cb;
    }
    // A name sorts before the longer names it begins, even where the next
    // byte of the longer one is a NUL: names are compared by all their bytes.
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace kuv
