// Entering window positions into the class chains (see match_classes.cpp).
// The lazy loop enters the few positions it passed before each search; inline
// there, they cost no call of their own.
#pragma once

#include <cstdint>

#include "compress/match_finder.h"
#include "compress/match_words.h"

namespace kuv {

[[gnu::always_inline]] inline void MatchFinder::enter_classes(uint32_t pos) {
    using namespace match_words;
    Classes& k = *classes_;
    const uint8_t* window = window_.get();
    const uint16_t* chain = chain_links_.get();
    for (uint32_t p = classes_next_; p <= pos; ++p) {
        const uint8_t* s = window + p;
        uint16_t* record = k.slot(p);
        record[SLOT_NUMBER] = static_cast<uint16_t>(k.slot(chain[p & WMASK])[SLOT_NUMBER] + 1);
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
    if (pos + 1 > classes_next_) classes_next_ = pos + 1;
}

}  // namespace kuv
