// kuv-test: small
// The entry compression driver: the suffix test, the savings figure, the
// line-end translating reader across chunk boundaries, and whole entries
// written into a temporary archive file and read back byte by byte.
#include "driver/compress_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "archive/entry.h"
#include "archive/record_layout.h"
#include "archive/writer.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "common/wildcard.h"
#include "driver/entry_context.h"
#include "driver/entry_data.h"
#include "driver/entry_maker.h"
#include "driver/output_archive.h"
#include "fs/file_times.h"
#include "support/capture.h"
#include "support/fatal_trap.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;

using test::FatalExit;

// zlib's CRC-32 from an initial 0, used as the reference for the CRCs the reader and the writer
// compute.
uint32_t zlib_crc(const std::string& data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Window bits -15 make zlib read a raw deflate stream with no zlib header or trailer. The loop
// inflates into 64 KiB pieces until the status leaves Z_OK, and Z_STREAM_END with no input left
// means the compressed size ends exactly at the end of the stream.
std::string inflate_raw(const uint8_t* data, std::size_t size) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::string result;
    std::vector<uint8_t> chunk(65536);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        status = inflate(&z, Z_NO_FLUSH);
        // Only the produced part of the piece is appended: its size minus the output space left.
        result.append(reinterpret_cast<char*>(chunk.data()), chunk.size() - z.avail_out);
    }
    EXPECT_EQ(status, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "bytes left after the deflate stream";
    inflateEnd(&z);
    return result;
}

using test::TempDir;

// ---------------------------------------------------------------------------

struct SuffixCase {
    const char* name;
    const char* list;
    bool expected;
};

// A list element is separated by ':' or ';' and compared case-insensitively with the end of the
// name; an empty element matches every name, and a name shorter than the suffix never matches.
TEST(HasStoreSuffix, Table) {
    const SuffixCase cases[] = {
        {"a.Z", DEFAULT_STORE_SUFFIXES, true},
        {"dir/old.ZOO", DEFAULT_STORE_SUFFIXES, true},  // case-insensitive
        {"b.zoo", DEFAULT_STORE_SUFFIXES, true},
        {"x.KuV", DEFAULT_STORE_SUFFIXES, true},
        {"c.arj", DEFAULT_STORE_SUFFIXES, true},
        {"c.txt", DEFAULT_STORE_SUFFIXES, false},
        {"zoo", DEFAULT_STORE_SUFFIXES, false},  // shorter than ".zoo"
        {"Z", ".Z", false},                      // shorter than the suffix
        {"a.zip", ".Z", false},
        {"file.c", ".Z::.arc", true},  // empty element inside matches every name
        {"file.c", ":.Z", true},       // empty element at the start
        {"file.c", ".Z;", true},       // empty element at the end
        {"a.tgz", ".gz;.tgz", true},
        {"a.tgz", ".bz2;.xz", false},
        {"", ".Z", false},
    };
    for (const SuffixCase& c : cases) {
        EXPECT_EQ(has_store_suffix(c.name, c.list), c.expected) << c.name << " in " << c.list;
    }
}

// The percentage is what compression saved, rounded to nearest: 3 to 1 saves 2 of 3, 66.7%, giving
// 67; 1000 to 995 saves 0.5%, rounded up to 1; 1000 to 996 saves 0.4%, giving 0. A zero total or
// an output no smaller than the input gives 0.
TEST(SavingsPercent, Table) {
    struct Case {
        uint64_t total, compressed;
        int expected;
    };
    const uint64_t GiB = uint64_t{1} << 30;
    const Case cases[] = {
        {0, 0, 0},
        {100, 120, 0},
        {100, 100, 0},
        {3, 1, 67},
        {3, 2, 33},
        {100, 0, 100},
        {1000, 995, 1},  // 0.5 rounds up
        {1000, 996, 0},
        // Large values are scaled to units of 256 first; sums of many entries
        // pass 32 bits and must not wrap.
        {0x1000000, 0x800000, 50},
        {10 * GiB, 10 * GiB / 4, 75},
        {5 * GiB, 4 * GiB, 20},
        {UINT64_MAX, 0, 100},
        {UINT64_MAX, UINT64_MAX / 2, 50},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(savings_percent(c.total, c.compressed), c.expected)
            << c.total << " -> " << c.compressed;
    }
}

// ---------------------------------------------------------------------------
// The reader, fed from a real file and asked for chunks of a chosen size.

struct ReadOutcome {
    std::string data;
    uint32_t crc;
    uint64_t bytes_read;
    bool failed;
};

// Writes the content to a file in a fresh temporary directory and reads it back through an
// EntryReader in requests of `chunk` bytes; the 100000-call cap stops a reader that never reports
// the end.
ReadOutcome read_all(const std::string& content, int eol_mode, uint32_t chunk,
                     uint64_t limit = UINT64_MAX) {
    TempDir dir;
    std::string path = dir.file("input", content);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    // The limit caps how many bytes are taken from the file; UINT64_MAX means no cap.
    EntryReader reader(fd, static_cast<EolMode>(eol_mode), limit);
    ReadOutcome outcome;
    std::vector<uint8_t> buffer(chunk);
    for (int calls = 0; calls < 100000; ++calls) {
        uint32_t got = reader.read_input(buffer.data(), chunk);
        // 0 ends the input and DEFLATE_READ_FAILED marks a failure; neither is added to the data.
        if (got == 0 || got == DEFLATE_READ_FAILED) break;
        EXPECT_LE(got, chunk);
        outcome.data.append(reinterpret_cast<char*>(buffer.data()), got);
    }
    close(fd);
    // crc and bytes_read describe the bytes handed out after translation, which is why the test
    // compares them with the expected text.
    outcome.crc = reader.crc();
    outcome.bytes_read = reader.bytes_read();
    outcome.failed = reader.failed();
    return outcome;
}

// eol_mode 0 leaves the bytes alone, 1 turns LF into CR LF, and 2 turns CR LF into LF, as the
// cases below show.
struct TranslationCase {
    const char* what;
    std::string input;
    int eol_mode;
    std::string expected;
    std::vector<uint32_t> chunks;  // request sizes that must all give `expected`
};

TEST(EntryReader, TranslatesAcrossChunkBoundaries) {
    // A size of 1 splits every CR LF pair across two reads, and 8192 holds each input whole.
    const std::vector<uint32_t> every_size = {1, 2, 3, 4, 5, 7, 8192};
    // In mode 2 a Ctrl-Z is dropped only when it is the last byte of a chunk read from the file;
    // the small-chunk cases below place it there on purpose.
    const TranslationCase cases[] = {
        {"no translation", std::string("a\r\nb\n\x1A", 6), 0, std::string("a\r\nb\n\x1A", 6),
         every_size},
        {"LF becomes CR LF", "a\nb\n\n", 1, "a\r\nb\r\n\r\n", every_size},
        {"CR LF becomes CR CR LF", "x\r\ny", 1, "x\r\r\ny", every_size},
        {"CR LF becomes LF", "a\r\nb\r\n", 2, "a\nb\n", every_size},
        {"pair split between reads", "ab\r\ncd\r\nef", 2, "ab\ncd\nef", every_size},
        {"lone CR is kept", "a\rb\r\rc", 2, "a\rb\r\rc", every_size},
        {"CR at end of input is kept", "ab\r", 2, "ab\r", every_size},
        {"CR CR LF keeps one CR", "a\r\r\nb", 2, "a\r\nb", every_size},
        {"Ctrl-Z at the end is dropped", "text\r\n\x1A", 2, "text\n", every_size},
        {"Ctrl-Z inside a chunk is kept",
         "ab\x1A"
         "cd",
         2,
         "ab\x1A"
         "cd",
         {8192}},
        // Four-byte requests read three bytes: "ab^Z" ends a chunk.
        {"Ctrl-Z ending a chunk is dropped",
         "ab\x1A"
         "cd",
         2,
         "abcd",
         {4}},
        // Two-byte requests read one byte: the chunk holding only ^Z becomes
        // empty, and reading must go on.
        {"chunk emptied by Ctrl-Z",
         "\x1A"
         "xyz",
         2,
         "xyz",
         {2}},
        {"chunks emptied one after another",
         "a\x1A\x1A\x1A"
         "b",
         2,
         "ab",
         {2}},
    };
    for (const TranslationCase& c : cases) {
        for (uint32_t chunk : c.chunks) {
            // Each size must give the same bytes, byte count and CRC.
            ReadOutcome got = read_all(c.input, c.eol_mode, chunk);
            EXPECT_EQ(got.data, c.expected) << c.what << ", chunk " << chunk;
            EXPECT_EQ(got.bytes_read, c.expected.size()) << c.what << ", chunk " << chunk;
            EXPECT_EQ(got.crc, zlib_crc(c.expected)) << c.what << ", chunk " << chunk;
            EXPECT_FALSE(got.failed);
        }
    }
}

// Each of the 5000 lines gains one CR in mode 1, so 5000 bytes are added; reading that back in
// mode 2 with an odd request size restores the text.
TEST(EntryReader, LinesGrowByOneByteEach) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
    ReadOutcome got = read_all(text, 1, 32768);
    EXPECT_EQ(got.bytes_read, text.size() + 5000);
    ReadOutcome back = read_all(got.data, 2, 32767);
    EXPECT_EQ(back.data, text);
}

// With a limit of 3, a 4-byte request gets only "abc", and the count stops at 3.
TEST(EntryReader, LimitCapsTheInput) {
    ReadOutcome got = read_all("abcdef", 0, 4, 3);
    EXPECT_EQ(got.data, "abc");
    EXPECT_EQ(got.bytes_read, 3u);
}

// read() on a directory descriptor fails with EISDIR; the reader keeps that error and its failed
// state, and a second call still reports the failure instead of an empty chunk.
TEST(EntryReader, ReadFailureIsKeptAndEndsTheInput) {
    TempDir dir;
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EntryReader reader(fd, EolMode::crlf_to_lf);
    uint8_t buffer[64];
    EXPECT_EQ(reader.read_input(buffer, sizeof buffer), DEFLATE_READ_FAILED);
    EXPECT_TRUE(reader.failed());
    EXPECT_EQ(reader.error_number(), EISDIR);
    // It stays ended; the failure is not taken for a short chunk.
    EXPECT_EQ(reader.read_input(buffer, sizeof buffer), DEFLATE_READ_FAILED);
    EXPECT_EQ(reader.bytes_read(), 0u);
    close(fd);
}

// ---------------------------------------------------------------------------
// Whole entries into a temporary archive file.

// The entry writer needs no run: settings, a context made from them and the
// output archive, the messages, and the open-failure flag.
class CompressEntryTest : public ::testing::Test {
  protected:
    // The messages member is registered for the whole life of the fixture and unregistered in the
    // destructor, before the member itself is destroyed.
    CompressEntryTest() { set_messages(&messages); }
    ~CompressEntryTest() override { set_messages(nullptr); }
    void SetUp() override { fresh(); }
    // Default settings, offset 0, and empty output and message files.
    void fresh() {
        // fresh is called from SetUp and again by tests between cases, so the files of the
        // previous case are closed first; std::tmpfile files are removed when closed, and each
        // case gets empty output at offset 0.
        if (messages_ != nullptr) std::fclose(messages_);
        if (out_ != nullptr) std::fclose(out_);
        settings = RunSettings{};
        tz_known = false;
        open_failed = false;
        volume_label_state = VolumeLabelState{};
        output = OutputArchive{};
        messages_ = std::tmpfile();
        messages = Messages{};
        messages.stream = messages_;
        out_ = std::tmpfile();
        // The throwing hook turns a fatal error into a FatalExit the test can catch.
        set_fatal_exit_hook(&test::throw_fatal_exit);
    }
    void TearDown() override {
        set_fatal_exit_hook(nullptr);
        std::fclose(messages_);
        std::fclose(out_);
    }

    // The context as the run makes it once its output is open.
    EntryContext context() const {
        // The context copies the settings, the timezone flag, the output's seekability and the
        // volume label state as they are at this call, so a test sets them before compress.
        EntryContext c;
        c.settings = settings;
        c.tz_known = tz_known;
        c.output_seekable = output.seekable();
        c.volume_label = volume_label_state;
        return c;
    }

    // Writes the entry with a writer made for it on the context of the
    // settings as they stand.
    int compress(ArchiveEntry& entry, WorkerEntry* worker = nullptr) {
        const EntryContext c = context();
        // A new writer for each call: it reads the context and writes to the shared output,
        // messages and open_failed; the last argument is null here.
        EntryWriter writer(c, output, messages, open_failed, nullptr);
        return writer.compress_entry(entry, out_, worker);
    }

    ArchiveEntry entry_for(const std::string& path, const std::string& stored) {
        // The stored name is what goes into the archive and the disk name is the file that is
        // read; act_on makes the writer handle the entry.
        ArchiveEntry entry;
        entry.set_stored_name(stored);
        entry.set_disk_name(path);
        entry.selection = EntrySelection::act_on;
        return entry;
    }

    std::vector<uint8_t> output_bytes() {
        // Flushing first makes the writer's buffered bytes visible; rewind also moves the stream
        // position, so this is only called after the writer is finished.
        std::fflush(out_);
        std::vector<uint8_t> bytes;
        std::rewind(out_);
        int c;
        while ((c = std::fgetc(out_)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
        return bytes;
    }

    std::string message_text() { return test::stream_text(messages_); }

    RunSettings settings;
    bool tz_known = false;
    bool open_failed = false;
    VolumeLabelState volume_label_state;
    OutputArchive output;
    Messages messages;
    TempDir dir_;
    std::FILE* out_ = nullptr;
    std::FILE* messages_ = nullptr;
};

TEST_F(CompressEntryTest, EmptyFileIsStoredWithZeroCrcAndSizes) {
    ArchiveEntry entry = entry_for(dir_.file("empty", ""), "empty");
    // A file of zero bytes is stored (method 0) with zero CRC and sizes.
    ASSERT_EQ(compress(entry), E_OK);

    EXPECT_EQ(entry.compression_method, 0);
    EXPECT_EQ(entry.version_needed, 10);
    EXPECT_EQ(entry.version_made_by, 0x0317);
    EXPECT_EQ(entry.crc, 0u);
    EXPECT_EQ(entry.compressed_size, 0u);
    EXPECT_EQ(entry.uncompressed_size, 0u);
    EXPECT_EQ(entry.flags, 0);
    EXPECT_EQ(entry.local_flags, 0);
    EXPECT_EQ(entry.internal_attributes, 0);
    EXPECT_EQ(entry.name_length, 5);
    // The low byte holds the archive bit, and the upper 16 bits hold the Unix file type and mode.
    EXPECT_EQ(entry.external_attributes & 0x20, 0x20u) << "archive bit of a regular file";
    EXPECT_EQ(entry.external_attributes >> 16 & 0xF000, 0x8000u) << "regular file mode";

    std::vector<uint8_t> bytes = output_bytes();
    // 35 bytes: the 30 fixed bytes of the local header plus the 5-byte name, with no data and no
    // descriptor.
    ASSERT_EQ(bytes.size(), 35u);
    EXPECT_EQ(output.offset(), 35u);
    const uint8_t* h = bytes.data();
    EXPECT_EQ(get32(h + local_field::SIGNATURE), LOCAL_SIGNATURE);
    EXPECT_EQ(get16(h + local_field::VERSION_NEEDED), 10);
    EXPECT_EQ(get16(h + local_field::FLAGS), 0);
    EXPECT_EQ(get16(h + local_field::METHOD), 0);
    EXPECT_EQ(get32(h + local_field::CRC), 0u);
    EXPECT_EQ(get32(h + local_field::COMPRESSED_SIZE), 0u);
    EXPECT_EQ(get32(h + local_field::UNCOMPRESSED_SIZE), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 30), 5), "empty");
    // Without verbose the message is the short form with the method and the savings.
    EXPECT_EQ(message_text(), " (stored 0%)\n");
}

TEST_F(CompressEntryTest, TextIsDeflatedAndTheLocalHeaderRewritten) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "The quick brown fox " + std::to_string(i % 37) + "\n";
    ArchiveEntry entry = entry_for(dir_.file("fox.txt", text), "fox.txt");
    // Verbose turns the message into the long form checked at the end, with input size, output
    // size and savings.
    settings.verbose = 1;
    ASSERT_EQ(compress(entry), E_OK);

    EXPECT_EQ(entry.compression_method, 8);
    EXPECT_EQ(entry.version_needed, 20);
    EXPECT_EQ(entry.internal_attributes, 1) << "text";
    EXPECT_EQ(entry.flags & FLAG_DATA_DESCRIPTOR, 0);
    EXPECT_EQ(entry.local_flags, entry.flags);
    EXPECT_EQ(entry.crc, zlib_crc(text));
    EXPECT_EQ(entry.uncompressed_size, text.size());
    EXPECT_LT(entry.compressed_size, text.size() / 4);

    std::vector<uint8_t> bytes = output_bytes();
    // The 30 fixed bytes plus the 7 bytes of "fox.txt".
    const std::size_t header = 30 + 7;
    // On seekable output the local header is rewritten with the real CRC and sizes, so nothing
    // follows the data.
    ASSERT_EQ(bytes.size(), header + entry.compressed_size) << "no descriptor after the data";
    EXPECT_EQ(output.offset(), bytes.size());
    const uint8_t* h = bytes.data();
    EXPECT_EQ(get16(h + local_field::FLAGS), entry.flags);
    EXPECT_EQ(get16(h + local_field::METHOD), 8);
    EXPECT_EQ(get16(h + local_field::VERSION_NEEDED), 20);
    EXPECT_EQ(get32(h + local_field::CRC), entry.crc);
    EXPECT_EQ(get32(h + local_field::COMPRESSED_SIZE), entry.compressed_size);
    EXPECT_EQ(get32(h + local_field::UNCOMPRESSED_SIZE), text.size());
    EXPECT_EQ(inflate_raw(h + header, entry.compressed_size), text);

    char expected[96];
    std::snprintf(expected, sizeof expected, "\t(in=%zu) (out=%llu) (deflated %d%%)\n", text.size(),
                  static_cast<unsigned long long>(entry.compressed_size),
                  savings_percent(text.size(), entry.compressed_size));
    EXPECT_EQ(message_text(), expected);
}

TEST_F(CompressEntryTest, UnseekableOutputGetsADataDescriptor) {
    std::string data;
    // Eight letters in turn, each raised by i % 3, give 40000 bytes that deflate well but are not
    // one repeated byte.
    for (int i = 0; i < 40000; ++i) data += static_cast<char>("abcdefgh"[i % 8] + (i % 3));
    ArchiveEntry entry = entry_for(dir_.file("data", data), "data");
    // The level is set to 9, but the flags must still be exactly the descriptor flag.
    settings.level = 9;  // the level bits must not reach either header
    output.set_seekable(false);
    ASSERT_EQ(compress(entry), E_OK);

    EXPECT_EQ(entry.flags, FLAG_DATA_DESCRIPTOR);
    EXPECT_EQ(entry.local_flags, FLAG_DATA_DESCRIPTOR);
    EXPECT_EQ(entry.compression_method, 8);
    std::vector<uint8_t> bytes = output_bytes();
    const std::size_t header = 30 + 4;
    // The 16 bytes after the data are the data descriptor, since the local header could not be
    // rewritten.
    ASSERT_EQ(bytes.size(), header + entry.compressed_size + 16);
    EXPECT_EQ(output.offset(), bytes.size());
    const uint8_t* h = bytes.data();
    EXPECT_EQ(get16(h + local_field::FLAGS), FLAG_DATA_DESCRIPTOR);
    EXPECT_EQ(get32(h + local_field::CRC), 0u);
    EXPECT_EQ(get32(h + local_field::COMPRESSED_SIZE), 0u);
    // The local header gives zero CRC and compressed size but the file's size, which is known
    // before compressing.
    EXPECT_EQ(get32(h + local_field::UNCOMPRESSED_SIZE), data.size()) << "file size up front";
    const uint8_t* d = h + header + entry.compressed_size;
    EXPECT_EQ(get32(d + descriptor_field::SIGNATURE), DESCRIPTOR_SIGNATURE);
    EXPECT_EQ(get32(d + descriptor_field::CRC), zlib_crc(data));
    EXPECT_EQ(get32(d + descriptor_field::COMPRESSED_SIZE), entry.compressed_size);
    EXPECT_EQ(get32(d + descriptor_field::UNCOMPRESSED_SIZE), data.size());
    EXPECT_EQ(inflate_raw(h + header, entry.compressed_size), data);
}

TEST_F(CompressEntryTest, StoredFileOnUnseekableOutputKeepsItsSizeUpFront) {
    std::string data = "stored as it is";
    ArchiveEntry entry = entry_for(dir_.file("s.ZOO", data), "s.zoo");
    output.set_seekable(false);
    ASSERT_EQ(compress(entry), E_OK);
    EXPECT_EQ(entry.compression_method, 0);
    std::vector<uint8_t> bytes = output_bytes();
    ASSERT_EQ(bytes.size(), 30 + 5 + data.size() + 16);
    // For stored data the compressed size equals the file size, so the local header can give it
    // even without seeking; the data starts at 35, that is 30 plus "s.zoo".
    EXPECT_EQ(get32(bytes.data() + local_field::COMPRESSED_SIZE), data.size());
    EXPECT_EQ(std::string(bytes.begin() + 35, bytes.begin() + 35 + data.size()), data);
}

// Translated line ends change the length: on an unseekable output the local
// header cannot know the sizes and must not name the file's, which streaming
// readers would take for the length of the data.
TEST_F(CompressEntryTest, TranslatedDataOnUnseekableOutputNamesNoSizeUpFront) {
    // The same lines with LF and with CR LF endings, so each translation has known input and
    // output.
    std::string lines;
    for (int i = 0; i < 300; ++i) lines += "line " + std::to_string(i) + "\n";
    std::string crlf;
    for (char c : lines) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    struct Case {
        int method;
        int eol_mode;
        std::string data;
        std::string stored;
    };
    // Every mix of default or stored method with LF-to-CR-LF or CR-LF-to-LF translation; 31 below
    // is the 30 fixed bytes plus the name "t".
    const Case cases[] = {
        {-1, 1, lines, crlf}, {0, 1, lines, crlf}, {-1, 2, crlf, lines}, {0, 2, crlf, lines}};
    for (const Case& c : cases) {
        fresh();
        settings.method = c.method;
        settings.eol_mode = static_cast<EolMode>(c.eol_mode);
        output.set_seekable(false);
        ArchiveEntry entry = entry_for(dir_.file("t", c.data), "t");
        ASSERT_EQ(compress(entry), E_OK);
        const std::string label =
            "method " + std::to_string(c.method) + " eol " + std::to_string(c.eol_mode);
        std::vector<uint8_t> bytes = output_bytes();
        const uint8_t* h = bytes.data();
        EXPECT_EQ(get16(h + local_field::FLAGS), FLAG_DATA_DESCRIPTOR) << label;
        EXPECT_EQ(get32(h + local_field::COMPRESSED_SIZE), 0u) << label;
        EXPECT_EQ(get32(h + local_field::UNCOMPRESSED_SIZE), 0u) << label;
        // The entry's size and CRC describe the translated bytes, not the file on disk.
        EXPECT_EQ(entry.uncompressed_size, c.stored.size()) << label;
        EXPECT_EQ(entry.crc, zlib_crc(c.stored)) << label;
        // The descriptor follows the data directly and holds the real translated size.
        const uint8_t* d = h + 31 + entry.compressed_size;
        ASSERT_EQ(bytes.size(), 31 + entry.compressed_size + 16u) << label;
        EXPECT_EQ(get32(d + descriptor_field::UNCOMPRESSED_SIZE), c.stored.size()) << label;
        const std::string data = c.method == 0 ? std::string(h + 31, h + 31 + entry.compressed_size)
                                               : inflate_raw(h + 31, entry.compressed_size);
        EXPECT_EQ(data, c.stored) << label;
    }
}

// The method is 0 when the name ends in a listed suffix or when -0 is set; with no suffix list
// even "old.zoo" is deflated.
TEST_F(CompressEntryTest, StoreSuffixAndMinusZeroStoreData) {
    struct Case {
        const char* name;
        int method;
        std::optional<std::string> suffixes;
        uint16_t expected;
    };
    const Case cases[] = {
        {"old.ZOO", -1, std::string(DEFAULT_STORE_SUFFIXES), 0},
        {"old.txt", -1, std::string(DEFAULT_STORE_SUFFIXES), 8},
        {"old.zoo", -1, std::nullopt, 8},  // list unset (-9, or just ":")
        {"new.txt", 0, std::nullopt, 0},   // -0
    };
    std::string data(5000, 'q');
    for (const Case& c : cases) {
        fresh();
        settings.method = c.method;
        settings.store_suffixes = c.suffixes;
        ArchiveEntry entry = entry_for(dir_.file(c.name, data), c.name);
        ASSERT_EQ(compress(entry), E_OK) << c.name;
        EXPECT_EQ(entry.compression_method, c.expected) << c.name;
        EXPECT_EQ(entry.crc, zlib_crc(data)) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(entry.compressed_size, data.size()) << c.name;
            // Stored on seekable output: 30 fixed bytes, the name and the data, with no
            // descriptor.
            EXPECT_EQ(output_bytes().size(), 30 + std::string(c.name).size() + data.size());
        }
    }
}

TEST_F(CompressEntryTest, NewEntriesRecordTheUnixModeAndUtf8Names) {
    // Modes 0750, 04755 and 0444 show that the directory type, the set-user-ID bit and the
    // read-only case all reach the attributes.
    fs::create_directory(dir_.path() + "/d");
    ASSERT_EQ(chmod((dir_.path() + "/d").c_str(), 0750), 0);
    const std::string script = dir_.file("run.sh", "#!/bin/sh\n");
    ASSERT_EQ(chmod(script.c_str(), 04755), 0);
    const std::string locked = dir_.file("locked", "x");
    ASSERT_EQ(chmod(locked.c_str(), 0444), 0);
    struct Case {
        std::string disk;
        std::string stored;
        int dos_names;
        uint16_t version;
        uint32_t attributes;
        uint16_t name_flag;
    };
    // The expected attributes are the full Unix mode in the upper 16 bits with the attribute byte
    // below: 0x20 for a file, 0x21 when read-only, 0x10 for a directory. The UTF-8 flag is set
    // only for a name holding a valid multibyte sequence, not for a lone high byte.
    const Case cases[] = {
        {script, "run.sh", 0, 0x0317, (0104755u << 16) | 0x20, 0},
        {locked, "locked", 0, 0x0317, (0100444u << 16) | 0x21, 0},
        {dir_.path() + "/d/", "d/", 0, 0x0317, (040750u << 16) | 0x10, 0},
        {script, "caf\xC3\xA9.sh", 0, 0x0317, (0104755u << 16) | 0x20, FLAG_UTF8},
        {script, "caf\xE9.sh", 0, 0x0317, (0104755u << 16) | 0x20, 0},
        // -k: MS-DOS version and the attribute byte only.
        {script, "RUN.SH", 1, 20, 0x20, 0},
        {dir_.path() + "/d/", "D/", 1, 20, 0x10, 0},
    };
    for (const Case& c : cases) {
        fresh();
        settings.dos_names = c.dos_names;
        // Level 9 is set so that the level bits and the UTF-8 flag are written side by side.
        settings.level = 9;  // the level bit must survive beside bit 11
        ArchiveEntry entry = entry_for(c.disk, c.stored);
        // As read from an MS-DOS archive: made again, it is an entry of this
        // host all the same (a Unix host byte never goes without the mode).
        entry.dos_only = 1;
        ASSERT_EQ(compress(entry), E_OK) << c.stored;
        EXPECT_EQ(entry.version_made_by, c.version) << c.stored;
        EXPECT_EQ(entry.external_attributes, c.attributes) << c.stored;
        EXPECT_EQ(entry.flags & FLAG_UTF8, c.name_flag) << c.stored;
        EXPECT_EQ(entry.local_flags, entry.flags) << c.stored;
        const std::vector<uint8_t> bytes = output_bytes();
        ASSERT_GE(bytes.size(), LOCAL_HEADER_SIZE);
        EXPECT_EQ(get16(bytes.data() + local_field::FLAGS), entry.flags) << c.stored;
    }

    // On an output that cannot seek the flag is in the first local header and
    // stays in the central one.
    fresh();
    // On unseekable output the UTF-8 flag sits in the first and only local header beside the
    // descriptor flag.
    output.set_seekable(false);
    ArchiveEntry streamed = entry_for(script, "\xE2\x82\xAC.sh");
    ASSERT_EQ(compress(streamed), E_OK);
    EXPECT_EQ(streamed.flags, FLAG_DATA_DESCRIPTOR | FLAG_UTF8);
    EXPECT_EQ(get16(output_bytes().data() + local_field::FLAGS), FLAG_DATA_DESCRIPTOR | FLAG_UTF8);
}

TEST_F(CompressEntryTest, DirectoryAndVolumeLabelHaveNoData) {
    fs::create_directory(dir_.path() + "/sub");
    ArchiveEntry directory = entry_for(dir_.path() + "/sub/", "sub/");
    ASSERT_EQ(compress(directory), E_OK);
    EXPECT_EQ(directory.compression_method, 0);
    EXPECT_EQ(directory.compressed_size, 0u);
    EXPECT_EQ(directory.uncompressed_size, 0u);
    EXPECT_EQ(directory.external_attributes & 0x10, 0x10u);
    // 34 bytes: 30 fixed bytes plus "sub/", with no data.
    EXPECT_EQ(output.offset(), 34u);

    // The label's time and attribute byte come from the volume label state in the context, not
    // from a file on disk.
    volume_label_state.name = "BACKUP";
    volume_label_state.time = make_dos_time(2020, 5, 6, 7, 8, 10);
    volume_label_state.attributes = 0x08;
    ArchiveEntry label = entry_for("BACKUP", "BACKUP");
    label.is_volume_label = true;
    label.dos_only = 0;
    ASSERT_EQ(compress(label), E_OK);
    EXPECT_EQ(label.compression_method, 0);
    EXPECT_EQ(label.compressed_size, 0u);
    // The label stays an MS-DOS entry: host 0, the attribute byte alone.
    EXPECT_EQ(label.version_made_by, 23);
    EXPECT_EQ(label.external_attributes, 0x08u);
    EXPECT_EQ(label.dos_time, volume_label_state.time);
    // The label's header starts where the directory entry ended; the offset then grows by 36, that
    // is 30 plus "BACKUP".
    EXPECT_EQ(label.header_offset, 34u);
    EXPECT_EQ(output.offset(), 34u + 36u);
    EXPECT_EQ(message_text(), " (stored 0%)\n (stored 0%)\n");
}

TEST_F(CompressEntryTest, TimestampFieldStaysOnlyInTheCentralHeader) {
    tz_known = true;
    ArchiveEntry entry = entry_for(dir_.file("t", "tick tock"), "t");
    ASSERT_EQ(compress(entry), E_OK);
    std::vector<uint8_t> bytes = output_bytes();
    // The written local header holds a 9-byte extra field that starts with EXTRA_TIMESTAMP right
    // after the 1-byte name; afterwards the entry records no local extra and the same 9 bytes as
    // its central extra.
    EXPECT_EQ(get16(bytes.data() + local_field::EXTRA_LENGTH), 9);
    EXPECT_EQ(get16(bytes.data() + 31), EXTRA_TIMESTAMP);
    EXPECT_EQ(entry.local_extra_length, 0);
    EXPECT_EQ(entry.central_extra_length, 9);
    ASSERT_EQ(entry.central_extra().size(), 9u);
    EXPECT_TRUE(
        std::equal(entry.central_extra().begin(), entry.central_extra().end(), bytes.begin() + 31));

    fresh();
    // -X writes no extra field even when the timezone is known.
    settings.no_extra_fields = 1;  // -X
    tz_known = true;
    ArchiveEntry plain = entry_for(dir_.file("t", "tick tock"), "t");
    ASSERT_EQ(compress(plain), E_OK);
    EXPECT_EQ(plain.central_extra_length, 0);
}

TEST_F(CompressEntryTest, FailuresBeforeTheInputOpensLeaveTheEntryAlone) {
    fs::create_directory(dir_.path() + "/adir");
    struct Case {
        std::string disk_name;
        std::string stored_name;
        int expected;
    };
    // Each case fails before the input is read: the file is gone, a directory is named as a file,
    // or a file is named with a trailing slash as a directory.
    const Case cases[] = {
        {dir_.path() + "/vanished", "vanished", E_FILE_NOT_FOUND},
        {dir_.path() + "/adir", "adir", E_KIND_MISMATCH},  // now a directory
        {dir_.file("afile", "x"), "afile/", E_KIND_MISMATCH},
    };
    for (const Case& c : cases) {
        ArchiveEntry entry = entry_for(c.disk_name, c.stored_name);
        // As the reader left an old entry.
        entry.name_length = 99;
        entry.flags = 0x0806;
        entry.local_flags = 0x0008;
        entry.compression_method = 8;
        entry.crc = 0x12345678;
        entry.compressed_size = 1000;
        entry.uncompressed_size = 3000;
        entry.internal_attributes = 1;
        entry.external_attributes = 0x81A40020;
        entry.header_offset = 4242;
        entry.set_local_extra(std::vector<uint8_t>{1, 2, 3, 4});
        entry.local_extra_length = 4;
        entry.set_central_extra(std::vector<uint8_t>{5, 6});
        entry.central_extra_length = 2;
        entry.dos_time = 0x50A10000;
        // Only the offset bookkeeping moves to 777; no byte is written, so output_bytes must stay
        // empty.
        output.move_to(777);
        EXPECT_EQ(compress(entry), c.expected) << c.disk_name;
        EXPECT_EQ(entry.name_length, 99);
        EXPECT_EQ(entry.flags, 0x0806);
        EXPECT_EQ(entry.local_flags, 0x0008);
        EXPECT_EQ(entry.compression_method, 8);
        EXPECT_EQ(entry.crc, 0x12345678u);
        EXPECT_EQ(entry.compressed_size, 1000u);
        EXPECT_EQ(entry.uncompressed_size, 3000u);
        EXPECT_EQ(entry.internal_attributes, 1);
        EXPECT_EQ(entry.external_attributes, 0x81A40020u);
        EXPECT_EQ(entry.header_offset, 4242u);
        EXPECT_EQ(entry.local_extra(), (std::vector<uint8_t>{1, 2, 3, 4}));
        EXPECT_EQ(entry.local_extra_length, 4);
        EXPECT_EQ(entry.central_extra(), (std::vector<uint8_t>{5, 6}));
        EXPECT_EQ(entry.dos_time, 0x50A10000u);
        EXPECT_EQ(output.offset(), 777u);
    }
    EXPECT_TRUE(output_bytes().empty());
}

TEST_F(CompressEntryTest, ReadErrorStoresNothingAndGivesTheEntryBack) {
    // Reading /proc/self/mem from offset 0 fails with EIO; its size reads as 0.
    // Stored, the entry would be an empty file whose CRC matches: a reader
    // would call the archive good.
    int probe = open("/proc/self/mem", O_RDONLY);
    // The test is skipped where /proc/self/mem cannot be opened at all.
    if (probe < 0) GTEST_SKIP() << "/proc/self/mem not readable here";
    close(probe);
    for (int method : {-1, 0}) {
        fresh();
        settings.method = method;
        // Eight bytes already written, with the offset set to match, so the test can see the
        // output go back to where the entry began.
        ASSERT_GE(std::fputs("preamble", out_), 0);
        output.move_to(8);
        ArchiveEntry entry = entry_for("/proc/self/mem", "mem");
        entry.crc = 0x12345678;
        entry.compressed_size = 77;
        entry.set_central_extra(std::vector<uint8_t>{5, 6});
        entry.central_extra_length = 2;
        testing::internal::CaptureStderr();
        // Both the default method and stored return E_INPUT_FAILED; the entry is marked
        // read_failed and open_failed is set for the caller.
        ASSERT_EQ(compress(entry), E_INPUT_FAILED) << method;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("\nkuv warning: Input/output error\n"), std::string::npos) << err;
        EXPECT_NE(err.find("\tkuv warning: could not read input file: mem\n"), std::string::npos)
            << err;
        EXPECT_TRUE(entry.read_failed);
        EXPECT_TRUE(open_failed);
        // The entry as it came, and the output back where the entry began.
        EXPECT_EQ(entry.crc, 0x12345678u);
        EXPECT_EQ(entry.compressed_size, 77u);
        EXPECT_EQ(entry.central_extra(), (std::vector<uint8_t>{5, 6}));
        // name_length was never set by entry_for and stays 0.
        EXPECT_EQ(entry.name_length, 0);
        EXPECT_EQ(output.offset(), 8u);
        // Both the bookkeeping offset and the file position are back at 8.
        EXPECT_EQ(ftello(out_), 8);
    }

    // An output that cannot go back: the run stops.  (Line ends translated:
    // the size named up front is no limit to the read then.)
    fresh();
    // On output that cannot seek, the partly written entry cannot be taken back, so the failed
    // read becomes a fatal E_READ_FAILED.
    output.set_seekable(false);
    settings.eol_mode = EolMode::lf_to_crlf;
    ArchiveEntry entry = entry_for("/proc/self/mem", "mem");
    testing::internal::CaptureStderr();
    try {
        (void)compress(entry);
        ADD_FAILURE() << "expected a fatal error";
    } catch (const FatalExit& e) {
        EXPECT_EQ(e.code, E_READ_FAILED);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kuv error: Input file read failure (was reading mem)"), std::string::npos)
        << err;
}

// A FIFO or a device that reaches the driver (it took the place of a file
// after the scan) is never read: not a FIFO's pending data, not a device's
// endless zeros.  Nothing is written for it (the alarm ends a test that
// hangs).
TEST_F(CompressEntryTest, FifoOrDeviceIsNeverRead) {
    // The read end is opened first and without blocking, because POSIX makes a non-blocking
    // write-only open of a FIFO fail when no reader has it open.
    const std::string fifo = dir_.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int keep = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(keep, 0);
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    const std::string data = "sent through the fifo\n";
    ASSERT_EQ(write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // The default action of SIGALRM ends the process, so a read that blocks cannot hang the test
    // run.
    alarm(20);
    for (const char* path : {fifo.c_str(), "/dev/zero", "/dev/null"}) {
        for (bool seekable : {true, false}) {
            SCOPED_TRACE(std::string(path) + (seekable ? " seekable" : " unseekable"));
            fresh();
            settings.method = seekable ? -1 : 0;
            output.set_seekable(seekable);
            ArchiveEntry entry = entry_for(path, "special");
            EXPECT_EQ(compress(entry), E_FILE_NOT_FOUND);
            // Each special file is refused with E_FILE_NOT_FOUND and errno ENOTSUP, whichever
            // method and output kind is set.
            EXPECT_EQ(errno, ENOTSUP);
            EXPECT_TRUE(output_bytes().empty());
        }
    }
    alarm(0);
    // What the writer sent is still in the pipe.
    std::string left(data.size() + 1, '\0');
    // Asking for one byte more than was sent shows that exactly the sent data is still in the
    // FIFO.
    EXPECT_EQ(read(keep, left.data(), left.size()), static_cast<ssize_t>(data.size()));
    close(writer);
    close(keep);
}

// Local headers past 4 GiB: the offset needs the Zip64 block of the central
// header (made when the central directory is written), so the entry needs
// version 4.5 in both headers; below the marker nothing changes.  The output
// is a sparse temporary file whose positions equal the offsets.
TEST_F(CompressEntryTest, HeaderOffsetsPastFourGibibytes) {
    struct Case {
        uint64_t start;
        bool seekable;
        uint16_t version;
    };
    // 0xFFFFFFFE still fits, so it keeps version 10; 0xFFFFFFFF and above need 45. The last case
    // starts below the marker, so it keeps 10 even though its data and descriptor go past 4 GiB.
    const Case cases[] = {
        {0xFFFFFFFEu, true, 10},
        {0xFFFFFFFFu, true, 45},
        {(uint64_t{1} << 32) + 1000, true, 45},
        {(uint64_t{1} << 32) + 1000, false, 45},
        {0xFFFFFF00u, false, 10},  // the data and descriptor cross 4 GiB
    };
    const std::string data(300, 'q');
    // The ".zoo" suffix makes the data stored, so its size is known and equals the compressed
    // size.
    const std::string path = dir_.file("q.zoo", data);  // stored by its suffix
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        fresh();
        output.set_seekable(c.seekable);
        // The stream is moved to the start position so file positions equal archive offsets; the
        // skipped range is never written.
        ASSERT_EQ(fseeko(out_, static_cast<off_t>(c.start), SEEK_SET), 0);
        output.move_to(c.start);
        ArchiveEntry entry = entry_for(path, "q");
        ASSERT_EQ(compress(entry), E_OK);
        EXPECT_EQ(entry.header_offset, c.start);
        EXPECT_EQ(entry.version_needed, c.version);
        EXPECT_EQ(entry.compressed_size, data.size());
        // 31 is 30 fixed bytes plus the name "q"; unseekable output adds the 16-byte descriptor.
        const uint64_t end = c.start + 31 + data.size() + (c.seekable ? 0 : 16);
        EXPECT_EQ(output.offset(), end);

        std::fflush(out_);
        std::vector<uint8_t> h(31 + data.size() + 16);
        // pread reads at the offset without moving the stream; asking for the descriptor's 16
        // bytes as well shows that seekable output wrote none.
        ASSERT_EQ(pread(fileno(out_), h.data(), h.size(), static_cast<off_t>(c.start)),
                  static_cast<ssize_t>(31 + data.size() + (c.seekable ? 0 : 16)));
        EXPECT_EQ(get32(&h[local_field::SIGNATURE]), LOCAL_SIGNATURE);
        EXPECT_EQ(get16(&h[local_field::VERSION_NEEDED]), c.version);
        EXPECT_EQ(get16(&h[local_field::EXTRA_LENGTH]), 0) << "no Zip64 block for an offset";
        EXPECT_EQ(get32(&h[local_field::COMPRESSED_SIZE]), data.size());
        EXPECT_EQ(get32(&h[local_field::UNCOMPRESSED_SIZE]), data.size());
        EXPECT_EQ(std::string(h.begin() + 31, h.begin() + 31 + 300), data);
        if (!c.seekable) {
            EXPECT_EQ(get32(&h[331]), DESCRIPTOR_SIGNATURE) << "a 16-byte descriptor";
            EXPECT_EQ(get32(&h[331 + descriptor_field::UNCOMPRESSED_SIZE]), data.size());
        }

        // The central header marks the offset and keeps it in its Zip64 block.
        ASSERT_EQ(prepare_central_zip64(entry), E_OK);
        // The central header gets the 12-byte Zip64 block only from the marker 0xFFFFFFFF up.
        const bool wide = c.start >= 0xFFFFFFFFu;
        EXPECT_EQ(entry.zip64_marked, wide ? ZIP64_MARKED_OFFSET : 0);
        EXPECT_EQ(entry.central_extra_length, wide ? 12 : 0);
    }
}

// Files whose size changes between the look and the read: /proc files report
// size 0 and then hold text; /sys attribute files report 4096 and hold less.
TEST_F(CompressEntryTest, FileThatGrowsOrShrinksWhileRead) {
    // The /proc file reports size 0 but holds text; the /sys file reports 4096 but holds less.
    const std::string grows = "/proc/version";
    const std::string shrinks = "/sys/kernel/mm/transparent_hugepage/enabled";
    // Reads the whole file until end of stream, so the result does not depend on the size the file
    // reports.
    auto content = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The test is skipped where either file is missing or empty.
    if (content(grows).empty() || content(shrinks).empty()) {
        GTEST_SKIP() << "no /proc or /sys files of that kind";
    }

    // Seekable output: the data actually read, and headers that say so.
    for (const std::string& path : {grows, shrinks}) {
        fresh();
        settings.method = 0;
        ArchiveEntry entry = entry_for(path, "v");
        ASSERT_EQ(compress(entry), E_OK) << path;
        std::string data = content(path);
        EXPECT_EQ(entry.uncompressed_size, data.size()) << path;
        EXPECT_EQ(entry.compressed_size, data.size()) << path;
        EXPECT_EQ(entry.crc, zlib_crc(data)) << path;
        std::vector<uint8_t> bytes = output_bytes();
        ASSERT_EQ(bytes.size(), 31 + data.size()) << path;
        EXPECT_EQ(get32(bytes.data() + local_field::COMPRESSED_SIZE), data.size()) << path;
        EXPECT_EQ(get32(bytes.data() + local_field::UNCOMPRESSED_SIZE), data.size()) << path;
        EXPECT_EQ(std::string(bytes.begin() + 31, bytes.end()), data) << path;
    }

    // Unseekable output: the local header names the size before the data.  A
    // file that grew is taken as far as that size (here: empty).
    fresh();
    output.set_seekable(false);
    ArchiveEntry grown = entry_for(grows, "v");
    ASSERT_EQ(compress(grown), E_OK);
    EXPECT_EQ(grown.uncompressed_size, 0u);
    std::vector<uint8_t> bytes = output_bytes();
    ASSERT_EQ(bytes.size(), 31u + 16u);
    EXPECT_EQ(get32(bytes.data() + 31 + descriptor_field::COMPRESSED_SIZE), 0u);

    // A stored file that came up short cannot match its header: the run stops.
    fresh();
    settings.method = 0;
    output.set_seekable(false);
    ArchiveEntry shrunk = entry_for(shrinks, "v");
    try {
        (void)compress(shrunk);
        ADD_FAILURE() << "expected a fatal error";
    } catch (const FatalExit& e) {
        EXPECT_EQ(e.code, E_READ_FAILED);
    }
}

// What a worker hands over, made by an EntryMaker of its own on the same
// context, here without a thread: the pool's job, reduced to its records.
class RecordedEntry final : public WorkerEntry, public DataRecorder {
  public:
    // Records the maker's result of opening the input, with its errno and facts, for take_source
    // to hand back.
    void opened(int code, int error_number, const EntryFacts& facts) override {
        code_ = code;
        error_number_ = error_number;
        facts_ = facts;
    }
    // Copies each written block into a new piece with no dots yet, and always reports success.
    bool write(const uint8_t* data, std::size_t size) override {
        pieces_.push_back(Piece{std::vector<uint8_t>(data, data + size), 0});
        return true;
    }
    bool is_seekable() override { return seekable; }
    // Dots belong to the last piece, so replay puts them after the same data; a dot before any
    // data gets an empty piece of its own.
    void add_dot() override {
        if (pieces_.empty()) pieces_.push_back(Piece{});
        ++pieces_.back().dots;
    }

    // Sets errno back to the maker's value, so the writer sees the same error number a direct open
    // would have left.
    int take_source(EntryFacts& facts) override {
        facts = facts_;
        errno = error_number_;
        return code_;
    }
    // Hands out the pieces in order and returns false once all were taken; the data pointer stays
    // valid while this object lives.
    bool next_piece(const uint8_t*& data, uint32_t& length, uint32_t& dots) override {
        if (next_ == pieces_.size()) return false;
        const Piece& piece = pieces_[next_++];
        data = piece.bytes.data();
        length = static_cast<uint32_t>(piece.bytes.size());
        dots = piece.dots;
        return true;
    }
    const MadeData& made() override { return made_data; }
    // Reports whole data only before any piece has been taken; the size is not looked at.
    bool whole(std::size_t) override { return next_ == 0; }

    // Set by the test to match the output's seekability.
    bool seekable = true;
    MadeData made_data;

  private:
    struct Piece {
        std::vector<uint8_t> bytes;
        uint32_t dots = 0;
    };
    int code_ = -1;
    int error_number_ = 0;
    EntryFacts facts_;
    std::vector<Piece> pieces_;
    std::size_t next_ = 0;
};

// An entry written from what a worker made is the entry written directly:
// the same result, archive bytes, entry fields, messages and warnings, for
// data held whole, streamed, stored, deflated, translated, failing to read
// or not there at all.
TEST_F(CompressEntryTest, WorkerMadeDataWritesWhatDirectDataWrites) {
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i % 91) + " of the text\n";
    // 700 KiB of bytes from a linear congruential sequence, its top byte each time: data that
    // compresses badly and is larger than the "stored whole" file.
    std::string noise(700 * 1024, '\0');
    uint32_t x = 12345;
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    const std::string text_file = dir_.file("text.txt", text);
    const std::string noise_file = dir_.file("noise.bin", noise);
    const std::string small_file = dir_.file("small.zoo", "held whole");
    fs::create_directory(dir_.path() + "/sub");
    // Where /proc/self/mem is not readable, the "read failure" case uses a missing file instead.
    const bool proc_mem = access("/proc/self/mem", R_OK) == 0;
    struct Case {
        const char* what;
        std::string disk;
        std::string stored;
        int method;  // -1: the default
        int eol_mode;
        int verbose;
        bool seekable;
    };
    // Each case is written twice, directly and from what the maker recorded, and every outcome
    // must match.
    const Case cases[] = {
        {"deflated text", text_file, "text.txt", -1, 0, 0, true},
        {"deflated with dots", text_file, "text.txt", -1, 0, 1, true},
        {"deflated, unseekable", text_file, "text.txt", -1, 0, 0, false},
        {"deflated, translated", text_file, "text.txt", -1, 1, 0, true},
        {"past the hold limit", noise_file, "noise.bin", -1, 0, 0, true},
        {"stored whole", small_file, "small.zoo", -1, 0, 0, true},
        {"stored with dots", noise_file, "noise.bin", 0, 0, 1, true},
        {"stored, unseekable", small_file, "small.zoo", -1, 0, 0, false},
        {"directory", dir_.path() + "/sub/", "sub/", -1, 0, 0, true},
        {"not there", dir_.path() + "/gone", "gone", -1, 0, 0, true},
        {"read failure", proc_mem ? "/proc/self/mem" : dir_.path() + "/gone", "mem", 0, 0, 0, true},
    };
    struct Outcome {
        int result;
        std::vector<uint8_t> archive;
        ArchiveEntry entry;
        std::string messages;
        std::string errors;
        uint64_t offset;
        bool open_failed;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome outcomes[2];
        for (int by_worker = 0; by_worker < 2; ++by_worker) {
            fresh();
            settings.method = c.method;
            settings.eol_mode = static_cast<EolMode>(c.eol_mode);
            settings.verbose = c.verbose;
            // The messages object has its own verbose flag, set along with the setting so both
            // paths print the same lines.
            messages.verbose = c.verbose != 0;
            output.set_seekable(c.seekable);
            ArchiveEntry entry = entry_for(c.disk, c.stored);
            testing::internal::CaptureStderr();
            int result;
            if (by_worker == 0) {
                result = compress(entry);
            } else {
                const EntryContext worker_context = context();
                // The maker works on a context made from the same settings and reads the file into
                // the recording before the writer replays it.
                EntryMaker maker(worker_context, nullptr);
                RecordedEntry recorded;
                recorded.seekable = c.seekable;
                maker.make(entry, recorded, recorded.made_data);
                result = compress(entry, &recorded);
            }
            // The archive bytes are read before the message text, and the capture ends for each
            // path on its own.
            outcomes[by_worker] = Outcome{result,
                                          output_bytes(),
                                          entry,
                                          message_text(),
                                          testing::internal::GetCapturedStderr(),
                                          output.offset(),
                                          open_failed};
        }
        const Outcome& direct = outcomes[0];
        const Outcome& worker = outcomes[1];
        EXPECT_EQ(worker.result, direct.result);
        EXPECT_EQ(worker.archive, direct.archive);
        EXPECT_EQ(worker.messages, direct.messages);
        EXPECT_EQ(worker.errors, direct.errors);
        EXPECT_EQ(worker.offset, direct.offset);
        EXPECT_EQ(worker.open_failed, direct.open_failed);
        EXPECT_EQ(worker.entry.crc, direct.entry.crc);
        EXPECT_EQ(worker.entry.compressed_size, direct.entry.compressed_size);
        EXPECT_EQ(worker.entry.uncompressed_size, direct.entry.uncompressed_size);
        EXPECT_EQ(worker.entry.compression_method, direct.entry.compression_method);
        EXPECT_EQ(worker.entry.flags, direct.entry.flags);
        EXPECT_EQ(worker.entry.local_flags, direct.entry.local_flags);
        EXPECT_EQ(worker.entry.internal_attributes, direct.entry.internal_attributes);
        EXPECT_EQ(worker.entry.version_needed, direct.entry.version_needed);
        EXPECT_EQ(worker.entry.read_failed, direct.entry.read_failed);
        // The data is there at all, as the direct writer read it.
        if (direct.result == E_OK && !direct.entry.is_volume_label &&
            direct.entry.stored_name().back() != '/') {
            EXPECT_GT(direct.entry.uncompressed_size, 0u);
        }
    }
}

}  // namespace
}  // namespace kuv
