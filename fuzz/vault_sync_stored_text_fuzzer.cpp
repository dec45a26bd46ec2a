// The texts Vault Sync reads back from its own storage: the setting that holds the pending
// "Delete now" jobs, the text form of a native identity kept in tracking rows, and the names of
// sync trash batches on disk. Never a crash or a read out of bounds; whatever a reader accepts
// is written again and reads back the same, and an accepted job is canonical.
//
// Input: a selector byte, then the text (0: a job list, an array or a single job object; 1: an
// identity text; 2: a batch folder name).

#include "desktop_client/vault_sync/vault_sync_filesystem.h"
#include "desktop_client/vault_sync/vault_sync_immediate_delete.h"
#include "desktop_client/vault_sync/vault_sync_trash_store.h"

#include <QDateTime>
#include <QTimeZone>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace vorlen::desktop::vault_sync;

namespace {

void check_jobs(const QByteArray &bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    const QJsonArray array = document.isArray() ? document.array()
        : document.isObject()                   ? QJsonArray { document.object() }
                                                : QJsonArray {};
    const std::vector<VaultSyncImmediateTrashJob> jobs
        = vault_sync_immediate_trash_jobs_from_safe_json(array);
    if (jobs.size() > static_cast<std::size_t>(array.size()))
        std::abort();
    for (const VaultSyncImmediateTrashJob &job : jobs) {
        if (!job.root_identity || job.requested_object_ids.isEmpty()
            || job.storage_device_id.isEmpty() || !job.state_database_path.isEmpty()
            || !job.client_config.session_cookie.isEmpty())
            std::abort();
        const QJsonObject written = vault_sync_immediate_trash_job_to_safe_json(job);
        const std::optional<VaultSyncImmediateTrashJob> again
            = vault_sync_immediate_trash_job_from_safe_json(written);
        if (!again || vault_sync_immediate_trash_job_to_safe_json(*again) != written)
            std::abort();
        // The stored text goes through the setting as compact JSON.
        const QByteArray compact
            = QJsonDocument(vault_sync_immediate_trash_jobs_to_safe_json({ job }))
                  .toJson(QJsonDocument::Compact);
        const std::vector<VaultSyncImmediateTrashJob> reread
            = vault_sync_immediate_trash_jobs_from_safe_json(
                QJsonDocument::fromJson(compact).array());
        if (reread.size() != 1
            || vault_sync_immediate_trash_job_to_safe_json(reread.front()) != written)
            std::abort();
    }
}

void check_identity(const QString &text)
{
    const std::optional<VaultSyncNativePathIdentity> identity
        = vault_sync_native_path_identity_from_string(text);
    if (!identity)
        return;
    const QString written = vault_sync_native_path_identity_string(*identity);
    const std::optional<VaultSyncNativePathIdentity> again
        = vault_sync_native_path_identity_from_string(written);
    if (!again || !(*again == *identity)
        || vault_sync_native_path_identity_string(*again) != written)
        std::abort();
}

// A batch name carries a time only through its first 15 characters, and that time written
// back as a stamp reads as the same time.
void check_batch_name(const QString &name)
{
    const qint64 created = vault_sync_parse_trash_batch_created_at(name);
    if (created == 0)
        return;
    const QString stamp = name.trimmed().left(15);
    if (vault_sync_parse_trash_batch_created_at(stamp) != created
        || vault_sync_parse_trash_batch_created_at(stamp + name) != created)
        std::abort();
    const QString written = QDateTime::fromSecsSinceEpoch(created, QTimeZone::utc())
                                .toString(QStringLiteral("yyyyMMdd-hhmmss"));
    if (written != stamp)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray bytes(
        reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));
    switch (data[0] % 3) {
    case 0:
        check_jobs(bytes);
        break;
    case 2:
        check_batch_name(QString::fromUtf8(bytes));
        break;
    default:
        check_identity(QString::fromUtf8(bytes));
        break;
    }
    return 0;
}
