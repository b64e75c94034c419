// Raw deflate decoding.  Huffman codes are decoded through a 9-bit lookup
// table with a canonical bit-by-bit walk for the longer codes; the output
// goes through a 64 KiB buffer that keeps the last 32 KiB as the window.
// Anything malformed (an over-subscribed or incomplete code, a distance
// before the start of the data, a reserved block type or symbol) ends the
// decoding as invalid, never as a crash or a loop.
#include "archive/inflater.h"

#include <array>
#include <cstring>
#include <vector>

namespace kuv {

namespace {

constexpr std::size_t WINDOW = 32768;
constexpr std::size_t OUTPUT_BUFFER = 2 * WINDOW;
constexpr std::size_t INPUT_BUFFER = 4096;
constexpr int MAX_BITS = 15;
constexpr int FAST_BITS = 9;

constexpr std::array<uint16_t, 29> LENGTH_BASE = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                  15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 30> DIST_BASE = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> DIST_EXTRA = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<uint8_t, 19> CODE_LENGTH_ORDER = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

// The ways the decoding ends early, thrown from deep inside and caught once.
struct StreamCut {};
struct StreamInvalid {
    const char* reason;
};
struct SinkStopped {};

// A canonical Huffman code: counts per length, the symbols in code order,
// and a table for the codes of up to FAST_BITS bits (bit-reversed index,
// entry = symbol + 1 | length << 12; 0 for a longer or unused code).
struct HuffmanCode {
    std::array<uint16_t, MAX_BITS + 1> count{};
    std::array<uint16_t, 320> symbol{};
    std::array<uint16_t, 1u << FAST_BITS> fast{};

    void build(const uint8_t* lengths, int n, const char* what) {
        count.fill(0);
        fast.fill(0);
        for (int s = 0; s < n; ++s) count[lengths[s]]++;
        int used = n - count[0];
        int left = 1;
        for (int len = 1; len <= MAX_BITS; ++len) {
            left = (left << 1) - count[len];
            if (left < 0) throw StreamInvalid{what};
        }
        // An incomplete code is allowed only as a single code (an encoder
        // with one distance, or none, sends that).
        if (left != 0 && used > 1) throw StreamInvalid{what};
        std::array<uint16_t, MAX_BITS + 2> offset{};
        for (int len = 1; len <= MAX_BITS; ++len) offset[len + 1] = offset[len] + count[len];
        // The first code of each length (RFC 1951, 3.2.2).
        std::array<uint16_t, MAX_BITS + 2> next_code{};
        int code = 0;
        for (int len = 1; len <= MAX_BITS; ++len) {
            next_code[len] = static_cast<uint16_t>(code);
            code = (code + count[len]) << 1;
        }
        for (int s = 0; s < n; ++s) {
            int len = lengths[s];
            if (len == 0) continue;
            symbol[offset[len]++] = static_cast<uint16_t>(s);
            if (len > FAST_BITS) continue;
            unsigned reversed = 0;
            unsigned c = next_code[len]++;
            for (int i = 0; i < len; ++i) reversed |= ((c >> i) & 1u) << (len - 1 - i);
            for (unsigned k = reversed; k < fast.size(); k += 1u << len)
                fast[k] = static_cast<uint16_t>((s + 1) | (len << 12));
        }
    }
};

class Decoder {
  public:
    Decoder(InflateSource& source, InflateSink& sink)
        : source_(source), sink_(sink), input_(INPUT_BUFFER), output_(OUTPUT_BUFFER) {}

    InflateResult run();

  private:
    // Input: bytes are pulled one at a time into a 64-bit bit buffer.
    int next_byte() {
        if (in_pos_ == in_len_) {
            in_len_ = source_.read(input_.data(), input_.size());
            in_pos_ = 0;
            pulled_ += in_len_;
            if (in_len_ == 0) return -1;
        }
        return input_[in_pos_++];
    }
    // Fills the bit buffer to at least `n` bits as far as the input goes.
    void fill(int n) {
        while (bit_count_ < n) {
            int b = next_byte();
            if (b < 0) return;
            bits_ |= uint64_t(b) << bit_count_;
            bit_count_ += 8;
        }
    }
    void need(int n) {
        fill(n);
        if (bit_count_ < n) throw StreamCut{};
    }
    unsigned take(int n) {
        need(n);
        unsigned v = static_cast<unsigned>(bits_ & ((uint64_t{1} << n) - 1));
        bits_ >>= n;
        bit_count_ -= n;
        return v;
    }
    uint64_t consumed() const { return pulled_ - (in_len_ - in_pos_) - bit_count_ / 8; }

    int decode(const HuffmanCode& h);
    void put(uint8_t byte) {
        output_[out_len_++] = byte;
        ++produced_;
        if (out_len_ == output_.size()) flush(true);
    }
    void flush(bool keep_window);
    void stored_block();
    void codes(const HuffmanCode& lit, const HuffmanCode& dist);
    void fixed_block();
    void dynamic_block();

    InflateSource& source_;
    InflateSink& sink_;
    std::vector<uint8_t> input_;
    std::size_t in_pos_ = 0, in_len_ = 0;
    uint64_t pulled_ = 0;
    uint64_t bits_ = 0;
    int bit_count_ = 0;
    std::vector<uint8_t> output_;
    std::size_t out_len_ = 0, flushed_ = 0;
    uint64_t produced_ = 0;
    HuffmanCode lit_, dist_;
};

int Decoder::decode(const HuffmanCode& h) {
    fill(FAST_BITS);
    uint16_t entry = h.fast[bits_ & ((1u << FAST_BITS) - 1)];
    int len = entry >> 12;
    if (entry != 0 && len <= bit_count_) {
        bits_ >>= len;
        bit_count_ -= len;
        return (entry & 0x0FFF) - 1;
    }
    // The canonical walk, one bit at a time (RFC 1951, 3.2.2).
    int code = 0, first = 0, index = 0;
    for (len = 1; len <= MAX_BITS; ++len) {
        need(len);
        code |= static_cast<int>((bits_ >> (len - 1)) & 1u);
        int count = h.count[len];
        if (code - count < first) {
            bits_ >>= len;
            bit_count_ -= len;
            return h.symbol[index + (code - first)];
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    throw StreamInvalid{"invalid code"};
}

void Decoder::flush(bool keep_window) {
    if (out_len_ > flushed_ && !sink_.write(&output_[flushed_], out_len_ - flushed_))
        throw SinkStopped{};
    flushed_ = out_len_;
    if (keep_window && out_len_ == output_.size()) {
        std::memmove(output_.data(), output_.data() + out_len_ - WINDOW, WINDOW);
        out_len_ = flushed_ = WINDOW;
    }
}

void Decoder::stored_block() {
    bits_ >>= bit_count_ % 8;  // to the byte boundary
    bit_count_ -= bit_count_ % 8;
    unsigned length = take(16);
    unsigned check = take(16);
    if ((length ^ 0xFFFFu) != check) throw StreamInvalid{"stored block length check"};
    for (unsigned i = 0; i < length; ++i) put(static_cast<uint8_t>(take(8)));
}

void Decoder::codes(const HuffmanCode& lit, const HuffmanCode& dist) {
    for (;;) {
        int symbol = decode(lit);
        if (symbol < 256) {
            put(static_cast<uint8_t>(symbol));
            continue;
        }
        if (symbol == 256) return;
        symbol -= 257;
        if (symbol >= 29) throw StreamInvalid{"invalid length symbol"};
        unsigned length = LENGTH_BASE[symbol] + take(LENGTH_EXTRA[symbol]);
        int dsym = decode(dist);
        if (dsym >= 30) throw StreamInvalid{"invalid distance symbol"};
        unsigned distance = DIST_BASE[dsym] + take(DIST_EXTRA[dsym]);
        if (distance > produced_) throw StreamInvalid{"distance too far back"};
        for (unsigned i = 0; i < length; ++i) put(output_[out_len_ - distance]);
    }
}

void Decoder::fixed_block() {
    std::array<uint8_t, 288> lengths{};
    for (int s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    lit_.build(lengths.data(), 288, "fixed code");
    // 32 codes of 5 bits, of which 30 and 31 are reserved (refused in codes()).
    std::array<uint8_t, 32> distances{};
    distances.fill(5);
    dist_.build(distances.data(), 32, "fixed code");
    codes(lit_, dist_);
}

void Decoder::dynamic_block() {
    int nlen = static_cast<int>(take(5)) + 257;
    int ndist = static_cast<int>(take(5)) + 1;
    int ncode = static_cast<int>(take(4)) + 4;
    if (nlen > 286 || ndist > 30) throw StreamInvalid{"too many length or distance codes"};
    std::array<uint8_t, 19> code_lengths{};
    for (int i = 0; i < ncode; ++i)
        code_lengths[CODE_LENGTH_ORDER[i]] = static_cast<uint8_t>(take(3));
    HuffmanCode& cl = lit_;  // the code-length code serves before the literal code is built
    cl.build(code_lengths.data(), 19, "invalid code-length code");
    std::array<uint8_t, 286 + 30> lengths{};
    int n = 0;
    while (n < nlen + ndist) {
        int symbol = decode(cl);
        if (symbol < 16) {
            lengths[n++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t value = 0;
        int repeat;
        if (symbol == 16) {
            if (n == 0) throw StreamInvalid{"repeat with no previous length"};
            value = lengths[n - 1];
            repeat = 3 + static_cast<int>(take(2));
        } else if (symbol == 17) {
            repeat = 3 + static_cast<int>(take(3));
        } else {
            repeat = 11 + static_cast<int>(take(7));
        }
        if (n + repeat > nlen + ndist) throw StreamInvalid{"too many code lengths"};
        while (repeat-- > 0) lengths[n++] = value;
    }
    if (lengths[256] == 0) throw StreamInvalid{"no end-of-block code"};
    lit_.build(lengths.data(), nlen, "invalid literal/length code");
    dist_.build(lengths.data() + nlen, ndist, "invalid distance code");
    codes(lit_, dist_);
}

InflateResult Decoder::run() {
    InflateResult result;
    try {
        bool last = false;
        while (!last) {
            last = take(1) != 0;
            switch (take(2)) {
                case 0:
                    stored_block();
                    break;
                case 1:
                    fixed_block();
                    break;
                case 2:
                    dynamic_block();
                    break;
                default:
                    throw StreamInvalid{"invalid block type"};
            }
        }
        flush(false);
        result.status = InflateStatus::complete;
    } catch (const StreamCut&) {
        result.status = InflateStatus::cut;
    } catch (const StreamInvalid& e) {
        result.status = InflateStatus::invalid;
        result.reason = e.reason;
    } catch (const SinkStopped&) {
        result.status = InflateStatus::stopped;
    }
    if (result.status == InflateStatus::cut || result.status == InflateStatus::invalid) {
        try {
            flush(false);  // what was decoded before the end still counts
        } catch (const SinkStopped&) {
            result.status = InflateStatus::stopped;
        }
    }
    result.consumed = result.status == InflateStatus::cut ? pulled_ : consumed();
    result.produced = produced_;
    return result;
}

// The table of data_crc32, one entry per byte value.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> CRC_TABLE = make_crc_table();

}  // namespace

uint32_t data_crc32(uint32_t crc, const uint8_t* data, std::size_t length) {
    crc = ~crc;
    for (std::size_t i = 0; i < length; ++i) crc = CRC_TABLE[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

InflateResult inflate_stream(InflateSource& source, InflateSink& sink) {
    Decoder decoder(source, sink);
    return decoder.run();
}

}  // namespace kuv
