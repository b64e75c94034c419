// Test-side deflate decoder (RFC 1951): splits a raw deflate stream into its
// blocks and tokens, so that tests can check how the compressor parsed its
// input and which block kinds it chose, not only that the data round-trip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kuv::test {

struct DeflateToken {
    bool is_match = false;
    uint8_t literal = 0;       // when not a match
    uint16_t length = 0;       // match length 3-258
    uint16_t distance = 0;     // match distance 1-32768
    std::size_t position = 0;  // offset in the decoded data where the token starts
};

struct DeflateBlock {
    int type = 0;  // 0 stored, 1 fixed codes, 2 dynamic codes
    bool last = false;
    std::size_t start_bit = 0;         // offset of the 3 header bits in the stream
    std::size_t end_bit = 0;           // offset just past the block (after the end code)
    std::size_t stored_length = 0;     // type 0: LEN
    std::vector<DeflateToken> tokens;  // types 1 and 2 (without the end code)
    // Type 2: the code lengths sent for the literal/length and distance codes,
    // and the number of code-length codes sent.
    std::vector<uint8_t> lit_lengths;
    std::vector<uint8_t> dist_lengths;
    int code_length_codes = 0;
    std::size_t data_start = 0;  // offset of the block's first byte in the data
    std::size_t data_end = 0;
};

struct DecodedStream {
    std::vector<DeflateBlock> blocks;
    std::vector<uint8_t> data;
    std::size_t bytes_used = 0;  // bytes of the stream up to the end of the last block
};

struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Decodes the whole stream; throws DecodeError on anything malformed,
// including incomplete or over-subscribed Huffman codes and a distance
// beyond the data decoded so far.
[[nodiscard]] DecodedStream decode_deflate(const uint8_t* data, std::size_t size);
[[nodiscard]] inline DecodedStream decode_deflate(const std::vector<uint8_t>& bytes) {
    return decode_deflate(bytes.data(), bytes.size());
}

}  // namespace kuv::test
