// Name conversion between disk and archive.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/run_settings.h"
#include "common/wildcard.h"
#include "fs/names.h"

namespace kuv {
namespace {

// The tests change the shared settings; TearDown sets store_paths back to 1 and dos_names back to
// 0 so that later tests start from those values.
class Names : public ::testing::Test {
  protected:
    void SetUp() override { build_case_tables(); }
    void TearDown() override {
        settings.store_paths = 1;
        settings.dos_names = 0;
    }
};

TEST_F(Names, DiskToArchiveName) {
    struct Case {
        std::string_view disk;
        int store_paths;
        int dos_names;
        std::string_view stored;
    };
    // A derived example: with store_paths 1, "C:\SRC\Main.C" loses its drive and leading
    // separator, turns backslashes into '/' and lowers the letters, giving src/main.c. With
    // store_paths 0 only the last component main.c is left. Leading "./" pairs and separators go,
    // but inner ones such as x/./y.c stay, and "../" stays when dos_names is 0. A //host/share
    // prefix is dropped, so a bare //host/share or //host leaves an empty name.
    const Case cases[] = {
        {"//host/share/a/b.c", 1, 0, "a/b.c"},
        {"\\\\host\\share\\a\\b.c", 1, 0, "a/b.c"},
        {"//host/share", 1, 0, ""},
        {"//host", 1, 0, ""},
        {"C:/x/./y.c", 1, 0, "x/./y.c"},
        {"C:\\SRC\\Main.C", 1, 0, "src/main.c"},
        {"C:\\SRC\\Main.C", 0, 0, "main.c"},
        {"C:rel.txt", 1, 0, "rel.txt"},
        {"/abs/Path/File.TXT", 1, 0, "abs/path/file.txt"},
        {"///x", 1, 0, "x"},
        {"./././a/./b", 1, 0, "a/./b"},
        {".\\.\\a", 1, 0, "a"},
        {"../up/x", 1, 0, "../up/x"},
        // Separators and "./" pairs mixed at the start never leave a '/'.
        {".//x", 1, 0, "x"},
        {"./\\./x/y", 1, 0, "x/y"},
        {"/././/x", 1, 0, "x"},
        {"C:.//x", 1, 0, "x"},
        {"./", 1, 0, ""},
        // Components that 8.3 empties never make a name absolute.
        {"../up/x", 1, 1, "UP/X"},
        {"./../a/z.h", 1, 1, "A/Z.H"},
        {".../b", 1, 1, "B"},
        {"../", 1, 1, ""},
        {".profile", 1, 0, ".profile"},
        {"dir/", 1, 0, "dir/"},
        {"dir/", 0, 0, ""},
        {"Long.Name.text", 1, 1, "LONG.NAM"},
        {".profile", 1, 1, "PROFILE"},
        {"src/VeryLongDirectory.d/file+name;1.c", 1, 1, "SRC/VERYLONG.D/FILENAME.C"},
        {"dir/", 1, 1, "DIR/"},
        {"a/b/Some File.txt", 0, 1, "SOMEFILE.TXT"},
        // Only ASCII letters change case; other bytes pass untouched.
        {"\xC3\x84pfel/B\xC3\xA4R", 1, 0, "\xC3\x84pfel/b\xC3\xA4r"},
    };
    // Each row sets both settings, so no row depends on the one before it.
    for (const Case& c : cases) {
        settings.store_paths = c.store_paths;
        settings.dos_names = c.dos_names;
        int dos_only = 0;
        // With dos_names 1 letters come out upper-case, spaces and '+' are dropped, and a second
        // dot ends the component: Long.Name.text becomes LONG.NAM.
        EXPECT_EQ(disk_to_archive_name(c.disk, 0, &dos_only), c.stored)
            << c.disk << " paths=" << c.store_paths << " dos=" << c.dos_names;
        // Every row expects dos_only set to 1, whether or not dos_names is set.
        EXPECT_EQ(dos_only, 1);
    }
}

// Each component keeps at most 8 base and 3 extension characters, upper-cased. Leading dots and
// the listed punctuation are dropped (the long row keeps only its letters, then cuts them to 8). A
// component left empty goes together with its '/', so "../x" becomes X and "+/" becomes the empty
// name.
TEST_F(Names, MakeDosName) {
    struct Case {
        std::string_view name;
        std::string_view dos;
    };
    const Case cases[] = {
        {"readme.txt", "README.TXT"},
        {"abcdefghijk.lmnop", "ABCDEFGH.LMN"},
        {"a.b.c/d.e.f", "A.B/D.E"},
        {"..x", "X"},
        {"x.", "X."},
        {"a b*c?[d]|e<f>g=h,i;j:k\"l+m", "ABCDEFGH"},
        {"one/.two/three.four", "ONE/TWO/THREE.FOU"},
        {"../x", "X"},
        {"a/+/b", "A/B"},
        {"a//b/", "A/B/"},
        {"+/", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string name(c.name);
        // Converts the string in place.
        make_dos_name(name);
        EXPECT_EQ(name, c.dos) << c.name;
    }
}

TEST_F(Names, ComponentsAndExternalForm) {
    EXPECT_EQ(last_component("a/b/c.txt"), "c.txt");
    EXPECT_EQ(last_component("c.txt"), "c.txt");
    // A name ending in '/' has an empty last component.
    EXPECT_EQ(last_component("a/b/"), "");
    EXPECT_EQ(archive_to_disk_name("dir/Sub/x.C"), "dir/Sub/x.C");
    EXPECT_EQ(archive_to_disk_name(""), "");
}

TEST_F(Names, UnsafeArchivePaths) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view name;
        bool unsafe;
    };
    // The sv literal keeps the NUL inside the view's length; a plain literal would end the name at
    // it. A digit before ':', a drive after a directory and a leading backslash are not counted as
    // unsafe.
    const Case cases[] = {
        {"/etc/passwd", true}, {"C:autoexec.bat", true}, {"z:/x", true},
        {"a\0b"sv, true},      {"a/b.c", false},         {"", false},
        {"1:x", false},        {"dir/c:x", false},       {"\\x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_unsafe_archive_path(c.name), c.unsafe) << c.name;
    }
}

}  // namespace
}  // namespace kuv
