#include "driver/entry_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "common/progress.h"
#include "compress/crc32.h"

namespace kuv {

namespace {

constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t CTRL_Z = 0x1A;

}  // namespace

EntryReader::EntryReader(int fd, EolMode eol_mode, uint64_t limit)
    : fd_(fd), eol_mode_(eol_mode), limit_(limit) {}

long EntryReader::raw_read(uint8_t* buffer, uint32_t size) {
    if (failed_) return -1;
    if (at_end_) return 0;
    uint64_t left = limit_ - raw_bytes_;
    if (left == 0) {
        at_end_ = true;
        return 0;
    }
    if (size > left) size = static_cast<uint32_t>(left);
    for (;;) {
        check_interrupt();
        ssize_t got = ::read(fd_, buffer, size);
        if (got >= 0) {
            if (got == 0) at_end_ = true;
            raw_bytes_ += static_cast<uint64_t>(got);
            Progress::count_read(static_cast<uint64_t>(got));
            return static_cast<long>(got);
        }
        if (errno == EINTR) continue;
        error_number_ = errno;
        failed_ = true;
        return -1;
    }
}

// LF to CR LF: the raw bytes go into the upper half and are spread out from
// the start, so the result never passes `size`.  A CR already in front of an
// LF is not looked at.
long EntryReader::to_crlf(uint8_t* buffer, uint32_t size) {
    uint32_t half = size / 2;
    long got = raw_read(buffer + half, half);
    if (got <= 0) return got;
    uint32_t out = 0;
    for (uint32_t i = 0; i < static_cast<uint32_t>(got); ++i) {
        // Safe in place: the write position never passes the next byte read.
        uint8_t c = buffer[half + i];
        if (c == LF) buffer[out++] = CR;
        buffer[out++] = c;
    }
    return out;
}

// CR LF to LF.  A CR that ends a raw chunk is held until the next byte is
// known, so a pair split between two reads still becomes one LF and a lone CR
// is kept.  A Ctrl-Z left as the last byte of a chunk is dropped; a chunk that
// this leaves empty does not end the input.
long EntryReader::from_crlf(uint8_t* buffer, uint32_t size) {
    for (;;) {
        uint32_t held = 0;
        if (pending_cr_) {
            buffer[0] = CR;
            held = 1;
        }
        uint32_t want = size - 1 - held;
        if (want == 0) want = 1;
        long got = raw_read(buffer + held, want);
        if (got <= 0) {
            if (held == 0) return got;
            pending_cr_ = false;  // the input ended after a CR: keep it
            return 1;
        }
        pending_cr_ = false;
        uint32_t length = held + static_cast<uint32_t>(got);
        uint32_t out = 0;
        for (uint32_t i = 0; i < length; ++i) {
            uint8_t c = buffer[i];
            if (c == CR) {
                if (i + 1 == length) {
                    pending_cr_ = true;
                    break;
                }
                if (buffer[i + 1] == LF) continue;
            }
            buffer[out++] = c;
        }
        if (out > 0 && buffer[out - 1] == CTRL_Z) --out;
        if (out > 0) return out;
    }
}

long EntryReader::translate(uint8_t* buffer, uint32_t size) {
    return eol_mode_ == EolMode::lf_to_crlf ? to_crlf(buffer, size) : from_crlf(buffer, size);
}

uint32_t EntryReader::read_input(uint8_t* buffer, uint32_t size) {
    if (size == 0) return 0;
    uint32_t count = 0;
    if (spill_position_ < spill_length_) {
        count = std::min(size, spill_length_ - spill_position_);
        std::memcpy(buffer, spill_ + spill_position_, count);
        spill_position_ += count;
    } else {
        long got;
        if (eol_mode_ == EolMode::none) {
            got = raw_read(buffer, size);
        } else if (size >= 2) {
            got = translate(buffer, size);
        } else {
            // One byte asked for: translate a two-byte chunk and keep the
            // rest for the next call (an LF may become two bytes).
            got = translate(spill_, sizeof spill_);
            if (got > 0) {
                spill_length_ = static_cast<uint32_t>(got);
                spill_position_ = 1;
                buffer[0] = spill_[0];
                got = 1;
            }
        }
        if (got < 0) return DEFLATE_READ_FAILED;
        if (got == 0) return 0;
        count = static_cast<uint32_t>(got);
    }
    crc_ = crc32_update(crc_, buffer, count);
    bytes_read_ += count;
    return count;
}

}  // namespace kuv
