// What the files reading an archive's structure share: the signature and
// extra-field look-ups, and the walk over the local headers of an archive
// whose end record is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/record_layout.h"
#include "vurt/vurt_archive.h"

namespace vurt {

using kuv::get16;
using kuv::get32;
using kuv::get64;
using kuv::ZIP64_MARK;
using kuv::ZIP64_MARK16;

inline bool has_signature(const uint8_t* p, uint32_t signature) {
    return get32(p) == signature;
}

// The data of the first extra block `id` in `extra`; null when there is none
// or the blocks run past the field.
[[nodiscard]] const uint8_t* find_extra_block(const uint8_t* extra, std::size_t length, uint16_t id,
                                              std::size_t& size);

// Walks the local headers of an archive without an end record: the entries
// found whole, the others in `archive.unusable`; OpenStatus::cut, or
// not_an_archive when there is no local header at all.
[[nodiscard]] OpenStatus walk_local_headers(Source& source, Archive& archive, std::string& why);

}  // namespace vurt
