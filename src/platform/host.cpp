// Process-level services of the host layer.
#include "platform/host.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kuv {

void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // F_GETFD fails only on a closed descriptor; open ones are left untouched.
        if (fcntl(fd, F_GETFD) != -1) continue;
        // open takes the lowest free descriptor, which is usually `fd` itself; dup2 covers the
        // other case, and a failed open leaves `fd` closed.
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

bool is_terminal(int fd) {
    return isatty(fd) == 1;
}

mode_t file_creation_mask() {
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status) != nullptr) {
            // %o reads the octal value, so "Umask:\t0022" gives 0022.
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        }
        std::fclose(status);
        if (found) return static_cast<mode_t>(mask & 0777);
    }
    // The fallback changes the mask for a moment: umask(0) returns the old value, which is set
    // back at once.
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

bool time_zone_known(const char* tz, const char* zone_file) {
    // A set TZ decides alone; the zone file is consulted only when TZ is unset.
    if (tz != nullptr) return *tz != '\0';
    return access(zone_file, R_OK) == 0;
}

}  // namespace kuv
