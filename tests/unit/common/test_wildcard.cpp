// The wildcard matcher, the case table, compare_names and search_sorted.
#include "common/wildcard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kuv {
namespace {

struct MatchCase {
    const char* pattern;
    const char* name;
    int exact_case;
    bool expected;
};

class MatchNameTest : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchNameTest, Matches) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(match_name(c.pattern, c.name, c.exact_case), c.expected)
        << "pattern '" << c.pattern << "' name '" << c.name << "' exact " << c.exact_case;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MatchNameTest,
    testing::Values(
        // '*' runs across '/' and '.'.
        MatchCase{"*.c", "src/main.c", 0, true}, MatchCase{"*", "a.b", 0, true},
        MatchCase{"*", "", 0, true}, MatchCase{"a*", "a", 0, true}, MatchCase{"a**", "a", 0, true},
        MatchCase{"**", "", 0, true}, MatchCase{"*b", "aaa", 0, false},
        MatchCase{"*a*b", "xaxxb", 0, true},
        // The '.' rule: a name without '.' meets a pattern with one.
        MatchCase{"*.*", "makefile", 0, true}, MatchCase{"*", "makefile", 0, true},
        MatchCase{"readme.", "README", 0, true}, MatchCase{"*.", "a.c", 0, false},
        MatchCase{"*.c", "makefile", 0, false},
        // '?' takes exactly one character.
        MatchCase{"a?c", "ac", 0, false}, MatchCase{"a?c", "abc", 0, true},
        MatchCase{"a?c", "a/c", 0, true}, MatchCase{"?", "", 0, false},
        // Case.
        MatchCase{"x*.c", "XA.C", 0, true}, MatchCase{"x*.c", "XA.C", 1, false},
        MatchCase{"[a-c]x", "Bx", 0, true}, MatchCase{"[a-c]x", "Bx", 1, false},
        // Classes, negation, ranges.
        MatchCase{"[!a-c]x", "dx", 0, true}, MatchCase{"[!a-c]x", "ax", 0, false},
        MatchCase{"[^a-c]x", "ax", 0, false}, MatchCase{"[abc]", "b", 0, true},
        MatchCase{"[abc]", "d", 0, false}, MatchCase{"[c-a]", "b", 0, false},
        MatchCase{"[a-c]", "", 0, false}, MatchCase{"[!a]", "", 0, false},
        // '-' first or last is literal.
        MatchCase{"[-a]", "-", 0, true}, MatchCase{"[-a]", "a", 0, true},
        MatchCase{"[-a]", "b", 0, false}, MatchCase{"[a-]", "a", 0, true},
        MatchCase{"[a-]", "-", 0, true}, MatchCase{"[a-]", "b", 0, false},
        MatchCase{"[!a-]", "-", 0, false}, MatchCase{"[!a-]", "b", 0, true},
        // ']' closes at once; an escaped ']' is a member.
        MatchCase{"[]a]", "]", 0, false}, MatchCase{"[]a]", "a", 0, false},
        MatchCase{"[\\]a]", "]", 0, true}, MatchCase{"[\\]a]", "a", 0, true},
        MatchCase{"[\\]a]", "b", 0, false},
        // Unclosed classes and trailing escapes match nothing, and never
        // read past the end of the pattern.
        MatchCase{"[abc", "a", 0, false}, MatchCase{"[a\\", "a", 0, false},
        MatchCase{"[\\", "\\", 0, false}, MatchCase{"a\\", "a", 0, false},
        MatchCase{"a\\", "a\\", 0, false},
        // Escapes make the next character literal.
        MatchCase{"\\*", "*", 0, true}, MatchCase{"\\*", "a", 0, false},
        MatchCase{"a\\?c", "a?c", 0, true}, MatchCase{"a\\?c", "abc", 0, false},
        // Bytes above 127 fold to themselves.
        MatchCase{"\xe4*", "\xe4x", 0, true}, MatchCase{"\xe4*", "\xc4x", 0, false}));

TEST(MatchHere, StarFailureAbortsOuterRetries) {
    EXPECT_EQ(match_here("*b", "aaa", 0), MATCH_ABORT);
    EXPECT_EQ(match_here("a*b", "xb", 0), MATCH_NO);
    EXPECT_EQ(match_here("*a", "ba", 0), MATCH_YES);
}

TEST(MatchHere, PathologicalPatternFinishes) {
    // Without the abort rule this is exponential in the number of stars: it
    // would not finish in any reasonable time.
    std::string pattern;
    for (int i = 0; i < 40; ++i) pattern += "*a";
    pattern += "*c";
    std::string text(4000, 'a');
    text += 'b';
    EXPECT_EQ(match_here(pattern.c_str(), text.c_str(), 0), MATCH_ABORT);
    EXPECT_FALSE(match_name(pattern, text, 0));
}

TEST(HasWildcard, FindsFirstUnescaped) {
    EXPECT_FALSE(has_wildcard("plain/name.c"));
    EXPECT_EQ(has_wildcard("src/*/x?.h"), 4u);
    EXPECT_EQ(has_wildcard("a[bc]"), 1u);
    EXPECT_EQ(has_wildcard("\\*x?"), 3u);
    EXPECT_FALSE(has_wildcard("\\*"));
    EXPECT_FALSE(has_wildcard("trailing\\"));
}

TEST(CaseTable, LowerHalfFoldsLettersOnly) {
    for (int c = 0; c < 256; ++c) {
        int expected = (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
        EXPECT_EQ(upper_table[c], expected) << c;
    }
}

TEST(CompareNames, BytewiseCaseSensitiveAndPrefixesFirst) {
    EXPECT_EQ(compare_names("Readme", "Readme"), 0);
    EXPECT_NE(compare_names("Readme", "README"), 0);
    // Upper case sorts before lower case, as the bytes do.
    EXPECT_LT(compare_names("README", "Readme"), 0);
    EXPECT_GT(compare_names("abc", "ABD"), 0);
    EXPECT_LT(compare_names("abc", "abd"), 0);
    EXPECT_LT(compare_names("dir", "dir/a"), 0);
    EXPECT_GT(compare_names("dir/a", "dir"), 0);
    EXPECT_EQ(compare_names("", ""), 0);
    // Bytes compare unsigned: 0xe4 sorts after 'z'.
    EXPECT_GT(compare_names("\xe4", "z"), 0);
}

int compare_ints(int key, int element) {
    return key < element ? -1 : (key > element ? 1 : 0);
}

TEST(SearchSorted, FindsEveryElementAndNothingElse) {
    for (std::size_t n = 1; n <= 9; ++n) {
        std::vector<int> table;
        for (std::size_t i = 0; i < n; ++i) table.push_back(static_cast<int>(10 * (i + 1)));
        for (std::size_t i = 0; i < n; ++i) {
            auto found = search_sorted(table[i], table, compare_ints);
            ASSERT_TRUE(found) << n << " " << i;
            EXPECT_EQ(*found, i);
        }
        // Below the first, between elements, above the last.
        EXPECT_FALSE(search_sorted(5, table, compare_ints)) << n;
        EXPECT_FALSE(search_sorted(15, table, compare_ints)) << n;
        EXPECT_FALSE(search_sorted(static_cast<int>(10 * n + 5), table, compare_ints)) << n;
    }
    EXPECT_FALSE(search_sorted(1, std::vector<int>{}, compare_ints));
}

}  // namespace
}  // namespace kuv
