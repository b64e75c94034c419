/*
 * Makes an entry's data with the same steps wherever it is made. reader_for builds the EntryReader
 * that bounds and sizes the input. deflate then runs the deflater into a DataSink, or copy_stored
 * copies stored data in chunks. make runs the whole path, from opening the input to the data, into
 * a DataRecorder and leaves the results in MadeData. The deflater and the held buffer stay across
 * entries until release frees them.
 */
#include "driver/entry_maker.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "archive/record_layout.h"
#include "common/build_sizes.h"
#include "common/errors.h"
#include "driver/entry_workers.h"

namespace kuv {

namespace {

// The slide callback: a dot in the sink.
void add_sink_dot(void* sink) {
    // deflate registers a DataSink as the callback's argument, so this cast matches what was
    // passed.
    static_cast<DataSink*>(sink)->add_dot();
}

}  // namespace

std::size_t stored_copy_size(const RunSettings& settings) {
    constexpr std::size_t LARGE_COPY_BUFSIZE = 256 * 1024;
    // The large buffer is used only when no verbose dots or line-end translation depend on the
    // smaller copy rhythm.
    if (!SMALL_BUILD && !settings.verbose && settings.eol_mode == EolMode::none) {
        return LARGE_COPY_BUFSIZE;
    }
    return COPY_BUFSIZE;
}

EntryMaker::EntryMaker(const EntryContext& context, ThreadBudget* parse_threads)
    : context_(context) {
    // A large entry is parsed on as many threads as entries would be.
    deflater_.set_threads(compression_threads(), parse_threads);
}

EntryReader EntryMaker::reader_for(const EntrySource& source) const {
    const EolMode eol_mode = context_.settings.eol_mode;
    uint64_t limit = UINT64_MAX;
    // Without seeking back, the stored size announced up front must hold, so reading stops at the
    // examined size: a 1000-byte file that grew to 1200 yields 1000. Line-end translation changes
    // the length anyway, so it gets no limit.
    if (!context_.output_seekable && source.size.known() && eol_mode == EolMode::none) {
        limit = source.size.bytes;
    }
    EntryReader reader(source.input.fd(), eol_mode, limit);
    // A known size is given only when the bytes read should equal the file's bytes, which
    // translation, stdin and directories rule out.
    if (source.size.known() && !source.from_stdin && !source.directory &&
        eol_mode == EolMode::none) {
        reader.set_known_size(std::min(source.size.bytes, limit));
    }
    return reader;
}

void EntryMaker::deflate(EntryReader& reader, DataSink& sink, MadeData& made) {
    uint16_t flags = 0;
    uint16_t internal_attributes = 0xFFFF;  // the first block decides text or binary
    // made.method takes the method as deflate_entry leaves it.
    uint16_t method = METHOD_DEFLATE;
    deflater_.set_slide_callback(&add_sink_dot, &sink);
    const DeflateResult result = deflater_.deflate_entry(context_.settings.level, flags,
                                                         internal_attributes, method, reader, sink);
    made.code = result.code;
    made.detail = result.detail;
    made.compressed = result.compressed_size;
    made.method = method;
    made.flag_bits = flags;
    made.internal_attributes = internal_attributes;
}

int EntryMaker::copy_stored(EntryReader& reader, DataSink& sink, uint64_t& written) {
    const std::size_t size = stored_copy_size(context_.settings);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
    if (!buffer) return E_NO_MEMORY;
    for (;;) {
        check_interrupt();
        uint32_t got = reader.read_input(buffer.get(), static_cast<uint32_t>(size));
        // A read failure ends the copy like end of input; the reader keeps the failure, and the
        // caller checks it with failed().
        if (got == 0 || got == DEFLATE_READ_FAILED) break;
        if (!sink.write(buffer.get(), got)) return E_TEMP_FILE;
        written += got;
        sink.add_dot();
    }
    return E_OK;
}

void EntryMaker::make(const ArchiveEntry& original, DataRecorder& recorder, MadeData& made) {
    EntrySource source;
    // errno is taken straight after open_source, before later calls can change it.
    int r = open_source(context_, original, source);
    recorder.opened(r, errno, source);
    if (r != E_OK) return;
    ArchiveEntry entry = original;
    fill_new_header(context_, entry, source);
    EntryReader reader = reader_for(source);
    made.method = static_cast<uint16_t>(source.method);
    if (source.method == METHOD_DEFLATE) {
        deflate(reader, recorder, made);
    } else if (!source.directory) {
        made.code = copy_stored(reader, recorder, made.compressed);
    }
    // The reader is stored last, so made carries its CRC and byte count after the data.
    made.reader = reader;
}

uint8_t* EntryMaker::held_buffer(std::size_t capacity) {
    // The buffer is reused while the capacity matches. A failed allocation sets the capacity to 0
    // and returns null, which the caller turns into E_NO_MEMORY.
    if (!held_buffer_ || held_capacity_ != capacity) {
        held_buffer_.reset(new (std::nothrow) uint8_t[capacity]);
        held_capacity_ = held_buffer_ ? capacity : 0;
    }
    return held_buffer_.get();
}

void EntryMaker::release() {
    deflater_.release();
    held_buffer_.reset();
    held_capacity_ = 0;
}

}  // namespace kuv
