#pragma once

// The uploads a pass planned beyond what one pass may queue. The next ones go out when the
// queue runs low, each file looked at again first, instead of a pass scanning and planning the
// whole folder once more for every few hundred files of a large first sync.

#include "desktop_agent/vault_sync/pass/vault_sync_identity_numbers.h"
#include "desktop_client/transfers/desktop_upload_source.h"
#include "desktop_client/vault_sync/vault_sync_filesystem.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace vorlen::desktop::vault_sync {

struct VaultSyncUploadQueueSpec;

// One held upload as `VaultSyncHeldUploads::at` gives it back.
struct VaultSyncHeldUpload
{
    QString relative_path;
    QString local_relative_path;
    QString parent_object_id;
    std::int32_t expected_metadata_generation = 1;
    // What the scan proved the file to be; the upload goes out only while it still is.
    DesktopUploadSourceIdentity identity;
};

// Held compactly: a folder of 100,000 files keeps each path once, in UTF-8, with its identity
// as numbers and its parent's id shared with the other files of that folder.
class VaultSyncHeldUploads
{
public:
    // The folder the scan walked (absolute, as the pass used it) and what it was.
    QString root_absolute_path;
    VaultSyncNativePathIdentity root_identity;
    // Of the snapshot the uploads were planned against.
    QString authorization_generation;

    void reserve(std::size_t count);
    // False, holding nothing, for an identity not of the plain form a scan takes.
    bool append(const QString &relative_path, const QString &local_relative_path,
        const QString &parent_object_id, std::int32_t expected_metadata_generation,
        const DesktopUploadSourceIdentity &identity);
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] VaultSyncHeldUpload at(std::size_t index) const;
    // Gives back the room the tables grew beyond what they hold.
    void squeeze();

private:
    struct Entry
    {
        qsizetype text = 0;
        std::int32_t relative_size = 0;
        // -1: the local path is the relative path.
        std::int32_t local_size = -1;
        quint32 parent = 0;
        quint32 device = 0;
        std::int32_t expected_metadata_generation = 1;
        VaultSyncIdentityNumbers identity;
    };
    [[nodiscard]] quint32 place_of(QList<QString> &texts, const QString &text);

    QByteArray texts_;
    std::vector<Entry> entries_;
    QList<QString> parents_;
    QList<QString> devices_;
};

// Looks again at the held uploads [begin, end) through the root's folders, each opened from
// the root down without following a link: their queue specifications, each bound to the
// identity the scan proved, when every file is still that regular file; nothing otherwise,
// with `changed` (may be null) the local path of the first that is not.
[[nodiscard]] std::optional<QList<VaultSyncUploadQueueSpec>> vault_sync_recheck_held_uploads(
    const VaultSyncHeldUploads &held, std::size_t begin, std::size_t end, QString *changed);

} // namespace vorlen::desktop::vault_sync
