// The volume label through /dev/disk/by-label: each link there is named for a
// label and points at the block device of that file system, which is the
// st_dev of every file on it.
#include "platform/volume_label.h"

#include <dirent.h>
#include <sys/stat.h>

namespace kuv {

namespace {

std::optional<VolumeLabel> system_label(const std::string& directory) {
    return find_label_link(directory, "/dev/disk/by-label");
}

VolumeLabelProvider label_provider = system_label;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The link names escape blanks, slashes and other unsafe bytes as "\xHH".
std::string decode_link_name(const std::string& name) {
    std::string text;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
            int high = hex_value(name[i + 2]);
            int low = hex_value(name[i + 3]);
            if (high >= 0 && low >= 0) {
                text += static_cast<char>(high * 16 + low);
                i += 3;
                continue;
            }
        }
        text += name[i];
    }
    return text;
}

}  // namespace

std::optional<VolumeLabel> find_label_link(const std::string& directory,
                                           const std::string& links_directory) {
    struct stat held;
    if (stat(directory.empty() ? "." : directory.c_str(), &held) != 0) return std::nullopt;
    DIR* links = opendir(links_directory.c_str());
    if (links == nullptr) return std::nullopt;
    std::optional<VolumeLabel> found;
    while (struct dirent* d = readdir(links)) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        std::string path = links_directory + "/" + name;
        struct stat device;
        if (stat(path.c_str(), &device) != 0 || !S_ISBLK(device.st_mode)) continue;
        if (device.st_rdev != held.st_dev) continue;
        struct stat link;
        VolumeLabel label;
        label.text = decode_link_name(name);
        label.modified = lstat(path.c_str(), &link) == 0 ? link.st_mtime : device.st_mtime;
        found = label;
        break;
    }
    closedir(links);
    return found;
}

std::optional<VolumeLabel> volume_label_of(const std::string& directory) {
    return label_provider(directory);
}

void set_volume_label_provider(VolumeLabelProvider provider) {
    label_provider = provider != nullptr ? provider : system_label;
}

}  // namespace kuv
