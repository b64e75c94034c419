// The sorted index and the lookup by name: case folding, prefix order, the
// descending order of the moved-file removal, and entries added later.
#include <gtest/gtest.h>

#include <algorithm>

#include "archive/lookup.h"
#include "common/wildcard.h"
#include "support/archive_bytes.h"

namespace kuv {
namespace {

// Tests the sorted index and the lookup by name on entries written straight into the fixture's
// archive state. Each test appends entries with add, calls build_sorted_entries to fill
// sorted_entries, then queries through find_entry and the compare functions. The expected order is
// plain byte order: uppercase before lowercase, a prefix before any longer name, and a NUL counted
// as a byte of the name. Entries appended after a build are not found by that build's index.
class Lookup : public ::testing::Test {
  protected:
    // name_length is set beside the stored name and narrowed to 16 bits, since the tests build
    // entries without reading an archive.
    ArchiveEntry& add(const std::string& name) {
        ArchiveEntry& e = archive_state.entry_list.emplace_back();
        e.set_stored_name(name);
        e.name_length = static_cast<uint16_t>(name.size());
        return e;
    }

    // Reads sorted_entries rather than entry_list, so the result shows the order
    // build_sorted_entries produced.
    std::vector<std::string> sorted_names() const {
        std::vector<std::string> names;
        for (const ArchiveEntry* e : archive_state.sorted_entries)
            names.emplace_back(e->stored_name());
        return names;
    }

    // Must stay above the two references below: members initialize in declaration order, and
    // settings and archive_state bind into this object.
    test::ArchiveStateFixture state;
    // The run's objects under the names the tests use.
    RunSettings& settings = state.settings;
    ArchiveState& archive_state = state.archive_state;
    int read_archive() { return state.read_archive(); }
    std::size_t entry_count() const { return state.entry_count(); }
    // Qualified with kuv:: so the call reaches the free function and not this member of the same
    // name.
    ArchiveEntry* find_entry(std::string_view name) { return kuv::find_entry(archive_state, name); }
    int build_sorted_entries() { return kuv::build_sorted_entries(archive_state); }
};

// Looked up before any index is built, and again after building an empty one.
TEST_F(Lookup, EmptyArchiveFindsNothing) {
    EXPECT_EQ(find_entry("a"), nullptr);
    ASSERT_EQ(build_sorted_entries(), E_OK);
    EXPECT_TRUE(archive_state.sorted_entries.empty());
    EXPECT_EQ(find_entry(""), nullptr);
}

TEST_F(Lookup, ANameWithANulIsItsFullLength) {
    using namespace std::string_literals;
    // A stored name holding a NUL is neither found nor matched by the part
    // before the NUL: "safe" must not select "safe\0/../x".
    add("safe\0/../x"s);
    add("safe/a"s);
    ASSERT_EQ(build_sorted_entries(), E_OK);
    // "safe" sorts before "safe\0/../x" as its prefix, so a lookup that stopped at the NUL would
    // wrongly find it.
    EXPECT_EQ(find_entry("safe"), nullptr);
    ArchiveEntry* e = find_entry("safe\0/../x"s);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stored_name(), "safe\0/../x"s);
    const std::vector<std::string> order{"safe\0/../x"s, "safe/a"};
    EXPECT_EQ(sorted_names(), order);
    struct MatchCase {
        const char* pattern;
        bool matches;
    };
    for (MatchCase c :
         {MatchCase{"safe", false}, MatchCase{"safe?", false}, MatchCase{"safe*", true},
          MatchCase{"safe?/../x", true}, MatchCase{"*x", true}, MatchCase{"s[a]fe", false}}) {
        // "safe?" fails because ? takes the NUL and "/../x" is left over; "safe?/../x" matches, so
        // ? does match a NUL byte.
        EXPECT_EQ(match_name(c.pattern, "safe\0/../x"s, CASE_EXACT), c.matches) << c.pattern;
    }
    EXPECT_LT(compare_names("safe", "safe\0"s), 0);
    EXPECT_GT(compare_names("safe\0"s, "safe"), 0);
}

TEST_F(Lookup, SortedByBytesWithPrefixFirstAndFoundInExactCase) {
    for (const char* n :
         {"doc/a.txt", "Zeta", "doc", "alpha", "doc/", "Beta.c", "b", "A.txt", "a.txt"}) {
        add(n);
    }
    ASSERT_EQ(build_sorted_entries(), E_OK);
    // 'Z' (0x5A) sorts before 'a' (0x61), and "doc" < "doc/" < "doc/a.txt" because each is a
    // prefix of the next.
    const std::vector<std::string> order{"A.txt", "Beta.c", "Zeta", "a.txt",    "alpha",
                                         "b",     "doc",    "doc/", "doc/a.txt"};
    EXPECT_EQ(sorted_names(), order);
    for (const std::string& n : order) {
        ArchiveEntry* e = find_entry(n);
        ASSERT_NE(e, nullptr) << n;
        EXPECT_EQ(e->stored_name(), n);
    }
    // Case twins are two entries; another case finds nothing.
    EXPECT_NE(find_entry("A.txt"), find_entry("a.txt"));
    // "do", "doc/a" and "a" are prefixes of stored names; lookup needs the whole name in exact
    // case.
    for (const char* n :
         {"BETA.C", "zeta", "DOC/A.TXT", "A.TXT", "do", "doc/a", "a", "zz", "", "0"})
        EXPECT_EQ(find_entry(n), nullptr) << n;
}

TEST_F(Lookup, DescendingPutsContentsBeforeTheirDirectory) {
    std::vector<ArchiveEntry*> v;
    for (const char* n : {"doc", "doc/", "doc/a.txt"}) v.push_back(&add(n));
    // The descending comparator places "doc/a.txt" first, so contents come before the directory
    // that holds them.
    std::sort(v.begin(), v.end(), [](const ArchiveEntry* a, const ArchiveEntry* b) {
        return compare_entries_descending(a, b) < 0;
    });
    EXPECT_EQ(v[0]->stored_name(), "doc/a.txt");
    EXPECT_EQ(v[1]->stored_name(), "doc/");
    EXPECT_EQ(v[2]->stored_name(), "doc");
    EXPECT_GT(compare_entries(v[0], v[2]), 0);
    EXPECT_EQ(compare_name_to_entry("doc", v[2]), 0);
    // "DOC" is smaller because uppercase bytes sort below lowercase.
    EXPECT_LT(compare_name_to_entry("DOC", v[2]), 0);
}

TEST_F(Lookup, EntriesAddedAfterTheIndexAreNotFound) {
    add("old");
    ASSERT_EQ(build_sorted_entries(), E_OK);
    add("new");
    EXPECT_NE(find_entry("old"), nullptr);
    EXPECT_EQ(find_entry("new"), nullptr);
}

TEST_F(Lookup, ManyEntriesBeyondTheOldTableLimit) {
    for (int i = 0; i < 20000; ++i) add("f" + std::to_string(i));
    ASSERT_EQ(build_sorted_entries(), E_OK);
    EXPECT_EQ(archive_state.sorted_entries.size(), 20000u);
    EXPECT_TRUE(std::is_sorted(
        archive_state.sorted_entries.begin(), archive_state.sorted_entries.end(),
        [](const ArchiveEntry* a, const ArchiveEntry* b) { return compare_entries(a, b) < 0; }));
    // 16383 and 16384 lie on either side of 2^14; each name is also looked up with an uppercase F,
    // which must miss.
    for (int i : {0, 1, 16383, 16384, 19999}) {
        ArchiveEntry* e = find_entry("f" + std::to_string(i));
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(e->stored_name(), "f" + std::to_string(i));
        EXPECT_EQ(find_entry("F" + std::to_string(i)), nullptr) << i;
    }
}

}  // namespace
}  // namespace kuv
