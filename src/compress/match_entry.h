// Entering window positions into the class chains (see match_classes.cpp).
// The lazy loop enters the positions it passes inline: those inside a taken
// match together with their 3-byte strings, the few others before each
// search.
#pragma once

#include <cstdint>

#include "compress/match_finder.h"
#include "compress/match_words.h"

namespace kuv {

// Enters `p`, whose predecessor in its 3-byte chain is `prev3`.
[[gnu::always_inline]] inline void MatchFinder::enter_position(uint32_t p, uint32_t prev3) {
    using namespace match_words;
    Classes& k = *classes_;
    const uint8_t* s = window_.get() + p;
    uint16_t* record = k.slot(p);
    record[SLOT_NUMBER] = static_cast<uint16_t>(k.slot(prev3)[SLOT_NUMBER] + 1);
    const uint32_t h4 = class_hash4(s);
    const uint16_t head4 = k.heads4[h4];
    record[SLOT_LINK4] = head4;
    if constexpr (CLASS_EIGHT) record[SLOT_SKIP4] = k.slot(head4)[SLOT_LINK4];
    k.heads4[h4] = static_cast<uint16_t>(p);
    if constexpr (CLASS_EIGHT) {
        const uint32_t h8 = class_hash8(s);
        const uint16_t head8 = k.heads8[h8];
        record[SLOT_LINK8] = head8;
        k.skips8[p & WMASK] = k.slot(head8)[SLOT_LINK8];
        k.heads8[h8] = static_cast<uint16_t>(p);
    }
}

[[gnu::always_inline]] inline void MatchFinder::enter_classes(uint32_t pos) {
    const uint16_t* chain = chain_links_.get();
    for (uint32_t p = classes_next_; p <= pos; ++p) enter_position(p, chain[p & WMASK]);
    if (pos + 1 > classes_next_) classes_next_ = pos + 1;
}

// The strings at `pos` + 1 to `pos` + `n` join the 3-byte chains and, every
// position up to `pos` being in them already, the class chains; their input
// reaches 8 bytes past the last.  Returns the chain head the last one met.
[[gnu::always_inline]] inline uint32_t MatchFinder::insert_entering(uint32_t pos, uint32_t n) {
    using namespace match_words;
    const uint8_t* window = window_.get();
    uint32_t hash = string_hash(window + pos + 1);
    uint32_t head = 0;
    const uint32_t last = pos + n;
    for (uint32_t p = pos + 1; p <= last; ++p) {
        head = link_string(p, hash);
        hash = ((hash << 5) ^ window[p + MIN_MATCH]) & HASH_MASK;
        enter_position(p, head);
    }
    classes_next_ = last + 1;
    return head;
}

}  // namespace kuv
