// Unix times from extra fields: the block rules of scan_extra_times and the
// choice between local and central field in entry_unix_times.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "archive/entry.h"
#include "archive/extra_fields.h"
#include "archive/record_layout.h"
#include "support/archive_bytes.h"

namespace kuv {
namespace {

using test::append16;
using test::append32;
using test::Bytes;

Bytes block(uint16_t id, const Bytes& data) {
    Bytes b;
    append16(b, id);
    append16(b, static_cast<uint16_t>(data.size()));
    test::append(b, data);
    return b;
}

Bytes ut(uint8_t flags, std::initializer_list<uint32_t> times) {
    Bytes d{flags};
    for (uint32_t t : times) append32(d, t);
    return block(EXTRA_TIMESTAMP, d);
}

Bytes ux(uint32_t access, uint32_t modification) {
    Bytes d;
    append32(d, access);
    append32(d, modification);
    return block(EXTRA_UNIX_OLD, d);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) test::append(out, p);
    return out;
}

constexpr int64_t UNSET = -7;

struct ScanCase {
    const char* what;
    Bytes field;
    bool central;
    unsigned flags;
    int64_t modification, access, third;
};

class ScanExtraTimes : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanExtraTimes, FlagsAndTimes) {
    const ScanCase& c = GetParam();
    FileTimes t{UNSET, UNSET, UNSET};
    EXPECT_EQ(scan_extra_times(c.field.data(), c.field.size(), c.central, &t), c.flags);
    EXPECT_EQ(t.modification, c.modification);
    EXPECT_EQ(t.access, c.access);
    EXPECT_EQ(t.status_change, c.third);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ScanExtraTimes,
    ::testing::Values(
        ScanCase{"written form", ut(1, {1000}), false, 1, 1000, UNSET, UNSET},
        ScanCase{"all three local", ut(7, {10, 20, 30}), false, 7, 10, 20, 30},
        // A central block of data size 5 with flags 7: bits 1 and 2 stay set,
        // only the modification time is taken.
        ScanCase{"central flags 7 size 5", ut(7, {10}), true, 7, 10, UNSET, UNSET},
        ScanCase{"size 3 flags 1", block(EXTRA_TIMESTAMP, {1, 0xAA, 0xBB}), false, 0, UNSET, UNSET,
                 UNSET},
        ScanCase{"access missing", ut(3, {10}), false, 1, 10, UNSET, UNSET},
        ScanCase{"only access", ut(2, {20}), false, 2, UNSET, 20, UNSET},
        ScanCase{"signed times", ut(1, {0xFFFFFFFF}), false, 1, -1, UNSET, UNSET},
        ScanCase{"empty UT", block(EXTRA_TIMESTAMP, {}), false, 0, UNSET, UNSET, UNSET},
        ScanCase{"old UX", ux(5, 6), false, 3, 6, 5, UNSET},
        ScanCase{"short UX ignored", block(EXTRA_UNIX_OLD, {1, 2, 3, 4, 5, 6, 7}), false, 0, UNSET,
                 UNSET, UNSET},
        ScanCase{"UX after UT ignored", cat({ut(1, {10}), ux(5, 6)}), false, 1, 10, UNSET, UNSET},
        ScanCase{"UX after Ux ignored", cat({block(EXTRA_UNIX_IDS, {1, 2}), ux(5, 6)}), false, 0,
                 UNSET, UNSET, UNSET},
        ScanCase{"UT replaces UX", cat({ux(5, 6), ut(1, {10})}), false, 1, 10, 5, UNSET},
        ScanCase{"Ux clears UX", cat({ux(5, 6), block(EXTRA_UNIX_IDS, {})}), false, 0, 6, 5, UNSET},
        ScanCase{"unknown blocks skipped", cat({block(0x0001, {1, 2, 3}), ut(1, {10})}), false, 1,
                 10, UNSET, UNSET},
        // A last block that claims more bytes than remain ends the scan;
        // the blocks before it still count.
        ScanCase{"truncated last block",
                 cat({ut(1, {10}), Bytes{0x55, 0x54, 0x09, 0x00, 0x07, 0x01}}), false, 1, 10, UNSET,
                 UNSET},
        ScanCase{"trailing bytes", cat({ut(1, {10}), Bytes{0x55, 0x54}}), false, 1, 10, UNSET,
                 UNSET}),
    [](const ::testing::TestParamInfo<ScanCase>& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(ScanExtraTimesEdges, NoAreaOrNoRecord) {
    Bytes f = ut(1, {10});
    EXPECT_EQ(scan_extra_times(nullptr, 9, false, nullptr), 0u);
    EXPECT_EQ(scan_extra_times(f.data(), 0, false, nullptr), 0u);
    // Without a record to fill, a timestamp block reports nothing.
    EXPECT_EQ(scan_extra_times(f.data(), f.size(), false, nullptr), 0u);
    Bytes x = ux(1, 2);
    EXPECT_EQ(scan_extra_times(x.data(), x.size(), false, nullptr), 0u);
}

class EntryUnixTimes : public ::testing::Test {
  protected:
    test::ArchiveStateFixture state;
    // The run's objects under the names the tests use.
    RunSettings& settings = state.settings;
    ArchiveState& archive_state = state.archive_state;
    int read_archive() { return state.read_archive(); }
    std::size_t entry_count() const { return state.entry_count(); }
};

TEST_F(EntryUnixTimes, NothingWithoutTimeZone) {
    ArchiveEntry e;
    e.set_local_extra(ut(1, {1234}));
    e.local_extra_length = static_cast<uint16_t>(e.local_extra().size());
    FileTimes t{UNSET, UNSET, UNSET};
    EXPECT_EQ(entry_unix_times(e, t, false), 0u);
    EXPECT_EQ(t.modification, UNSET);
    EXPECT_EQ(entry_unix_times(e, t, true), 1u);
    EXPECT_EQ(t.modification, 1234);
}

TEST_F(EntryUnixTimes, FallsBackToDistinctCentralField) {
    ArchiveEntry e;
    e.set_local_extra(block(0x0001, {1, 2}));
    e.local_extra_length = static_cast<uint16_t>(e.local_extra().size());
    e.set_central_extra(ut(7, {99}));
    e.central_extra_length = static_cast<uint16_t>(e.central_extra().size());
    FileTimes t{UNSET, UNSET, UNSET};
    EXPECT_EQ(entry_unix_times(e, t, true), 7u);
    EXPECT_EQ(t.modification, 99);
    EXPECT_EQ(t.access, UNSET);  // central: only the modification time

    // A shared buffer is not scanned twice (as central it would say more).
    e.extra_shared = true;
    t = FileTimes{UNSET, UNSET, UNSET};
    EXPECT_EQ(entry_unix_times(e, t, true), 0u);
    EXPECT_EQ(t.modification, UNSET);
}

// The disk name is kept apart only where it differs from the stored name;
// whatever is kept, the entry answers with the name it was given, and a copy
// (a worker's, or the entry kept for a failed input) answers the same.
TEST(EntryNames, DiskNameAsSetAndCopied) {
    struct Case {
        const char* stored;
        const char* disk;
    };
    const Case cases[] = {
        {"a/b.c", "a/b.c"},     // the same text: one copy
        {"a/b.c", "./a/b.c"},   // a leading "./" dropped from the stored name
        {"b.c", "/tmp/x/b.c"},  // -j
        {"A/B.C", "a/b.c"},     // -k
        {"dir/", "dir/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disk);
        ArchiveEntry e;
        e.set_stored_name(c.stored);
        e.set_disk_name(c.disk);
        EXPECT_EQ(e.disk_name(), c.disk);
        EXPECT_EQ(e.display_name(), c.stored);
        const ArchiveEntry copy = e;
        EXPECT_EQ(copy.disk_name(), c.disk);
        EXPECT_EQ(copy.stored_name(), c.stored);
        // Set again to another name, and back: no stale disk name is left.
        e.set_disk_name("other");
        EXPECT_EQ(e.disk_name(), "other");
        e.set_disk_name(c.stored);
        EXPECT_EQ(e.disk_name(), c.stored);
    }
}

// The comment lives out of line: copies and moves carry it, an empty text
// leaves none, and the writer's size and bytes come from it.
TEST(EntryComment, CopiedMovedAndCleared) {
    ArchiveEntry e;
    EXPECT_EQ(e.comment(), "");
    EXPECT_EQ(e.comment().size(), 0u);
    e.set_comment("note");
    ArchiveEntry copy = e;
    EXPECT_EQ(copy.comment(), "note");
    e.set_comment("changed");
    EXPECT_EQ(copy.comment(), "note");  // a copy owns its own text
    copy = e;
    EXPECT_EQ(copy.comment(), "changed");
    ArchiveEntry moved = std::move(copy);
    EXPECT_EQ(moved.comment(), "changed");
    EXPECT_EQ(std::string(moved.comment().data(), moved.comment().size()), "changed");
    moved.set_comment("");
    EXPECT_EQ(moved.comment(), "");
    EXPECT_EQ(e.comment(), "changed");
}

// The name, the disk path and both extra fields share one block, the local
// field taking no room while it holds the central field's bytes.  Whatever
// is set, in whatever order, every text reads back as set: changing one
// field (the central one under a shared local one above all) leaves the
// others as they were, and a copy keeps its own texts.
TEST(EntryTexts, EachFieldAsSetInAnyOrder) {
    const Bytes time_field = ut(1, {1234});
    const Bytes later_time = ut(1, {99});  // as long as time_field
    const Bytes empty;
    struct Step {
        const char* what;
        const char* name;      // null: leave the name
        const char* disk;      // null: leave the disk name
        const Bytes* central;  // null: leave the central field
        const Bytes* local;    // null: leave the local field
    };
    const Step steps[] = {
        {"name only", "many/d0000/entry-of-many-files-000000003", nullptr, nullptr, nullptr},
        {"both fields equal", nullptr, nullptr, &time_field, &time_field},
        {"disk name apart", nullptr, "./many/d0000/entry-of-many-files-000000003", nullptr,
         nullptr},
        {"central changes under a shared local", nullptr, nullptr, &later_time, nullptr},
        {"local made equal again", nullptr, nullptr, nullptr, &later_time},
        {"local dropped (a written entry)", nullptr, nullptr, nullptr, &empty},
        {"name changes, disk name kept", "d/", nullptr, nullptr, nullptr},
        {"central emptied", nullptr, nullptr, &empty, nullptr},
        {"disk name back to the name", nullptr, "d/", nullptr, nullptr},
        {"local alone", nullptr, nullptr, nullptr, &time_field},
    };
    ArchiveEntry e;
    std::string name, disk;
    Bytes central, local;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.name) e.set_stored_name(name = s.name);
        if (s.disk) e.set_disk_name(disk = s.disk);
        if (s.central && s.local) {
            e.set_extra_fields(central = *s.central, local = *s.local);
        } else if (s.central) {
            e.set_central_extra(central = *s.central);
        } else if (s.local) {
            e.set_local_extra(local = *s.local);
        }
        const std::string expected_disk = disk.empty() ? name : disk;
        const ArchiveEntry copy = e;
        for (const ArchiveEntry* x : std::array<const ArchiveEntry*, 2>{&e, &copy}) {
            EXPECT_EQ(x->stored_name(), name);
            EXPECT_EQ(x->disk_name(), expected_disk);
            EXPECT_EQ(x->central_extra(), central);
            EXPECT_EQ(x->local_extra(), local);
            EXPECT_EQ(x->texts.local_is_central(), local == central);
        }
    }
    // The copy is its own: changing the entry leaves it as it was.
    const ArchiveEntry copy = e;
    e.set_stored_name("x");
    e.set_central_extra(time_field);
    EXPECT_EQ(copy.stored_name(), name);
    EXPECT_EQ(copy.central_extra(), central);
}

// The -FF data offset lives out of line beside the comment: each is kept
// whatever becomes of the other.
TEST(EntryRareFields, CommentAndRepairOffsetApart) {
    ArchiveEntry e;
    e.set_repair_data_offset(135);
    e.set_comment("note");
    e.set_repair_data_offset(0);
    EXPECT_EQ(e.comment(), "note");
    e.set_repair_data_offset(7);
    e.set_comment("");
    EXPECT_EQ(e.repair_data_offset(), 7u);
    const ArchiveEntry copy = e;
    e.set_repair_data_offset(0);
    EXPECT_EQ(copy.repair_data_offset(), 7u);
    EXPECT_EQ(e.repair_data_offset(), 0u);
    EXPECT_EQ(e.comment(), "");
}

}  // namespace
}  // namespace kuv
