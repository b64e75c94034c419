// Text from an archive or from a file name made fit for a terminal: the one
// cleaner that both programs pass every name, comment and warning through
// before it is shown.
#pragma once

#include <string>
#include <string_view>

namespace kuv {

// How screen_text treats line structure.
enum class ScreenLines {
    one_line,   // a name: every control byte is replaced
    multiline,  // a comment: line feeds and tabs stay, and a CR right before an LF
};

// `text` with every byte sequence that could drive a terminal replaced by
// '?': the C0 controls (NUL included; the text is taken at its full length),
// DEL, the C1 controls U+0080-U+009F written in UTF-8, and every byte that
// is not part of a well-formed UTF-8 sequence (a lone 0x9B is a CSI for some
// terminals).  A C1 control counts as one character: its two bytes become one
// '?'.  With ScreenLines::multiline, '\n', '\t' and the '\r' of a "\r\n" stay.
[[nodiscard]] std::string screen_text(std::string_view text,
                                      ScreenLines lines = ScreenLines::one_line);

// The length of the well-formed UTF-8 sequence at the start of `text` (1 to
// 4), or 0 when it does not start with one: no overlong forms, no surrogates,
// nothing above U+10FFFF.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text);

}  // namespace kuv
