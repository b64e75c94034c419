// Name conversion between disk and archive.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/run_settings.h"
#include "common/wildcard.h"
#include "fs/names.h"

namespace kuv {
namespace {

class Names : public ::testing::Test {};

TEST_F(Names, DiskToArchiveName) {
    struct Case {
        std::string_view disk;
        int store_paths;
        int dos_names;
        std::string_view stored;
    };
    // store_paths 0 keeps only the last component, so "dir/" becomes empty. Drive-like text counts
    // as a component only when '/' ends it.
    const Case cases[] = {
        // Only '/' separates: backslashes, colons, drive-like prefixes and a
        // leading "//host" are name text; case is kept.
        {"//host/share/a/b.c", 1, 0, "host/share/a/b.c"},
        {"\\\\host\\share\\a\\b.c", 1, 0, "\\\\host\\share\\a\\b.c"},
        {"C:/x/./y.c", 1, 0, "C:/x/./y.c"},
        {"C:\\SRC\\Main.C", 1, 0, "C:\\SRC\\Main.C"},
        {"C:\\SRC\\Main.C", 0, 0, "C:\\SRC\\Main.C"},
        {"dir/C:\\SRC\\Main.C", 0, 0, "C:\\SRC\\Main.C"},
        {"C:rel.txt", 1, 0, "C:rel.txt"},
        {"a:b/c\\d", 1, 0, "a:b/c\\d"},
        {"/abs/Path/File.TXT", 1, 0, "abs/Path/File.TXT"},
        {"Makefile", 1, 0, "Makefile"},
        {"META-INF/MANIFEST.MF", 1, 0, "META-INF/MANIFEST.MF"},
        {"///x", 1, 0, "x"},
        {"./././a/./b", 1, 0, "a/./b"},
        {".\\.\\a", 1, 0, ".\\.\\a"},
        // Leading "../" pairs go, as tar drops them; later ones stay.
        {"../up/x", 1, 0, "up/x"},
        {"../../proj/", 1, 0, "proj/"},
        {"./../a/../b", 1, 0, "a/../b"},
        {"../", 1, 0, ""},
        {"..", 1, 0, ".."},
        {"..x/y", 1, 0, "..x/y"},
        {".../b", 1, 0, ".../b"},
        // Separators and "./" pairs mixed at the start never leave a '/'.
        {".//x", 1, 0, "x"},
        {"/././/x", 1, 0, "x"},
        {".././/../x", 1, 0, "x"},
        {"./", 1, 0, ""},
        {".profile", 1, 0, ".profile"},
        {".git/HEAD", 1, 0, ".git/HEAD"},
        {"dir/", 1, 0, "dir/"},
        {"dir/", 0, 0, ""},
        // -k: MS-DOS 8.3 names, upper case.
        {"../up/x", 1, 1, "UP/X"},
        {"./../a/z.h", 1, 1, "A/Z.H"},
        {".../b", 1, 1, "B"},
        {"../", 1, 1, ""},
        {"Long.Name.text", 1, 1, "LONG.NAM"},
        {".profile", 1, 1, "PROFILE"},
        {"src/VeryLongDirectory.d/file+name;1.c", 1, 1, "SRC/VERYLONG.D/FILENAME.C"},
        {"dir/", 1, 1, "DIR/"},
        {"a/b/Some File.txt", 0, 1, "SOMEFILE.TXT"},
        {"C:\\x.txt", 1, 1, "CX.TXT"},
        // Bytes of 0x80 and above pass untouched.
        {"\xC3\x84pfel/B\xC3\xA4R", 1, 0, "\xC3\x84pfel/B\xC3\xA4R"},
    };
    for (const Case& c : cases) {
        // The order in the braces is the MS-DOS rule first, then path storing.
        const NameRules rules{c.dos_names != 0, c.store_paths != 0};
        // Preset to -1 so the check shows that the call always writes the flag.
        int dos_only = -1;
        EXPECT_EQ(disk_to_archive_name(c.disk, 0, rules, &dos_only), c.stored)
            << c.disk << " paths=" << c.store_paths << " dos=" << c.dos_names;
        // Only -k entries keep to the MS-DOS attribute byte.
        EXPECT_EQ(dos_only, c.dos_names);
    }
}

TEST_F(Names, MakeDosName) {
    struct Case {
        std::string_view name;
        std::string_view dos;
    };
    // Each component becomes at most eight characters, a dot, and at most three more. Anything
    // from a second dot on is dropped, so "a.b.c" becomes "A.B". A component left empty goes with
    // its separator, so "a/+/b" becomes "A/B".
    const Case cases[] = {
        {"readme.txt", "README.TXT"},
        {"abcdefghijk.lmnop", "ABCDEFGH.LMN"},
        {"a.b.c/d.e.f", "A.B/D.E"},
        {"..x", "X"},
        {"x.", "X."},
        {"a b*c?[d]|e<f>g=h,i;j:k\"l+m", "ABCDEFGH"},
        {"back\\slash.txt", "BACKSLAS.TXT"},
        {"one/.two/three.four", "ONE/TWO/THREE.FOU"},
        {"../x", "X"},
        {"a/+/b", "A/B"},
        {"a//b/", "A/B/"},
        {"+/", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string name(c.name);
        make_dos_name(name);
        EXPECT_EQ(name, c.dos) << c.name;
    }
}

TEST_F(Names, ComponentsAndExternalForm) {
    // A name ending in '/' has an empty last component.
    EXPECT_EQ(last_component("a/b/c.txt"), "c.txt");
    EXPECT_EQ(last_component("c.txt"), "c.txt");
    EXPECT_EQ(last_component("a/b/"), "");
    // Converting to the disk form keeps the name and its case as they are.
    EXPECT_EQ(archive_to_disk_name("dir/Sub/x.C"), "dir/Sub/x.C");
    EXPECT_EQ(archive_to_disk_name(""), "");
}

TEST_F(Names, Utf8FlagOnlyForWellFormedUtf8WithWideBytes) {
    struct Case {
        std::string_view name;
        bool flag;
    };
    // The flag is true only when the whole name is well-formed UTF-8 with at least one byte of
    // 0x80 or above. Plain ASCII and empty names give false.
    const Case cases[] = {
        {"plain/ascii.txt", false},
        {"", false},
        {"caf\xC3\xA9.txt", true},       // U+00E9
        {"\xE2\x82\xAC", true},          // U+20AC
        {"\xF0\x9F\x98\x80.txt", true},  // U+1F600
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF, the last
        {"caf\xE9.txt", false},          // Latin-1
        {"\x82\xA0", false},             // a stray continuation
        {"\xC3", false},                 // cut short
        {"\xE2\x82", false},             // cut short
        {"\xC0\xAF", false},             // overlong '/'
        {"\xE0\x80\xAF", false},         // overlong '/'
        {"\xF0\x80\x80\xAF", false},     // overlong '/'
        {"\xED\xA0\x80", false},         // a surrogate
        {"\xF4\x90\x80\x80", false},     // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xC3\xA9\xFF", false},  // good, then bad
        {"\xC3(", false},         // continuation missing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(name_needs_utf8_flag(c.name), c.flag) << c.name;
    }
}

TEST_F(Names, UnsafeArchivePaths) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view name;
        bool unsafe;
    };
    // The sv literal keeps the embedded NUL in the view; a plain literal would stop before it. A
    // leading '/', a NUL or any ".." component is unsafe, while drive letters and backslashes are
    // ordinary name text.
    const Case cases[] = {
        {"/etc/passwd", true}, {"a\0b"sv, true},   {"../x", true},
        {"a/../../x", true},   {"a/..", true},     {"..", true},
        {"a/b.c", false},      {"", false},        {"C:autoexec.bat", false},
        {"z:/x", false},       {"dir/c:x", false}, {"\\x", false},
        {"..x/y..", false},    {".../x", false},   {"a/./b", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_unsafe_archive_path(c.name), c.unsafe) << c.name;
    }
}

}  // namespace
}  // namespace kuv
