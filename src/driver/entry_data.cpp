#include "driver/entry_data.h"

#include "archive/entry_header.h"
#include "archive/record_layout.h"
#include "common/errors.h"

namespace kuv {

namespace {

// Stored data small enough to be read whole before anything of its entry is
// written: the local header then goes out once, with its CRC and sizes, and
// the output never seeks back.  For a file on a seekable output whose size,
// as examined, is below the copy buffer; not with -v or line-end translation,
// which keep the rhythm of the copy loop.  Returns the buffer's size, or 0
// when the entry takes the copy loop.
std::size_t held_capacity(const EntryContext& context, const EntryFacts& facts) {
    const RunSettings& settings = context.settings;
    if (!context.output_seekable || facts.method != METHOD_STORE || facts.directory ||
        facts.from_stdin || !facts.size.known() || settings.verbose ||
        settings.eol_mode != EolMode::none) {
        return 0;
    }
    const std::size_t size = stored_copy_size(settings);
    return facts.size.bytes < size ? size : 0;
}

// Reads the input into `buffer` until it ends, fails, or fills the buffer
// (the file grew since it was examined).  Returns the bytes read; `ended`
// tells whether the input ended within them.
std::size_t read_held(EntryReader& reader, uint8_t* buffer, std::size_t capacity, bool& ended) {
    std::size_t length = 0;
    ended = false;
    while (length < capacity) {
        check_interrupt();
        uint32_t got = reader.read_input(buffer + length, static_cast<uint32_t>(capacity - length));
        if (got == DEFLATE_READ_FAILED) break;
        if (got == 0) {
            ended = true;
            break;
        }
        length += got;
    }
    return length;
}

// Data made by a worker is written behind a header made true at once when
// the worker has finished it and it is small: at most this many bytes wait
// for their header.
constexpr std::size_t WORKER_HOLD_LIMIT = 512 * 1024;

// True when data made by a worker may be held until it is all made (see
// WORKER_HOLD_LIMIT): a seekable output, no -v or line-end translation
// (their dots and warnings keep their places), and no reserved Zip64 block.
bool may_hold_worker_data(const EntryContext& context, const EntryFacts& facts) {
    return context.output_seekable && !context.settings.verbose &&
           context.settings.eol_mode == EolMode::none && !facts.zip64_reserved && !facts.from_stdin;
}

}  // namespace

int DirectData::examine(const ArchiveEntry& entry, EntryFacts& facts) {
    const int r = open_source(maker_.context(), entry, source_);
    facts = source_;
    return r;
}

int DirectData::hold(const EntryFacts& facts, bool& whole) {
    facts_ = facts;
    made_.reader = maker_.reader_for(source_);
    made_.method = static_cast<uint16_t>(facts.method);
    whole = false;
    const std::size_t capacity = held_capacity(maker_.context(), facts);
    if (capacity == 0) return E_OK;
    uint8_t* buffer = maker_.held_buffer(capacity);
    if (buffer == nullptr) return E_NO_MEMORY;
    held_ = buffer;
    held_length_ = read_held(made_.reader, buffer, capacity, whole_);
    made_.compressed = held_length_;
    // A failed read leaves nothing more to take.
    whole_ = whole_ || made_.reader.failed();
    whole = whole_;
    return E_OK;
}

int DirectData::write(ArchiveSink& sink) {
    if (held_length_ != 0 && !sink.write(held_, held_length_)) return E_TEMP_FILE;
    if (whole_) return E_OK;
    if (facts_.method == METHOD_DEFLATE) {
        maker_.deflate(made_.reader, sink, made_);
        if (made_.code != E_OK)
            fatal_error(made_.code, made_.detail != nullptr ? made_.detail : "");
        return E_OK;
    }
    if (facts_.directory) return E_OK;
    // What was held goes first (the file grew past the buffer), and the
    // copy loop reads the rest.
    made_.compressed = held_length_;
    return maker_.copy_stored(made_.reader, sink, made_.compressed);
}

int WorkerData::examine(const ArchiveEntry&, EntryFacts& facts) {
    return entry_.take_source(facts);
}

int WorkerData::hold(const EntryFacts& facts, bool& whole) {
    facts_ = facts;
    whole = may_hold_worker_data(context_, facts) && entry_.whole(WORKER_HOLD_LIMIT) &&
            entry_.made().code == E_OK && !needs_zip64(entry_.made().reader.bytes_read());
    return E_OK;
}

int WorkerData::write(ArchiveSink& sink) {
    const bool deflated = facts_.method == METHOD_DEFLATE;
    const uint8_t* data;
    uint32_t length, dots;
    while (entry_.next_piece(data, length, dots)) {
        if (length != 0 && !sink.write(data, length)) {
            // The engine stops at the block whose output failed.
            if (deflated) fatal_error(E_WRITE_FAILED, "write error on kuv file");
            return E_TEMP_FILE;
        }
        for (; dots > 0; --dots) sink.add_dot();
    }
    const MadeData& made = entry_.made();
    if (deflated && made.code != E_OK) {
        fatal_error(made.code, made.detail != nullptr ? made.detail : "");
    }
    return made.code;
}

}  // namespace kuv
