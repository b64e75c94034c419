// Conversion between disk names and archive names.
#include "fs/names.h"

#include <cstddef>
#include <string>
#include <utility>

#include "common/run_settings.h"
#include "common/wildcard.h"

namespace kuv {

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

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
        case ']':
        case '|':
            return true;
        default:
            return false;
    }
}

// Where the relative part of a disk name starts: after a drive, a network
// host and share, leading separators and leading "./" pairs.
std::size_t relative_start(std::string_view name) {
    std::size_t n = name.size();
    std::size_t start = 0;
    if (n >= 2 && name[1] == ':') start = 2;

    // "//host/share/rest" or "\\host\share\rest".
    if (n - start >= 3 && is_separator(name[start]) && name[start + 1] == name[start] &&
        !is_separator(name[start + 2])) {
        std::size_t p = start + 2;
        while (p < n && !is_separator(name[p])) ++p;  // host
        if (p < n) {
            ++p;
            while (p < n && !is_separator(name[p])) ++p;  // share
            if (p < n) ++p;
        }
        start = p;
    }

    // Leading separators and "./" pairs, in any mix: ".//x" is as relative
    // as "./x" and must not come out as "/x".
    for (;;) {
        if (start < n && is_separator(name[start])) {
            ++start;
        } else if (n - start >= 2 && name[start] == '.' && is_separator(name[start + 1])) {
            start += 2;
        } else {
            return start;
        }
    }
}

}  // namespace

std::string disk_to_archive_name(std::string_view name, int is_directory, int* dos_only) {
    (void)is_directory;
    std::string converted(name.substr(relative_start(name)));
    for (char& c : converted) {
        if (c == '\\') c = '/';
    }
    if (!settings.store_paths) converted = std::string(last_component(converted));

    if (settings.dos_names) {
        make_dos_name(converted);
    } else {
        for (char& c : converted) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (dos_only != nullptr) *dos_only = 1;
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
    if (name.size() >= 2 && name[1] == ':') {
        char drive = name[0];
        if ((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z')) return true;
    }
    return false;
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
