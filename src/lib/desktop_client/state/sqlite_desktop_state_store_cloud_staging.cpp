/*
 * Stores and reads one protected string per upload queue entry and segment index, through two
 * prepared statements that the store keeps and reuses. Both methods check their arguments first,
 * fetch the statement set, then finish, bind, run and finish again. The save succeeds just when
 * one row changed, while the read gives an empty optional for a missing row as well as for an
 * error.
 */
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"

namespace vorlen::desktop {

using namespace state_store;

namespace {

// Lowest accepted index, one below segment 0, so it cannot collide with a segment number.
constexpr qint64 kProgressSegment = -1;
constexpr qint64 kLastSegment = 4294967295LL; // 2^32 - 1
// Counted in UTF-16 units, as QString::size() does, not in bytes: 32768 passes and 32769 is
// refused.
constexpr qsizetype kMaxProtectedValueLength = 32768;

bool valid_segment(qint64 segment_index)
{
    return segment_index >= kProgressSegment && segment_index <= kLastSegment;
}

QString unavailable_text()
{
    return QStringLiteral("Cloud staging storage is unavailable.");
}

} // namespace

bool SqliteDesktopStateStore::save_cloud_upload_staging(const QString &queue_id,
                                                        const QString &secret_ref,
                                                        qint64 segment_index,
                                                        const QString &protected_value,
                                                        QString *error)
{
    if (queue_id.isEmpty() || secret_ref.isEmpty() || !valid_segment(segment_index)
        || protected_value.isEmpty() || protected_value.size() > kMaxProtectedValueLength) {
        set_error(error, unavailable_text());
        return false;
    }
    SecureCleanupStatements *statements = d->secure_cleanup_statements(error);
    if (!statements)
        return false;
    // The queue row is the guard: the insert selects it, so a paused, ended or re-keyed
    // upload writes nothing, and the check and the write are one statement.
    QSqlQuery &query = statements->staging_save;
    // The statement outlives this call, so an earlier run is ended before new values are bound.
    query.finish();
    query.bindValue(QStringLiteral(":queue_id"), queue_id);
    query.bindValue(QStringLiteral(":secret_ref"), secret_ref);
    query.bindValue(QStringLiteral(":segment_index"), QVariant::fromValue(segment_index));
    query.bindValue(QStringLiteral(":protected_value"), protected_value);
    const bool ran = query.exec();
    // Read before finish(), since an inactive query reports -1. Zero means the guard matched no
    // row; a failed exec counts as zero too, so both end in the same error.
    const int changed = ran ? query.numRowsAffected() : 0;
    query.finish();
    if (changed != 1) {
        set_error(error,
                  QStringLiteral("Cloud staging progress could not be saved for the current upload."));
        return false;
    }
    clear_error(error);
    return true;
}

std::optional<QString> SqliteDesktopStateStore::cloud_upload_staging(const QString &queue_id,
                                                                     qint64 segment_index,
                                                                     QString *error) const
{
    if (queue_id.isEmpty() || !valid_segment(segment_index)) {
        set_error(error, unavailable_text());
        return std::nullopt;
    }
    SecureCleanupStatements *statements = d->secure_cleanup_statements(error);
    if (!statements)
        return std::nullopt;
    QSqlQuery &query = statements->staging_read;
    query.finish();
    query.bindValue(QStringLiteral(":queue_id"), queue_id);
    query.bindValue(QStringLiteral(":segment_index"), QVariant::fromValue(segment_index));
    if (!exec_query(query, error)) {
        query.finish();
        return std::nullopt;
    }
    std::optional<QString> value;
    if (query.next())
        value = query.value(0).toString();
    // An unfinished select in a kept statement would hold its read snapshot open; the value is
    // already copied out.
    query.finish();
    return value;
}

} // namespace vorlen::desktop
