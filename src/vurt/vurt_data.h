// The data of one entry: stored bytes are copied, deflated bytes are inflated
// with zlib (raw deflate, RFC 1951), and the result is checked against the
// CRC-32 and both sizes of the central header and, when the entry has one,
// against its data descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "vurt/vurt_archive.h"

namespace vurt {

enum class DataStatus {
    ok,
    bad,          // the data does not match its headers: a damaged entry
    unsupported,  // encrypted, or a method other than stored and deflated
    sink_failed,  // the sink refused the data (a write error)
};

struct DataResult {
    DataStatus status = DataStatus::ok;
    std::string why;  // what is wrong, for a message
};

// Receives the entry's uncompressed data piece by piece; false stops the
// reading with DataStatus::sink_failed.
using Sink = std::function<bool(const uint8_t* data, std::size_t length)>;

// Reads the data of `entry` at `place`, hands it to `sink` and checks it.  At
// most uncompressed_size bytes ever reach the sink.  A bad entry may have
// passed part of its data to the sink before the fault showed.
[[nodiscard]] DataResult read_entry_data(Source& source, const Archive& archive, const Entry& entry,
                                         const DataPlace& place, const Sink& sink);

}  // namespace vurt
