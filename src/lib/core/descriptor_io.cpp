/*
 * Both public functions share one retry loop, which hands the callback the next byte, the count
 * left and the count already written. Only the positioned variant needs that last number, since
 * pwrite does not move the descriptor's offset.
 */
#include "core/descriptor_io.h"

#include <cerrno>

#include <unistd.h>

namespace vorlen::desktop {

namespace {

// Writes all `size` bytes through `write(at, left, done)`, again after an interrupted or short
// write.
template <typename Write> bool write_all(const void *data, std::size_t size, const Write &write)
{
    const char *at = static_cast<const char *>(data);
    std::size_t done = 0;
    while (done < size) {
        // With 10 bytes to write and 4 taken by the first call, the second call gets at + 4, 6 and
        // 4.
        const ssize_t written = write(at + done, size - done, done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A zero return sets no errno, so a stale value is cleared before the caller reads it.
            if (written == 0)
                errno = 0;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

bool write_all_to_descriptor(int descriptor, const void *data, std::size_t size)
{
    return write_all(data, size, [descriptor](const char *at, std::size_t left, std::size_t) {
        return ::write(descriptor, at, left);
    });
}

bool write_all_to_descriptor_at(
    int descriptor, const void *data, std::size_t size, std::int64_t offset)
{
    return write_all(
        data, size, [descriptor, offset](const char *at, std::size_t left, std::size_t done) {
            return ::pwrite(
                descriptor, at, left, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        });
}

} // namespace vorlen::desktop
