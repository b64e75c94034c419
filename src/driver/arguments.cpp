// Extending the argument vector before option parsing: the '~' environment
// arguments and the default options of KUVOPT or KUV.
#include "driver/arguments.h"

#include <cstdlib>
#include <new>

#include "common/errors.h"

namespace kuv {

namespace {

// The white space of the C locale's isspace, without locale dependence.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value of the variable without its leading white space; empty when the
// variable is unset or blank.
std::string_view option_value(const char* variable) {
    if (variable == nullptr) return {};
    const char* value = std::getenv(variable);
    if (value == nullptr) return {};
    std::string_view text(value);
    std::size_t start = 0;
    while (start < text.size() && is_blank(text[start])) ++start;
    return text.substr(start);
}

}  // namespace

void take_tilde_arguments(std::vector<std::string>& args, char** environment) {
    if (environment == nullptr || args.empty()) return;
    std::size_t count = 0;
    while (environment[count] != nullptr && environment[count][0] == '~') ++count;
    if (count == 0) return;
    try {
        std::vector<std::string> replaced;
        replaced.reserve(count);
        for (std::size_t i = 0; i < count; ++i) replaced.emplace_back(environment[i] + 1);
        args.swap(replaced);
    } catch (const std::bad_alloc&) {
        // Without memory the command line stays as it was.
    }
}

int count_words(std::string_view text) {
    int words = 0;
    bool in_word = false;
    for (char c : text) {
        if (is_blank(c)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++words;
        }
    }
    return words;
}

void insert_env_options(std::vector<std::string>& args, const char* first, const char* second) {
    std::string_view value = option_value(first);
    if (value.empty()) value = option_value(second);
    if (value.empty()) return;
    try {
        std::vector<std::string> extended;
        extended.reserve(args.size() + static_cast<std::size_t>(count_words(value)));
        if (!args.empty()) extended.push_back(args[0]);
        std::size_t i = 0;
        while (i < value.size()) {
            while (i < value.size() && is_blank(value[i])) ++i;
            std::size_t start = i;
            while (i < value.size() && !is_blank(value[i])) ++i;
            if (i > start) extended.emplace_back(value.substr(start, i - start));
        }
        for (std::size_t k = 1; k < args.size(); ++k) extended.push_back(std::move(args[k]));
        args.swap(extended);
    } catch (const std::bad_alloc&) {
        fatal_error(E_NO_MEMORY, "Can't get memory for arguments");
    }
}

}  // namespace kuv
