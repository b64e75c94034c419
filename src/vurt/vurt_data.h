// The data of one entry: stored bytes are copied, deflated bytes are inflated
// with ISA-L's igzip (raw deflate, RFC 1951; streamed, so that an entry of
// any size takes two fixed buffers), and the result is checked against the
// CRC-32 and both sizes of the central header and, when the entry has one,
// against its data descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// A source that reads ahead: a read past its window fills the window from
// that offset with one read of the source below, so that the local header,
// name, extra field and data of small entries, and the entries that follow,
// come from one system call.  Reads as large as the window go straight
// through.  For one thread.
class ReadAhead : public Source {
  public:
    explicit ReadAhead(Source& below, std::size_t window = 64 * 1024)
        : below_(below), window_(window) {}
    [[nodiscard]] uint64_t size() const override { return below_.size(); }
    [[nodiscard]] bool read_at(uint64_t offset, void* buffer, std::size_t length) override;

  private:
    Source& below_;
    std::size_t window_;
    std::vector<uint8_t> buffer_;
    uint64_t start_ = 0;  // offset of buffer_[0] in the source
};

}  // namespace vurt
