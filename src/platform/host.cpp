// Process-level services of the host layer.
#include "platform/host.h"

#include <fcntl.h>
#include <unistd.h>

namespace kuv {

void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

bool is_terminal(int fd) { return isatty(fd) == 1; }

}  // namespace kuv
