// A plain, slow decoder in the manner of a reference inflater: canonical
// Huffman decoding one bit at a time from counts per length.
#include "support/deflate_decoder.h"

#include <string>

namespace kuv::test {

namespace {

// Indexed by the literal/length symbol minus 257; the matching LENGTH_EXTRA entry gives how many
// bits to add. For example, symbol 265 is index 8, base 11 with one extra bit, so lengths 11 or
// 12. Symbol 285 (index 28) is exactly 258 with no extra bits.
constexpr uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t DIST_BASE[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
// Indexed by the distance symbol. For example, symbol 4 has base 5 and one extra bit, so it gives
// distance 5 or 6.
constexpr uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic header lists the 3-bit lengths of the code-length code; entries the
// header does not reach stay zero.
constexpr uint8_t CL_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Reads bits least significant first within each byte; pos_ counts bits from the start of data,
// and reading past size*8 throws DecodeError.
class BitReader {
  public:
    BitReader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    unsigned bit() {
        if (pos_ >= size_ * 8) throw DecodeError("stream ends early");
        unsigned b = (data_[pos_ / 8] >> (pos_ % 8)) & 1;
        ++pos_;
        return b;
    }
    // The first bit read becomes bit 0 of the result; n of 0 reads nothing and returns 0, which
    // the zero entries of the extra-bit tables rely on.
    unsigned bits(unsigned n) {
        unsigned v = 0;
        for (unsigned i = 0; i < n; ++i) v |= bit() << i;
        return v;
    }
    // Rounds up to the next byte boundary, for example bit 13 to 16; a position already on a
    // boundary is unchanged.
    void align() { pos_ = (pos_ + 7) / 8 * 8; }
    std::size_t pos() const { return pos_; }

  private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// count[len] is how many symbols have code length len (count[0] counts unused symbols); symbol
// lists used symbols ordered by length, then by symbol value, which is the canonical code order.
struct Huffman {
    uint16_t count[16] = {};
    std::vector<uint16_t> symbol;

    Huffman(const uint8_t* lengths, int n, const char* what) {
        for (int s = 0; s < n; ++s) count[lengths[s]]++;
        // The code must be complete: no length over- or under-subscribed.
        int left = 1;
        // left is the number of unused codes at each length: with lengths 1,2,2, len 1 leaves
        // 2-1=1 and len 2 leaves 2-2=0, so the code is complete; any negative value, or anything
        // left after length 15, throws.
        for (int len = 1; len <= 15; ++len) {
            left <<= 1;
            left -= count[len];
            if (left < 0) throw DecodeError(std::string(what) + ": over-subscribed code");
        }
        if (left != 0) throw DecodeError(std::string(what) + ": incomplete code");
        // offs[len] becomes the index in symbol where the symbols of length len begin, so filling
        // is a counting sort.
        uint16_t offs[16] = {};
        for (int len = 1; len < 15; ++len)
            offs[len + 1] = static_cast<uint16_t>(offs[len] + count[len]);
        symbol.assign(static_cast<std::size_t>(n), 0);
        for (int s = 0; s < n; ++s)
            if (lengths[s] != 0) symbol[offs[lengths[s]]++] = static_cast<uint16_t>(s);
    }

    // Builds the code one bit at a time, first bit as the most significant; first is the first
    // code of the current length and index is where that length's symbols start in symbol. Fifteen
    // bits without a match throws.
    int decode(BitReader& in) const {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= 15; ++len) {
            code |= static_cast<int>(in.bit());
            int c = count[len];
            if (code - c < first) return symbol[static_cast<std::size_t>(index + (code - first))];
            index += c;
            first += c;
            first <<= 1;
            code <<= 1;
        }
        throw DecodeError("bad code");
    }
};

// Appends output until symbol 256, recording one token per literal or match with the output
// position it began at; the end-of-block symbol itself gets no token.
void decode_codes(BitReader& in, DeflateBlock& block, DecodedStream& out, const Huffman& lit,
                  const Huffman& dist) {
    for (;;) {
        int sym = lit.decode(in);
        DeflateToken t;
        t.position = out.data.size();
        if (sym < 256) {
            t.literal = static_cast<uint8_t>(sym);
            out.data.push_back(t.literal);
        } else if (sym == 256) {
            return;
        } else {
            sym -= 257;
            // Symbols 286 and 287, which the fixed code still assigns codes, are rejected here.
            if (sym >= 29) throw DecodeError("bad length symbol");
            unsigned len = LENGTH_BASE[sym] + in.bits(LENGTH_EXTRA[sym]);
            int dsym = dist.decode(in);
            if (dsym >= 30) throw DecodeError("bad distance symbol");
            unsigned d = DIST_BASE[dsym] + in.bits(DIST_EXTRA[dsym]);
            // The limit is the whole output so far, so a match may reach back into earlier blocks.
            if (d > out.data.size()) throw DecodeError("distance too far back");
            t.is_match = true;
            t.length = static_cast<uint16_t>(len);
            t.distance = static_cast<uint16_t>(d);
            // Copies one byte at a time so overlapping matches work: after "a", length 4 distance
            // 1 gives "aaaaa".
            for (unsigned i = 0; i < len; ++i) out.data.push_back(out.data[out.data.size() - d]);
        }
        block.tokens.push_back(t);
    }
}

}  // namespace

// Decodes blocks in turn until one has its final bit set, recording each block's bit span and
// output range alongside its tokens.
DecodedStream decode_deflate(const uint8_t* data, std::size_t size) {
    DecodedStream out;
    BitReader in(data, size);
    bool last = false;
    while (!last) {
        DeflateBlock block;
        block.start_bit = in.pos();
        block.data_start = out.data.size();
        last = block.last = in.bit() != 0;
        block.type = static_cast<int>(in.bits(2));
        if (block.type == 0) {
            in.align();
            // After alignment come LEN and its ones' complement NLEN; LEN 5 needs NLEN 0xFFFA.
            unsigned len = in.bits(16);
            unsigned nlen = in.bits(16);
            if ((len ^ 0xFFFF) != nlen) throw DecodeError("stored block LEN/NLEN mismatch");
            block.stored_length = len;
            for (unsigned i = 0; i < len; ++i) out.data.push_back(static_cast<uint8_t>(in.bits(8)));
        } else if (block.type == 1) {
            uint8_t lengths[288];
            int n = 0;
            for (; n < 144; ++n) lengths[n] = 8;
            for (; n < 256; ++n) lengths[n] = 9;
            for (; n < 280; ++n) lengths[n] = 7;
            for (; n < 288; ++n) lengths[n] = 8;
            Huffman lit(lengths, 288, "fixed literal");
            // The fixed distance code has 32 codes of which 30 are valid.
            uint8_t dl[32];
            for (auto& l : dl) l = 5;
            Huffman dist(dl, 32, "fixed distance");
            decode_codes(in, block, out, lit, dist);
        } else if (block.type == 2) {
            // Header counts are stored minus their minimums: 257 literal/length lengths, 1
            // distance length, 4 code-length lengths.
            int nlen = static_cast<int>(in.bits(5)) + 257;
            int ndist = static_cast<int>(in.bits(5)) + 1;
            int ncode = static_cast<int>(in.bits(4)) + 4;
            if (nlen > 286 || ndist > 30) throw DecodeError("bad counts");
            block.code_length_codes = ncode;
            uint8_t cl[19] = {};
            for (int i = 0; i < ncode; ++i) cl[CL_ORDER[i]] = static_cast<uint8_t>(in.bits(3));
            Huffman clcode(cl, 19, "code-length");
            std::vector<uint8_t> lengths;
            while (static_cast<int>(lengths.size()) < nlen + ndist) {
                int sym = clcode.decode(in);
                if (sym < 16) {
                    lengths.push_back(static_cast<uint8_t>(sym));
                } else {
                    uint8_t value = 0;
                    unsigned repeat;
                    // Symbol 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros,
                    // 18 writes 11 to 138 zeros.
                    if (sym == 16) {
                        if (lengths.empty()) throw DecodeError("repeat with no length");
                        value = lengths.back();
                        repeat = 3 + in.bits(2);
                    } else if (sym == 17) {
                        repeat = 3 + in.bits(3);
                    } else {
                        repeat = 11 + in.bits(7);
                    }
                    // Both length lists are one sequence split only afterwards, so a repeat may
                    // run across the boundary but not past the total.
                    if (static_cast<int>(lengths.size() + repeat) > nlen + ndist)
                        throw DecodeError("lengths overrun");
                    lengths.insert(lengths.end(), repeat, value);
                }
            }
            block.lit_lengths.assign(lengths.begin(), lengths.begin() + nlen);
            block.dist_lengths.assign(lengths.begin() + nlen, lengths.end());
            Huffman lit(block.lit_lengths.data(), nlen, "literal/length");
            Huffman dist(block.dist_lengths.data(), ndist, "distance");
            decode_codes(in, block, out, lit, dist);
        } else {
            throw DecodeError("block type 3");
        }
        block.end_bit = in.pos();
        block.data_end = out.data.size();
        out.blocks.push_back(std::move(block));
    }
    // Rounds the final bit position up to whole bytes; ending at bit 13 gives 2.
    out.bytes_used = (in.pos() + 7) / 8;
    return out;
}

}  // namespace kuv::test
