#include "core/descriptor_io.h"

#include <cerrno>

#include <unistd.h>

namespace vorlen::desktop {

bool write_all_to_descriptor(int descriptor, const void *data, std::size_t size)
{
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = ::write(descriptor, at, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = 0;
            return false;
        }
        at += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace vorlen::desktop
