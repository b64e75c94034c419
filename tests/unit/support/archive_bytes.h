// Test-side helpers for the archive tests: building ZIP images byte by byte,
// temporary files, capturing the message stream, and the objects of a run
// that the archive layer works on.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

#include "archive/entry.h"
#include "archive/reader.h"
#include "archive/record_layout.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "support/capture.h"
#include "support/fatal_trap.h"

namespace kuv::test {

using Bytes = std::vector<uint8_t>;

// One stored entry of a test archive.
struct ZipEntrySpec {
    std::string name;
    std::string data;
    uint16_t flags = 0;  // bit 3 adds a descriptor and zero local sizes
    uint16_t version_made_by = 23;
    uint16_t version_needed = 10;
    uint32_t dos_time = 0x5A8C6000;  // 2025-04-12 12:00:00
    uint32_t external = 0x20;
    uint16_t internal = 0;
    Bytes local_extra;
    Bytes central_extra;
    std::string comment;
};

inline ZipEntrySpec spec(std::string name, std::string data, uint16_t flags = 0) {
    ZipEntrySpec e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.flags = flags;
    return e;
}

struct ZipImage {
    Bytes bytes;
    std::vector<uint32_t> local_offsets;    // in `bytes`
    std::vector<uint32_t> central_offsets;  // in `bytes`
    uint32_t central_offset = 0;
    uint32_t end_offset = 0;
};

inline void append16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void append32(Bytes& b, uint32_t v) {
    append16(b, static_cast<uint16_t>(v));
    append16(b, static_cast<uint16_t>(v >> 16));
}
inline void append(Bytes& b, std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
}
inline void append(Bytes& b, const Bytes& s) {
    b.insert(b.end(), s.begin(), s.end());
}

inline uint32_t crc_of(std::string_view s) {
    // zlib's CRC, so that fixtures do not depend on the program's own.
    return static_cast<uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// A stored archive of `entries`, behind `preamble` bytes of 'S'.  The
// recorded offsets include the preamble unless `offsets_include_preamble` is
// false (as when a stub is put in front of a finished archive).
inline ZipImage build_zip(const std::vector<ZipEntrySpec>& entries, std::string_view comment = {},
                          std::size_t preamble = 0, bool offsets_include_preamble = true) {
    ZipImage z;
    z.bytes.assign(preamble, 'S');
    uint32_t shift = offsets_include_preamble ? 0 : static_cast<uint32_t>(preamble);
    for (const ZipEntrySpec& e : entries) {
        bool descriptor = (e.flags & FLAG_DATA_DESCRIPTOR) != 0;
        uint32_t size = static_cast<uint32_t>(e.data.size());
        z.local_offsets.push_back(static_cast<uint32_t>(z.bytes.size()));
        append32(z.bytes, LOCAL_SIGNATURE);
        append16(z.bytes, e.version_needed);
        append16(z.bytes, e.flags);
        append16(z.bytes, 0);
        append32(z.bytes, e.dos_time);
        append32(z.bytes, descriptor ? 0 : crc_of(e.data));
        append32(z.bytes, descriptor ? 0 : size);
        append32(z.bytes, descriptor ? 0 : size);
        append16(z.bytes, static_cast<uint16_t>(e.name.size()));
        append16(z.bytes, static_cast<uint16_t>(e.local_extra.size()));
        append(z.bytes, e.name);
        append(z.bytes, e.local_extra);
        append(z.bytes, e.data);
        if (descriptor) {
            append32(z.bytes, DESCRIPTOR_SIGNATURE);
            append32(z.bytes, crc_of(e.data));
            append32(z.bytes, size);
            append32(z.bytes, size);
        }
    }
    z.central_offset = static_cast<uint32_t>(z.bytes.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntrySpec& e = entries[i];
        uint32_t size = static_cast<uint32_t>(e.data.size());
        z.central_offsets.push_back(static_cast<uint32_t>(z.bytes.size()));
        append32(z.bytes, CENTRAL_SIGNATURE);
        append16(z.bytes, e.version_made_by);
        append16(z.bytes, e.version_needed);
        append16(z.bytes, e.flags);
        append16(z.bytes, 0);
        append32(z.bytes, e.dos_time);
        append32(z.bytes, crc_of(e.data));
        append32(z.bytes, size);
        append32(z.bytes, size);
        append16(z.bytes, static_cast<uint16_t>(e.name.size()));
        append16(z.bytes, static_cast<uint16_t>(e.central_extra.size()));
        append16(z.bytes, static_cast<uint16_t>(e.comment.size()));
        append16(z.bytes, 0);
        append16(z.bytes, e.internal);
        append32(z.bytes, e.external);
        append32(z.bytes, z.local_offsets[i] - shift);
        append(z.bytes, e.name);
        append(z.bytes, e.central_extra);
        append(z.bytes, e.comment);
    }
    z.end_offset = static_cast<uint32_t>(z.bytes.size());
    append32(z.bytes, END_SIGNATURE);
    append16(z.bytes, 0);
    append16(z.bytes, 0);
    append16(z.bytes, static_cast<uint16_t>(entries.size()));
    append16(z.bytes, static_cast<uint16_t>(entries.size()));
    append32(z.bytes, z.end_offset - z.central_offset);
    append32(z.bytes, z.central_offset - shift);
    append16(z.bytes, static_cast<uint16_t>(comment.size()));
    append(z.bytes, comment);
    return z;
}

inline void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What fatal_error throws under the test exit hook.
// The fatal-exit trap, under the name these tests use.
[[noreturn]] inline void throwing_exit_hook(int code) {
    throw_fatal_exit(code);
}

// The objects a run would own for the archive layer: fresh settings, a fresh
// archive state, and messages registered for warn() whose stream is a
// temporary file; `messages()` returns its text.  fatal_error throws.
class ArchiveStateFixture {
  public:
    RunSettings settings;
    ArchiveState archive_state;

    ArchiveStateFixture() {
        sink_.stream = std::tmpfile();
        set_messages(&sink_);
        set_fatal_exit_hook(throwing_exit_hook);
    }
    ~ArchiveStateFixture() {
        set_fatal_exit_hook(nullptr);
        set_messages(nullptr);
        std::fclose(sink_.stream);
    }
    ArchiveStateFixture(const ArchiveStateFixture&) = delete;
    ArchiveStateFixture& operator=(const ArchiveStateFixture&) = delete;

    std::string messages() const { return stream_text(sink_.stream); }
    // The registered messages, brought in line with settings.quiet and
    // settings.verbose as the command-line parser keeps them.
    const Messages& message_sink() {
        sink_.quiet = settings.quiet != 0;
        sink_.verbose = settings.verbose != 0;
        return sink_;
    }
    int read_archive() { return kuv::read_archive(archive_state, settings, message_sink()); }
    std::size_t entry_count() const { return archive_state.entry_list.size(); }

  private:
    Messages sink_;
};

}  // namespace kuv::test
