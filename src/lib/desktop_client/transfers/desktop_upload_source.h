#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace vorlen::desktop {

// The change-journal identity of a file; no platform of ours produces one, but a stored one
// is read, written and compared.
struct DesktopUploadSourceJournal
{
    std::uint64_t journal_id = 0;
    std::int64_t file_usn = 0;
};

// The comparable identity of an upload source file: which file (device and inode) and
// which version of it (size and time stamps in nanoseconds, the volume's generation).
struct DesktopUploadSourceIdentity
{
    QString device_id;
    QString file_id;
    std::int64_t size = 0;
    std::int64_t last_write_stamp = 0;
    std::int64_t change_stamp = 0;
    std::int64_t birth_stamp = 0;
    std::uint32_t data_generation = 0;
    std::optional<DesktopUploadSourceJournal> journal;
};

bool desktop_upload_source_identity_is_valid(const DesktopUploadSourceIdentity &identity);
// 3 with a journal, 2 with a generation, else 1.
int desktop_upload_source_identity_version(const DesktopUploadSourceIdentity &identity);

// Compact JSON, numbers as decimal strings; empty for an invalid identity.
QString desktop_upload_source_identity_to_json(const DesktopUploadSourceIdentity &identity);
// Nothing unless the text is exactly such an object of version 1 to 3.
std::optional<DesktopUploadSourceIdentity> desktop_upload_source_identity_from_json(
    const QString &text);
// Same file, same version of it; false unless both are valid.
bool desktop_upload_source_identity_matches(
    const DesktopUploadSourceIdentity &a, const DesktopUploadSourceIdentity &b);

} // namespace vorlen::desktop
