// Conversion between disk names and archive names.
#include "fs/names.h"

#include <cstddef>
#include <string>
#include <utility>

#include "common/run_settings.h"
#include "common/wildcard.h"

namespace kuv {

namespace {

// Characters that an MS-DOS name cannot hold; they are dropped.
bool is_dos_forbidden(char c) {
    switch (c) {
        case ' ':
        case '"':
        case '*':
        case '+':
        case ',':
        case ':':
        case ';':
        case '<':
        case '=':
        case '>':
        case '?':
        case '[':
        case '\\':
        case ']':
        case '|':
            return true;
        default:
            return false;
    }
}

// Where the relative part of a disk name starts: after leading '/'s and
// leading "./" and "../" pairs, in any mix (".//x" and "../../x" both give
// "x").  Only '/' separates: "C:", a backslash and "//host" are name text.
std::size_t relative_start(std::string_view name) {
    std::size_t n = name.size();
    std::size_t start = 0;
    for (;;) {
        if (start < n && name[start] == '/') {
            ++start;
        } else if (n - start >= 2 && name[start] == '.' && name[start + 1] == '/') {
            start += 2;
        } else if (n - start >= 3 && name.compare(start, 3, "../") == 0) {
            start += 3;
        } else {
            return start;
        }
    }
}

}  // namespace

std::string disk_to_archive_name(std::string_view name, int is_directory, const NameRules& rules,
                                 int* dos_only) {
    (void)is_directory;
    std::string converted(name.substr(relative_start(name)));
    if (!rules.store_paths) converted = std::string(last_component(converted));
    if (rules.dos_names) make_dos_name(converted);
    // Without -k the entry records the file's Unix mode beside the MS-DOS
    // byte; with -k it keeps to what MS-DOS knows.
    if (dos_only != nullptr) *dos_only = rules.dos_names ? 1 : 0;
    return converted;
}

std::string archive_to_disk_name(std::string_view name) {
    return std::string(name);
}

std::string_view last_component(std::string_view name) {
    std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool is_unsafe_archive_path(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return true;
    if (!name.empty() && name.front() == '/') return true;
    // A ".." component would lead out of the tree the archive was made from.
    std::size_t begin = 0;
    while (begin <= name.size()) {
        std::size_t end = name.find('/', begin);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(begin, end - begin) == "..") return true;
        begin = end + 1;
    }
    return false;
}

bool name_needs_utf8_flag(std::string_view name) {
    bool wide = false;
    std::size_t i = 0;
    const std::size_t n = name.size();
    while (i < n) {
        const unsigned char lead = static_cast<unsigned char>(name[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        wide = true;
        std::size_t length;
        unsigned char low = 0x80;  // bounds of the second byte
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // no overlong forms
            if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        if (n - i < length) return false;
        const unsigned char second = static_cast<unsigned char>(name[i + 1]);
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(name[i + k]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        i += length;
    }
    return wide;
}

void make_dos_name(std::string& name) {
    std::string out;
    out.reserve(name.size());
    std::size_t base_length = 0;
    std::size_t extension_length = 0;
    bool in_extension = false;
    bool skipping = false;  // a second '.' ended the component
    for (char c : name) {
        if (is_dos_forbidden(c)) continue;
        if (c == '/') {
            // A component left empty (".." or "+", say) goes with its '/':
            // it would make "../x" the absolute "/X" or put "//" in a name.
            if (!out.empty() && out.back() != '/') out += '/';
            base_length = extension_length = 0;
            in_extension = skipping = false;
            continue;
        }
        if (skipping) continue;
        if (c == '.') {
            if (in_extension) {
                skipping = true;
            } else if (base_length > 0) {
                out += '.';
                in_extension = true;
            }
            continue;
        }
        std::size_t& length = in_extension ? extension_length : base_length;
        if (length < (in_extension ? 3u : 8u)) {
            out += static_cast<char>(upper_table[static_cast<unsigned char>(c)]);
            ++length;
        }
    }
    name = std::move(out);
}

}  // namespace kuv
