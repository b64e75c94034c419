// A raw deflate decoder (RFC 1951) for checking and salvaging entry data:
// the repair scan inflates an entry to find where its compressed data end
// and whether they are whole, and inflates the surviving part of an entry
// cut short to keep it as stored bytes.  It pulls its input from a source
// and hands every decoded byte to a sink, keeping only the 32 KiB window.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kuv {

// Where the compressed bytes come from.
class InflateSource {
  public:
    virtual ~InflateSource() = default;
    // Reads up to `size` bytes into `data`; 0 at the end of the input.
    virtual std::size_t read(uint8_t* data, std::size_t size) = 0;
};

// Where the decoded bytes go.
class InflateSink {
  public:
    virtual ~InflateSink() = default;
    // Takes `size` decoded bytes; returning false stops the decoding.
    virtual bool write(const uint8_t* data, std::size_t size) = 0;
};

enum class InflateStatus {
    complete,  // the last block ended: the stream is whole
    cut,       // the input ended inside the stream
    invalid,   // the stream holds something no deflate encoder writes
    stopped,   // the sink asked to stop
};

struct InflateResult {
    InflateStatus status = InflateStatus::invalid;
    // Bytes of the input the stream took, up to its last byte (the last
    // byte counts whole even when only some of its bits were used).  For a
    // cut stream, all of the input.
    uint64_t consumed = 0;
    uint64_t produced = 0;    // decoded bytes handed to the sink
    const char* reason = "";  // what was wrong, for an invalid stream
};

// The CRC-32 of ZIP entries (reflected polynomial 0xEDB88320) of the data
// covered by `crc` followed by `length` bytes at `data`; chained calls equal
// one call.  The repair checks data with it; the compressor has its own in
// the layer above.
[[nodiscard]] uint32_t data_crc32(uint32_t crc, const uint8_t* data, std::size_t length);

// Decodes one raw deflate stream from `source` into `sink`.  Every byte the
// sink gets is a byte of the stream's data, in order; a stream that is cut
// or invalid has handed over what it decoded before that point.  Reads no
// more than 8 bytes of input past the end of the stream.
[[nodiscard]] InflateResult inflate_stream(InflateSource& source, InflateSink& sink);

}  // namespace kuv
