/*
 * Packs planned uploads into flat tables and later turns a range of them into queue
 * specifications, after checking on disk that each file is unchanged. Appending writes the path
 * bytes to one shared buffer and the ids to small side tables, and an entry keeps only offsets,
 * sizes and indexes into them. Reading an entry back rebuilds the full strings from those numbers,
 * so the tables may grow but must not be reordered or cut. The recheck reads entries this way and
 * relies on the root path, root identity and authorization generation having been set on the
 * holder.
 */
#include "desktop_agent/vault_sync/pass/vault_sync_held_uploads.h"

#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"
#include "desktop_client/relay/relay_file_placement.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

namespace vorlen::desktop::vault_sync {

void VaultSyncHeldUploads::reserve(std::size_t count)
{
    entries_.reserve(count);
}

// Looks back over the last four texts only, so a text seen earlier may be stored twice; that costs
// room but every index stays right. With A, B, C, D, E stored, B gives 1, while A is added again
// as 5.
quint32 VaultSyncHeldUploads::place_of(QList<QString> &texts, const QString &text)
{
    // The files of a folder come one after another: the last text added is nearly always it.
    for (qsizetype i = texts.size() - 1; i >= 0 && i >= texts.size() - 4; --i) {
        if (texts.at(i) == text)
            return static_cast<quint32>(i);
    }
    texts.append(text);
    return static_cast<quint32>(texts.size() - 1);
}

bool VaultSyncHeldUploads::append(const QString &relative_path, const QString &local_relative_path,
    const QString &parent_object_id, std::int32_t expected_metadata_generation,
    const DesktopUploadSourceIdentity &identity)
{
    const std::optional<VaultSyncIdentityNumbers> numbers = VaultSyncIdentityNumbers::of(identity);
    // All refusals come before the first table is touched, so a refused upload leaves no stray
    // bytes or ids.
    if (!numbers || relative_path.isEmpty())
        return false;
    const QByteArray relative = relative_path.toUtf8();
    const QByteArray local
        = local_relative_path == relative_path ? QByteArray() : local_relative_path.toUtf8();
    // With each size at most half the limit, both casts below and the sum of the two sizes fit 32
    // bits.
    if (relative.size() > std::numeric_limits<std::int32_t>::max() / 2
        || local.size() > std::numeric_limits<std::int32_t>::max() / 2)
        return false;
    Entry entry;
    // Taken before the appends, as the buffer's present end is where this entry's text starts.
    // With 100 bytes held and a relative path of 7, the relative path starts at 100 and a
    // differing local path at 107.
    entry.text = texts_.size();
    entry.relative_size = static_cast<std::int32_t>(relative.size());
    // The -1 keeps "same path" apart from a local path that is really empty, which has size 0.
    entry.local_size
        = local_relative_path == relative_path ? -1 : static_cast<std::int32_t>(local.size());
    entry.parent = place_of(parents_, parent_object_id);
    entry.device = place_of(devices_, identity.device_id);
    entry.expected_metadata_generation = expected_metadata_generation;
    entry.identity = *numbers;
    texts_.append(relative);
    texts_.append(local);
    entries_.push_back(entry);
    return true;
}

VaultSyncHeldUpload VaultSyncHeldUploads::at(std::size_t index) const
{
    const Entry &entry = entries_.at(index);
    VaultSyncHeldUpload upload;
    // Offsets and sizes count UTF-8 bytes, not characters.
    upload.relative_path = QString::fromUtf8(texts_.constData() + entry.text, entry.relative_size);
    upload.local_relative_path = entry.local_size < 0
        ? upload.relative_path
        : QString::fromUtf8(
            texts_.constData() + entry.text + entry.relative_size, entry.local_size);
    upload.parent_object_id = parents_.at(entry.parent);
    upload.expected_metadata_generation = entry.expected_metadata_generation;
    upload.identity = entry.identity.identity(devices_.at(entry.device));
    return upload;
}

void VaultSyncHeldUploads::squeeze()
{
    texts_.squeeze();
    entries_.shrink_to_fit();
    parents_.squeeze();
    devices_.squeeze();
}

// All or nothing: one changed file drops the specifications already built. The held uploads are
// not altered, and `changed` is left as it was on success.
std::optional<QList<VaultSyncUploadQueueSpec>> vault_sync_recheck_held_uploads(
    const VaultSyncHeldUploads &held, std::size_t begin, std::size_t end, QString *changed)
{
    const auto fail = [&](const QString &path) -> std::optional<QList<VaultSyncUploadQueueSpec>> {
        if (changed)
            *changed = path;
        return std::nullopt;
    };
    // A range may reach past the last entry; it is cut to what is held.
    end = std::min(end, held.size());
    // The path above the root is the user's to choose and may hold links; the root itself must
    // still be the folder the scan walked.
    const relay::Descriptor root(::open(QFile::encodeName(held.root_absolute_path).constData(),
        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The identity is read from the open descriptor, so the folder compared is the very one the
    // lookups below start from, even if the path is renamed meanwhile.
    if (!root.valid() || vault_sync_native_identity_from_fd(root.get()) != held.root_identity)
        return fail(held.root_absolute_path);
    // Keeps one descriptor per distinct folder for the whole call, so files sharing a folder don't
    // walk down from the root again.
    std::map<QString, relay::Descriptor> folders;
    QList<VaultSyncUploadQueueSpec> specs;
    // The sizes are unsigned: without the test, a begin beyond the end would wrap to a huge count.
    specs.reserve(static_cast<qsizetype>(end > begin ? end - begin : 0));
    for (std::size_t i = begin; i < end; ++i) {
        const VaultSyncHeldUpload upload = held.at(i);
        const QString local_path
            = held.root_absolute_path + QLatin1Char('/') + upload.local_relative_path;
        // "docs/a.txt" gives slash 4, folder "docs" and name "a.txt". "a.txt" gives slash -1, an
        // empty folder and, through mid(0), the whole name.
        const qsizetype slash = upload.local_relative_path.lastIndexOf(QLatin1Char('/'));
        const QString folder = slash < 0 ? QString() : upload.local_relative_path.left(slash);
        const QString name = upload.local_relative_path.mid(slash + 1);
        auto found = folders.find(folder);
        if (found == folders.end()) {
            // A file directly in the root gets a duplicate, so the map entry holds a descriptor
            // separate from the root's own.
            const int fd = folder.isEmpty()
                ? ::fcntl(root.get(), F_DUPFD_CLOEXEC, 0)
                : vault_sync_open_bound_directory(root.get(), folder.split(QLatin1Char('/')));
            found = folders.emplace(folder, relay::Descriptor(fd)).first;
        }
        struct stat status
        {
        };
        // The order matters: the folder must be valid before it is used, and the status is read
        // only once the call has filled it. A link in the file's place is reported as itself and
        // so fails the regular file test.
        if (!found->second.valid() || name.isEmpty()
            || ::fstatat(found->second.get(), QFile::encodeName(name).constData(), &status,
                   AT_SYMLINK_NOFOLLOW)
                != 0
            || !S_ISREG(status.st_mode)
            || !desktop_upload_source_identity_matches(
                desktop_upload_source_identity_of_status(status), upload.identity))
            return fail(local_path);
        VaultSyncUploadQueueSpec spec;
        spec.local_path = local_path;
        spec.parent_object_id = upload.parent_object_id;
        spec.relative_path = upload.relative_path;
        spec.local_relative_path = upload.local_relative_path;
        spec.authorization_generation = held.authorization_generation;
        spec.expected_metadata_generation = upload.expected_metadata_generation;
        spec.expected_source_identity = upload.identity;
        specs.append(std::move(spec));
    }
    return specs;
}

} // namespace vorlen::desktop::vault_sync
