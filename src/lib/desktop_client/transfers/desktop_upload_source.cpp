#include "desktop_client/transfers/desktop_upload_source.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

namespace vorlen::desktop {

namespace {

QString decimal(std::int64_t value)
{
    return QString::number(value);
}

QString unsigned_decimal(std::uint64_t value)
{
    return QString::number(value);
}

std::optional<std::int64_t> signed_from(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return std::nullopt;
    bool ok = false;
    const qlonglong parsed = value.toString().toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return static_cast<std::int64_t>(parsed);
}

std::optional<std::uint64_t> unsigned_from(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return std::nullopt;
    bool ok = false;
    const qulonglong parsed = value.toString().toULongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return static_cast<std::uint64_t>(parsed);
}

} // namespace

bool desktop_upload_source_identity_is_valid(const DesktopUploadSourceIdentity &identity)
{
    return !identity.device_id.isEmpty() && !identity.file_id.isEmpty() && identity.size >= 0;
}

int desktop_upload_source_identity_version(const DesktopUploadSourceIdentity &identity)
{
    if (identity.journal)
        return 3;
    return identity.data_generation != 0 ? 2 : 1;
}

QString desktop_upload_source_identity_to_json(const DesktopUploadSourceIdentity &identity)
{
    if (!desktop_upload_source_identity_is_valid(identity))
        return QString();
    QJsonObject object;
    object.insert(QStringLiteral("version"), desktop_upload_source_identity_version(identity));
    object.insert(QStringLiteral("device_id"), identity.device_id);
    object.insert(QStringLiteral("file_id"), identity.file_id);
    object.insert(QStringLiteral("size"), decimal(identity.size));
    object.insert(QStringLiteral("last_write_stamp"), decimal(identity.last_write_stamp));
    if (identity.data_generation != 0) {
        object.insert(QStringLiteral("birth_stamp"), decimal(identity.birth_stamp));
        object.insert(
            QStringLiteral("data_generation"), unsigned_decimal(identity.data_generation));
    } else {
        object.insert(QStringLiteral("change_stamp"), decimal(identity.change_stamp));
    }
    if (identity.journal) {
        object.insert(QStringLiteral("journal_id"), unsigned_decimal(identity.journal->journal_id));
        object.insert(QStringLiteral("file_usn"), decimal(identity.journal->file_usn));
    }
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<DesktopUploadSourceIdentity> desktop_upload_source_identity_from_json(
    const QString &text)
{
    QJsonParseError parse_error;
    const QJsonDocument document
        = QJsonDocument::fromJson(text.trimmed().toUtf8(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue version_value = object.value(QStringLiteral("version"));
    const int version = version_value.isDouble() ? version_value.toInt() : 0;
    if (version < 1 || version > 3)
        return std::nullopt;

    DesktopUploadSourceIdentity identity;
    identity.device_id = object.value(QStringLiteral("device_id")).toString();
    identity.file_id = object.value(QStringLiteral("file_id")).toString();
    const auto size = signed_from(object, "size");
    const auto last_write = signed_from(object, "last_write_stamp");
    if (identity.device_id.isEmpty() || identity.file_id.isEmpty() || !size || *size < 0
        || !last_write)
        return std::nullopt;
    identity.size = *size;
    identity.last_write_stamp = *last_write;

    if (version == 2) {
        const auto birth = signed_from(object, "birth_stamp");
        const auto generation = unsigned_from(object, "data_generation");
        if (!birth || !generation || *generation == 0 || *generation > 0xffffffffULL)
            return std::nullopt;
        identity.birth_stamp = *birth;
        identity.data_generation = static_cast<std::uint32_t>(*generation);
        return identity;
    }
    const auto change = signed_from(object, "change_stamp");
    if (!change)
        return std::nullopt;
    identity.change_stamp = *change;
    if (version == 3) {
        const auto journal_id = unsigned_from(object, "journal_id");
        const auto file_usn = signed_from(object, "file_usn");
        if (!journal_id || *journal_id == 0 || !file_usn || *file_usn <= 0)
            return std::nullopt;
        identity.journal = DesktopUploadSourceJournal { *journal_id, *file_usn };
    }
    return identity;
}

bool desktop_upload_source_identity_matches(
    const DesktopUploadSourceIdentity &a, const DesktopUploadSourceIdentity &b)
{
    if (!desktop_upload_source_identity_is_valid(a) || !desktop_upload_source_identity_is_valid(b))
        return false;
    if (a.device_id != b.device_id || a.file_id != b.file_id || a.size != b.size
        || a.last_write_stamp != b.last_write_stamp || a.data_generation != b.data_generation)
        return false;
    if (a.journal.has_value() != b.journal.has_value())
        return false;
    if (a.journal
        && (a.journal->journal_id != b.journal->journal_id
            || a.journal->file_usn != b.journal->file_usn))
        return false;
    return a.data_generation != 0 ? a.birth_stamp == b.birth_stamp
                                   : a.change_stamp == b.change_stamp;
}

} // namespace vorlen::desktop
