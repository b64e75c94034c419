// The sorted index and the lookup by name: case folding, prefix order, the
// descending order of the moved-file removal, and entries added later.
#include <gtest/gtest.h>

#include <algorithm>

#include "archive/lookup.h"
#include "common/wildcard.h"
#include "support/archive_bytes.h"

namespace kuv {
namespace {

// Tests fill the entry list through add and call build_sorted_entries before looking names up;
// entries added after the last build are not found.
class Lookup : public ::testing::Test {
  protected:
    // Runs before every test, because the comparisons below match names without regard to case.
    void SetUp() override { build_case_tables(); }

    ArchiveEntry& add(const std::string& name) {
        ArchiveEntry& e = archive_state.entry_list.emplace_back();
        // All three names get the same text; the tests read back only stored_name.
        e.stored_name = e.display_name = e.disk_name = name;
        e.name_length = static_cast<uint16_t>(name.size());
        return e;
    }

    std::vector<std::string> sorted_names() const {
        std::vector<std::string> names;
        // Gives the index order as stored names, which is the form the expected lists use.
        for (const ArchiveEntry* e : archive_state.sorted_entries) names.push_back(e->stored_name);
        return names;
    }

    test::ArchiveStateFixture state;
};

TEST_F(Lookup, EmptyArchiveFindsNothing) {
    EXPECT_EQ(find_entry("a"), nullptr);
    ASSERT_EQ(build_sorted_entries(), E_OK);
    // An empty entry list builds an empty index and reports no error.
    EXPECT_TRUE(archive_state.sorted_entries.empty());
    EXPECT_EQ(find_entry(""), nullptr);
}

TEST_F(Lookup, SortedWithPrefixFirstAndFoundWithoutRegardToCase) {
    for (const char* n : {"doc/a.txt", "Zeta", "doc", "alpha", "doc/", "Beta.c", "b"}) add(n);
    ASSERT_EQ(build_sorted_entries(), E_OK);
    // Case is ignored (alpha, b, Beta.c before doc), and a name sorts before the longer names it
    // begins: doc, then doc/, then doc/a.txt.
    EXPECT_EQ(sorted_names(), (std::vector<std::string>{"alpha", "b", "Beta.c", "doc", "doc/",
                                                        "doc/a.txt", "Zeta"}));
    for (const char* n : {"alpha", "b", "Beta.c", "doc", "doc/", "doc/a.txt", "Zeta"}) {
        ArchiveEntry* e = find_entry(n);
        ASSERT_NE(e, nullptr) << n;
        EXPECT_EQ(e->stored_name, n);
    }
    ASSERT_NE(find_entry("BETA.C"), nullptr);
    EXPECT_EQ(find_entry("BETA.C")->stored_name, "Beta.c");
    ASSERT_NE(find_entry("zeta"), nullptr);
    EXPECT_EQ(find_entry("DOC/A.TXT")->stored_name, "doc/a.txt");
    // Prefixes of stored names ("do", "doc/a") and the empty name match nothing; only a whole name
    // is found, in any case.
    for (const char* n : {"do", "doc/a", "a", "zz", "", "0"})
        EXPECT_EQ(find_entry(n), nullptr) << n;
}

TEST_F(Lookup, DescendingPutsContentsBeforeTheirDirectory) {
    std::vector<ArchiveEntry*> v;
    for (const char* n : {"doc", "doc/", "doc/a.txt"}) v.push_back(&add(n));
    // The descending comparison reverses the prefix order, so a directory's contents come before
    // the directory and doc comes last.
    std::sort(v.begin(), v.end(), [](const ArchiveEntry* a, const ArchiveEntry* b) {
        return compare_entries_descending(a, b) < 0;
    });
    EXPECT_EQ(v[0]->stored_name, "doc/a.txt");
    EXPECT_EQ(v[1]->stored_name, "doc/");
    EXPECT_EQ(v[2]->stored_name, "doc");
    // The ascending comparison agrees: doc/a.txt sorts after its prefix doc.
    EXPECT_GT(compare_entries(v[0], v[2]), 0);
    EXPECT_EQ(compare_name_to_entry("DOC", v[2]), 0);
}

TEST_F(Lookup, EntriesAddedAfterTheIndexAreNotFound) {
    add("old");
    ASSERT_EQ(build_sorted_entries(), E_OK);
    // Not in sorted_entries until build_sorted_entries runs again.
    add("new");
    EXPECT_NE(find_entry("old"), nullptr);
    EXPECT_EQ(find_entry("new"), nullptr);
}

TEST_F(Lookup, ManyEntriesBeyondTheOldTableLimit) {
    for (int i = 0; i < 20000; ++i) add("f" + std::to_string(i));
    ASSERT_EQ(build_sorted_entries(), E_OK);
    EXPECT_EQ(archive_state.sorted_entries.size(), 20000u);
    // Text order, not numeric: f1 comes before f10 and f100, and f10 before f2.
    EXPECT_TRUE(std::is_sorted(
        archive_state.sorted_entries.begin(), archive_state.sorted_entries.end(),
        [](const ArchiveEntry* a, const ArchiveEntry* b) { return compare_entries(a, b) < 0; }));
    for (int i : {0, 1, 16383, 16384, 19999}) {
        // Looked up in upper case, found under its stored lower-case name; the indexes tested lie
        // on both sides of f16383 and f16384.
        ArchiveEntry* e = find_entry("F" + std::to_string(i));
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(e->stored_name, "f" + std::to_string(i));
    }
}

}  // namespace
}  // namespace kuv
