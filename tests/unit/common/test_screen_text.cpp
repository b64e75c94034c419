// The screen cleaner of both programs: what may reach a terminal from an
// archive or a file name, byte sequence by byte sequence.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "common/screen_text.h"

namespace kuv {
namespace {

using namespace std::string_literals;

// One input and its two expected screenings: the one-line form used for names, and the multi-line
// form used for comments.
struct ScreenCase {
    const char* what;
    std::string text;
    std::string name;     // as a name (one line)
    std::string comment;  // as a comment (several lines)
};

class ScreenTextCases : public ::testing::TestWithParam<ScreenCase> {};

// Each case checks both modes of screen_text and shown_name, which must give the same text as the
// one-line mode.
TEST_P(ScreenTextCases, EscapesWhatCouldDriveATerminal) {
    const ScreenCase& c = GetParam();
    EXPECT_EQ(screen_text(c.text), c.name) << c.what;
    EXPECT_EQ(screen_text(c.text, ScreenLines::multiline), c.comment) << c.what;
    EXPECT_EQ(shown_name(c.text), c.name) << c.what;
}

// Each byte that is rejected becomes one '?', so a bad sequence of n bytes gives n marks: the
// three overlong forms give 2+3+4 = 9, and F4 90 80 80 plus F5 80 give 6. A valid C1 code point
// such as C2 9B is a single character and gives one '?'; the overlong C1 9B gives two. In
// multi-line mode only LF, tab and CR followed by LF pass through.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ScreenTextCases,
    ::testing::Values(
        ScreenCase{"plain ASCII", "dir/file.txt", "dir/file.txt", "dir/file.txt"},
        ScreenCase{"escape sequence", "a\x1b[2Jb", "a?[2Jb", "a?[2Jb"},
        ScreenCase{"bell and backspace", "a\x07\x08z", "a??z", "a??z"},
        ScreenCase{"DEL", "a\x7f", "a?", "a?"},
        ScreenCase{"a NUL does not end the text", "safe\0/../x"s, "safe?/../x", "safe?/../x"},
        ScreenCase{"line feed and tab", "a\nb\tc", "a?b?c", "a\nb\tc"},
        ScreenCase{"CR LF is a line end", "one\r\ntwo", "one??two", "one\r\ntwo"},
        ScreenCase{"a lone CR is not", "line\rFAKE", "line?FAKE", "line?FAKE"},
        ScreenCase{"CR at the very end", "end\r", "end?", "end?"},
        ScreenCase{"C1 CSI in UTF-8",
                   "csi\xc2\x9b"
                   "2J",
                   "csi?2J", "csi?2J"},
        ScreenCase{"first and last C1", "\xc2\x80\xc2\x9f", "??", "??"},
        ScreenCase{"U+00A0 is printable", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
        ScreenCase{"a raw 0x9B byte",
                   "raw\x9b"
                   "2J",
                   "raw?2J", "raw?2J"},
        ScreenCase{"Latin-1 byte", "caf\xe9", "caf?", "caf?"},
        ScreenCase{"two- three- and four-byte UTF-8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                   "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        ScreenCase{"overlong forms", "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf", "?????????",
                   "?????????"},
        ScreenCase{"overlong C1", "\xc1\x9b", "??", "??"},
        ScreenCase{"surrogate", "\xed\xa0\x80", "???", "???"},
        ScreenCase{"past U+10FFFF", "\xf4\x90\x80\x80\xf5\x80", "??????", "??????"},
        ScreenCase{"a sequence cut by the end", "ab\xe2\x82", "ab??", "ab??"},
        ScreenCase{"a sequence cut by a control", "\xe2\x1b[", "??[", "??["},
        ScreenCase{"a lone continuation byte", "\x80x", "?x", "?x"},
        ScreenCase{"empty", "", "", ""}));

// U+2028 passes unchanged even in one-line mode.
TEST(ScreenText, UnicodeLineAndParagraphSeparatorsAreLeftAsText) {
    // They are not controls for a terminal; only C0, DEL and C1 are.
    EXPECT_EQ(screen_text("\xe2\x80\xa8"), "\xe2\x80\xa8");
}

}  // namespace
}  // namespace kuv
