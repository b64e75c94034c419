// Name conversion on arbitrary bytes: the archive form of any disk name is
// relative (no leading '/', "./" or "../"), is the tail of the disk name
// itself, and with -k consists of 8.3 components.  The first
// byte picks the settings (bit 0 -j, bit 1 -k).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/run_settings.h"
#include "common/wildcard.h"
#include "fs/names.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool is_dos_component(std::string_view c) {
    std::size_t dot = c.find('.');
    std::string_view base = c.substr(0, dot);
    std::string_view extension = dot == std::string_view::npos ? "" : c.substr(dot + 1);
    if (base.size() > 8 || extension.size() > 3) return false;
    if (extension.find('.') != std::string_view::npos) return false;
    if (dot == 0) return false;
    for (char ch : c) {
        if (ch >= 'a' && ch <= 'z') return false;
        if (std::string_view(" \"*+,:;<=>?[]|").find(ch) != std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    kuv::NameRules rules;
    rules.store_paths = (data[0] & 1) == 0;
    rules.dos_names = (data[0] & 2) != 0;
    std::string_view disk(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string stored = kuv::disk_to_archive_name(disk, 0, rules);
    check(stored.size() <= disk.size());
    check(stored.empty() || stored.front() != '/');
    check(!std::string_view(stored).starts_with("./"));
    check(!std::string_view(stored).starts_with("../"));
    if (!rules.store_paths) check(stored.find('/') == std::string::npos);
    check(kuv::archive_to_disk_name(stored) == stored);
    check(kuv::last_component(stored).find('/') == std::string_view::npos);

    if (rules.dos_names) {
        std::string_view rest(stored);
        for (;;) {
            std::size_t slash = rest.find('/');
            check(is_dos_component(rest.substr(0, slash)));
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        // 8.3 names are already in their final form.
        std::string again = stored;
        kuv::make_dos_name(again);
        check(again == stored);
        check(stored.find('\\') == std::string::npos);
    } else {
        // Case and every byte kept: only a head of the name goes.
        check(disk.ends_with(stored));
    }
    return 0;
}
