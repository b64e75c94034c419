// The volume label of the file system that holds a directory, where the
// system names one (the links of /dev/disk/by-label).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kuv {

struct VolumeLabel {
    std::string text;      // the label as the file system names it
    int64_t modified = 0;  // when the label was last set, seconds since 1970
};

// The label of the file system holding `directory` ("" is the current
// directory), or none.
[[nodiscard]] std::optional<VolumeLabel> volume_label_of(const std::string& directory);

// Tests replace the lookup with their own; nullptr restores the system's.
using VolumeLabelProvider = std::optional<VolumeLabel> (*)(const std::string& directory);
void set_volume_label_provider(VolumeLabelProvider provider);

// The system's lookup: the link in `links_directory` (normally
// /dev/disk/by-label) whose target block device holds `directory`.
[[nodiscard]] std::optional<VolumeLabel> find_label_link(const std::string& directory,
                                                         const std::string& links_directory);

}  // namespace kuv
