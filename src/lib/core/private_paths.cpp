#include "core/private_paths.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlen::desktop {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

std::error_code last_error()
{
    return {errno, std::generic_category()};
}

// Narrows the open file or folder when it is ours and wider than `mode`.
std::error_code narrow(int fd, mode_t mode)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return last_error();
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777 & ~mode) == 0)
        return {};
    return ::fchmod(fd, st.st_mode & 07777 & mode) == 0 ? std::error_code() : last_error();
}

// The same for a path that may be absent, which is no error; a symbolic link is not followed.
std::error_code narrow_existing(const std::filesystem::path &path, int open_flags, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | open_flags);
    if (fd < 0)
        return errno == ENOENT ? std::error_code() : last_error();
    const std::error_code error = narrow(fd, mode);
    ::close(fd);
    return error;
}

} // namespace

std::error_code make_private_directory(const std::filesystem::path &folder)
{
    if (folder.empty())
        return std::make_error_code(std::errc::invalid_argument);
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, error).lexically_normal();
    if (error)
        return error;
    std::filesystem::path partial;
    for (const std::filesystem::path &part : absolute) {
        if (part.empty())
            continue;
        partial /= part;
        struct stat st {};
        if (::stat(partial.c_str(), &st) == 0)
            continue;
        // mkdir applies the umask to 0700, which can only narrow it further.
        if (errno != ENOENT || (::mkdir(partial.c_str(), kFolderMode) != 0 && errno != EEXIST))
            return last_error();
    }
    struct stat st {};
    if (::stat(absolute.c_str(), &st) != 0)
        return last_error();
    return S_ISDIR(st.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
}

std::error_code narrow_private_directory(const std::filesystem::path &folder)
{
    return narrow_existing(folder, O_DIRECTORY, kFolderMode);
}

std::error_code make_private_file(const std::filesystem::path &file)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                          kFileMode);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    return errno == EEXIST ? restrict_private_file(file) : last_error();
}

std::error_code restrict_private_file(const std::filesystem::path &file)
{
    // By path, never through an open and close of our own: closing any descriptor of a file
    // drops every POSIX lock this process holds on it, SQLite's among them.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0)
        return errno == ENOENT ? std::error_code() : last_error();
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777 & ~kFileMode) == 0)
        return {};
    return ::chmod(file.c_str(), st.st_mode & 07777 & kFileMode) == 0 ? std::error_code()
                                                                       : last_error();
}

} // namespace vorlen::desktop
