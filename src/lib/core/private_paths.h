#pragma once

#include <filesystem>
#include <system_error>

namespace vorlen::desktop {

// What we keep on disk (state, logs, crash reports) is for the user alone, whatever the
// umask: folders 0700 and files 0600.

// Creates `folder` and its missing parents 0700; folders that already exist are left as they
// are, since a configured or shared folder is not ours to change.
std::error_code make_private_directory(const std::filesystem::path &folder);

// Narrows an existing folder of ours that is open to others to 0700; nothing when it is
// absent. Only for folders whose place and name this program chose.
std::error_code narrow_private_directory(const std::filesystem::path &folder);

// Creates `file` 0600 when it is missing (never truncating it) and narrows an existing file of
// ours that is open to others. A symbolic link is not followed.
std::error_code make_private_file(const std::filesystem::path &file);

// Narrows `file` to 0600 when it exists, is ours and is open to others; creates nothing.
std::error_code restrict_private_file(const std::filesystem::path &file);

} // namespace vorlen::desktop
