// Entry comments (-c) and the archive comment (-z).  Lines come from standard
// input, or from the console when standard input carries entry data or names.
#include "driver/comments.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include "archive/entry.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "common/screen_text.h"
#include "driver/run.h"
#include "platform/console.h"

namespace kuv {

namespace {

// One read takes at most this many characters; the rest of a longer line is
// the next read.
constexpr std::size_t COMMENT_LINE_MAX = 256;
// The comment length fields of the central header and the end record are 16
// bits wide.
constexpr std::size_t COMMENT_MAX = 65535;

// The stream comment lines come from, opened on first use; nullptr when the
// console is needed and cannot be opened.
std::FILE* comment_source(Run& run) {
    if (run.state.comment_input != nullptr) return run.state.comment_input;
    if (!run.state.comment_input_taken) {
        run.state.comment_input = stdin;
    } else if (!run.state.console_tried) {
        run.state.console_tried = true;
        run.state.comment_input = open_console_input();
    }
    return run.state.comment_input;
}

// One line with its line end, at most COMMENT_LINE_MAX characters; none at the
// end of input or on a read failure.
std::optional<std::string> read_comment_line(std::FILE* in) {
    std::string line;
    while (line.size() < COMMENT_LINE_MAX) {
        int c = std::getc(in);
        if (c == EOF) {
            // A read cut short by a signal must not pass for the end of input.
            check_interrupt();
            if (std::ferror(in) || line.empty()) return std::nullopt;
            return line;
        }
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return line;
}

void strip_line_end(std::string& line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
}

void read_entry_comment_lines(Run& run, std::FILE* in) {
    std::FILE* out = run.messages.stream;
    for (ArchiveEntry& entry : run.archive.entry_list) {
        if (entry.selection == EntrySelection::copy) continue;
        if (!run.settings.quiet) {
            std::fprintf(out, "Enter comment for %s:\n", shown_name(entry.display_name()).c_str());
            std::fflush(out);
        }
        std::optional<std::string> line = read_comment_line(in);
        if (!line) continue;  // the entry keeps its comment
        strip_line_end(*line);
        entry.comment_length = static_cast<uint16_t>(line->size());
        entry.set_comment(std::move(*line));
    }
}

void read_archive_comment_lines(Run& run, std::FILE* in) {
    std::FILE* out = run.messages.stream;
    std::string& old_comment = run.archive.archive_comment;
    if (!run.settings.quiet && !old_comment.empty()) {
        std::fputs("current kuv file comment is:\n", out);
        std::string shown = screen_text(old_comment, ScreenLines::multiline);
        std::fwrite(shown.data(), 1, shown.size(), out);
        if (shown.back() != '\n') std::fputc('\n', out);
    }
    if (!run.settings.quiet) std::fputs("enter new kuv file comment (end with .):\n", out);
    std::fflush(out);

    std::string comment;
    bool truncated = false;
    while (std::optional<std::string> line = read_comment_line(in)) {
        if (*line == ".\n") break;
        strip_line_end(*line);
        if (comment.empty()) {
            comment = line->empty() ? std::string("\r\n") : std::move(*line);
        } else {
            comment += "\r\n";
            comment += *line;
        }
        if (comment.size() > COMMENT_MAX) {
            comment.resize(COMMENT_MAX);
            truncated = true;
        }
    }
    if (truncated) warn("comment too long, truncated to 65535 bytes: ", "kuv file comment");
    old_comment = std::move(comment);
}

}  // namespace

void read_entry_comments(Run& run) {
    std::FILE* in = comment_source(run);
    if (in == nullptr) {
        warn("no console to read comments from, entry comments left unchanged");
        return;
    }
    try {
        read_entry_comment_lines(run, in);
    } catch (const std::bad_alloc&) {
        fatal_error(E_NO_MEMORY, "was reading comment lines");
    }
}

void read_archive_comment(Run& run) {
    std::FILE* in = comment_source(run);
    if (in == nullptr) {
        warn("no console to read comments from, kuv file comment left unchanged");
        return;
    }
    try {
        read_archive_comment_lines(run, in);
    } catch (const std::bad_alloc&) {
        fatal_error(E_NO_MEMORY, "was reading comment lines");
    }
}

}  // namespace kuv
