// The entry's texts in one heap block.
#include "archive/entry.h"

#include <cstring>

namespace kuv {

EntryTexts& EntryTexts::operator=(const EntryTexts& other) {
    if (this != &other)
        rebuild(other.name(), other.disk_path(), other.central_extra(), other.local_extra());
    return *this;
}

void EntryTexts::rebuild(std::string_view name, std::string_view disk, ExtraBytes central,
                         ExtraBytes local) {
    const bool same =
        local.size() == central.size() &&
        (central.empty() || std::memcmp(local.data(), central.data(), central.size()) == 0);
    const std::size_t extra = central.size() + (same ? 0 : local.size());
    const std::size_t total = name.size() + disk.size() + extra;
    std::unique_ptr<char[]> block;
    if (total != 0) {
        // The texts are not terminated.  A block without extra fields has
        // room for the time field a new entry gets: it then takes as much
        // memory as the block that replaces it, whose memory the next entry
        // takes in turn, where a smaller block would leave a hole behind
        // for every entry.
        block.reset(new char[total + (extra == 0 ? ROOM_FOR_TIME_FIELD : 0)]);
        char* at = block.get();
        const auto put = [&at](const void* data, std::size_t size) {
            if (size != 0) std::memcpy(at, data, size);
            at += size;
        };
        put(name.data(), name.size());
        put(disk.data(), disk.size());
        put(central.data(), central.size());
        if (!same) put(local.data(), local.size());
    }
    block_ = std::move(block);
    name_size_ = static_cast<uint32_t>(name.size());
    disk_size_ = static_cast<uint32_t>(disk.size());
    central_size_ = static_cast<uint32_t>(central.size());
    local_size_ = same ? SAME_AS_CENTRAL : static_cast<uint32_t>(local.size());
}

}  // namespace kuv
