// The buffer and table sizes that differ between the standard build (kuv) and
// the small-memory build (kuvsmall, compiled with SMALL_MEM).  Every size that
// depends on the build is chosen here and nowhere else.
#pragma once

#include <cstddef>

namespace kuv {

#ifdef SMALL_MEM
inline constexpr bool SMALL_BUILD = true;
// 13 hash bits: an 8192-entry hash table, a quarter of the standard one.
inline constexpr unsigned HASH_BITS = 13;
// Items per deflate block buffer; a block ends one item before it is full.
inline constexpr std::size_t LIT_BUFSIZE = 8192;
// Copy buffers of stored data and of the byte copier, and the archive
// stream's own buffer.
inline constexpr std::size_t COPY_BUFSIZE = 2048;
// The class chains of the long searches: hash bits of their heads, and
// whether there is a class of 8 leading bytes besides the one of 4.
inline constexpr unsigned CLASS_HASH_BITS = 14;
inline constexpr bool CLASS_EIGHT = false;
#else
inline constexpr bool SMALL_BUILD = false;
inline constexpr unsigned HASH_BITS = 15;
inline constexpr std::size_t LIT_BUFSIZE = 32768;
inline constexpr std::size_t COPY_BUFSIZE = 8192;
inline constexpr unsigned CLASS_HASH_BITS = 15;
inline constexpr bool CLASS_EIGHT = true;
#endif

inline constexpr std::size_t HASH_SIZE = std::size_t{1} << HASH_BITS;
inline constexpr unsigned HASH_MASK = static_cast<unsigned>(HASH_SIZE - 1);
// Distances are recorded one per match, so at most one per item.
inline constexpr std::size_t DIST_BUFSIZE = LIT_BUFSIZE;
// One flag bit per item.
inline constexpr std::size_t FLAG_BUFSIZE = LIT_BUFSIZE / 8;
// The archive stream's full buffer: the copy buffers' size in the small
// build; 256 KiB in the standard one, so small entries go out in few writes.
inline constexpr std::size_t OUTPUT_BUFSIZE = SMALL_BUILD ? COPY_BUFSIZE : 256 * 1024;

static_assert(HASH_MASK == HASH_SIZE - 1, "hash mask is hash size - 1");
static_assert(FLAG_BUFSIZE * 8 == LIT_BUFSIZE, "one flag bit per buffered item");

}  // namespace kuv
