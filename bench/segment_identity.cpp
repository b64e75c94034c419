// segment_identity FILE|DIR...: compresses every file at levels 4-9 on one
// thread and parsed in small segments on several, both where the segments'
// parses meet and where the calling thread must parse on to meet them, and
// reports any file whose bytes, flags or slide positions differ.  Exit
// status 1 on a difference.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/errors.h"
#include "compress/deflater.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct FileInput : kuv::DeflateInput {
    const Bytes& data;
    std::size_t pos = 0;
    explicit FileInput(const Bytes& d) : data(d) {}
    uint32_t read(uint8_t* buffer, uint32_t want) override {
        std::size_t n = std::min<std::size_t>(want, data.size() - pos);
        if (n > 0) std::memcpy(buffer, data.data() + pos, n);
        pos += n;
        return static_cast<uint32_t>(n);
    }
    uint64_t known_size() override { return data.size(); }
};

struct Output : kuv::DeflateOutput {
    Bytes bytes;
    bool write(const uint8_t* data, std::size_t size) override {
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    bool is_seekable() override { return true; }
};

struct Made {
    Bytes bytes;
    std::vector<uint64_t> slides;
    uint16_t flags = 0, type = 0xFFFF, method = 8;
    int code = 0;
    bool operator==(const Made&) const = default;
};

struct Way {
    const char* name;
    unsigned threads;
    uint64_t segment;
    uint32_t reach;
};

// One thread; segments that mostly meet within their reach; segments that
// reach one byte, so the calling thread parses on to nearly every meeting.
const Way WAYS[] = {{"one thread", 1, 0, 0},
                    {"segments meeting", 2, 65536, 8192},
                    {"segments parsed on", 3, 65536, 1}};

Made make(const Bytes& data, int level, const Way& way) {
    Made m;
    kuv::Deflater z;
    z.set_threads(way.threads);
    z.set_segment_layout(way.segment, way.reach, 0);
    z.set_slide_callback(
        [](void* slides, uint64_t position) {
            static_cast<std::vector<uint64_t>*>(slides)->push_back(position);
        },
        &m.slides);
    FileInput in(data);
    Output out;
    m.code = z.deflate_entry(level, m.flags, m.type, m.method, in, out).code;
    m.bytes = std::move(out.bytes);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path root(argv[i]);
        if (std::filesystem::is_directory(root)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
                if (e.is_regular_file()) files.push_back(e.path());
            }
        } else {
            files.push_back(root);
        }
    }
    uint64_t bytes = 0;
    unsigned differ = 0;
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes += data.size();
        for (int level = 4; level <= 9; ++level) {
            Made want = make(data, level, WAYS[0]);
            for (std::size_t w = 1; w < std::size(WAYS); ++w) {
                if (make(data, level, WAYS[w]) == want) continue;
                ++differ;
                std::printf("DIFFERS: %s at level %d, %s\n", path.c_str(), level, WAYS[w].name);
            }
        }
    }
    std::printf("%zu files, %llu bytes, levels 4-9, %zu segmented ways: %u differences\n",
                files.size(), static_cast<unsigned long long>(bytes), std::size(WAYS) - 1, differ);
    return differ == 0 ? 0 : 1;
}
