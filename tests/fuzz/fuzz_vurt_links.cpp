// vurt's checks of what an archive asks to create: the splitting of entry
// names into path components and the check that a symbolic link's target
// stays inside the target directory.  The input is a name and a link target
// (split at the first NUL) and a depth (the first byte).  A link that passes
// must, resolved component by component from its directory, never climb
// above the target directory; a name that splits must give only plain
// components.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vurt/vurt_data.cpp"
#include "vurt/vurt_extract.cpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::size_t depth = data[0] % 8;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t nul = rest.find('\0');
    std::string name = rest.substr(0, nul);
    std::string target = nul == std::string::npos ? std::string() : rest.substr(nul + 1);

    std::string why;
    std::vector<std::string> parts;
    if (vurt::split_entry_name(name, parts, why)) {
        for (const std::string& part : parts)
            check(!part.empty() && part != "." && part != ".." &&
                  part.find('/') == std::string::npos && part.find('\0') == std::string::npos);
    }
    if (vurt::link_stays_inside(target, depth, why)) {
        // Walk the target from `depth` levels down: it must never go above.
        check(!target.empty() && target[0] != '/');
        long level = static_cast<long>(depth);
        std::size_t start = 0;
        while (start <= target.size()) {
            std::size_t slash = target.find('/', start);
            std::string part = target.substr(
                start, slash == std::string::npos ? std::string::npos : slash - start);
            if (part == "..")
                --level;
            else if (!part.empty() && part != ".")
                ++level;
            check(level >= 0);
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
    }
    return 0;
}
