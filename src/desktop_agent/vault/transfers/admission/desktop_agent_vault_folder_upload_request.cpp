/*
 * Reads the folder upload parameters in a fixed order: target folder, folders, files, skipped
 * items. Folder ids collected in the first loop serve the later steps, which check that the
 * folders form a tree and that each file lies in one of them. The first fault ends the reading
 * with its text in `error`; whatever was read before it stays in the result, so a caller must look
 * at `error` before using the lists.
 */
#include "desktop_agent/vault/transfers/admission/desktop_agent_vault_folder_upload_request.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QSet>
#include <QUuid>
#include <QVariant>

#include <algorithm>

namespace vorlen::desktop::agent_detail {

namespace {

QString text_of(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString().trimmed();
}

// Accepts a number sent as JSON number or as text. Text must parse whole in base 10, so " 42 "
// gives 42 while "42 KB" gives 0; a missing key also gives 0. Negative values pass through
// unchanged.
std::int64_t number_of(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isString()) {
        bool ok = false;
        const qlonglong parsed = value.toString().trimmed().toLongLong(&ok, 10);
        return ok ? parsed : 0;
    }
    return value.toVariant().toLongLong();
}

// A missing key or a value of another type reads as an empty list. "files" and "skipped_items" may
// therefore be absent, while absent "directories" ends in a refusal.
QJsonArray array_of(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isArray() ? value.toArray() : QJsonArray{};
}

QString trimmed_or(const QString &text, const QString &fallback)
{
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

} // namespace

FolderUploadRequestReading read_folder_upload_request(const QJsonObject &params)
{
    FolderUploadRequestReading out;
    const auto fail = [&out](const char *text) {
        out.error = QString::fromLatin1(text);
        return out;
    };
    out.parent_object_id = text_of(params, "parent_object_id");
    if (out.parent_object_id.isEmpty())
        return fail("Open a Vault folder before uploading.");
    // Filled by the folder loop and needed three times: to catch duplicates, as the count the
    // parent search must reach, and to check each file's folder.
    QSet<QString> ids;
    for (const QJsonValue &value : array_of(params, "directories")) {
        // An element that is not an object becomes an empty one and so fails the id and name check
        // below.
        const QJsonObject object = value.toObject();
        FolderUploadDirectory directory{text_of(object, "client_directory_id"),
                                        QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(),
                                        text_of(object, "parent_client_directory_id"), text_of(object, "name")};
        if (directory.client_directory_id.isEmpty() || directory.name.isEmpty()
            || ids.contains(directory.client_directory_id))
            return fail("Folder upload metadata is incomplete.");
        ids.insert(directory.client_directory_id);
        out.directories.push_back(std::move(directory));
    }
    if (out.directories.empty())
        return fail("Folder upload metadata is incomplete.");
    // Folders may come in any order. Each pass resolves those at the top or under an already
    // resolved parent: for C in B, B in A, listed C, B, A, the first pass resolves A, the second
    // B, the third C.
    QSet<QString> resolved;
    while (resolved.size() < ids.size()) {
        const qsizetype before = resolved.size();
        for (const FolderUploadDirectory &directory : out.directories) {
            if (directory.parent_client_directory_id.isEmpty() || resolved.contains(directory.parent_client_directory_id))
                resolved.insert(directory.client_directory_id);
        }
        // A pass that adds nothing means a cycle or a parent id that is not in the list; without
        // this check the loop would never end.
        if (resolved.size() == before)
            return fail("Folder upload parents could not be resolved.");
    }
    for (const QJsonValue &value : array_of(params, "files")) {
        const QJsonObject object = value.toObject();
        FolderUploadFile file{text_of(object, "local_path"),    text_of(object, "parent_client_directory_id"),
                              text_of(object, "relative_path"), text_of(object, "display_path"),
                              number_of(object, "file_size"),   number_of(object, "last_modified_ms"),
                              QString()};
        // An empty folder id is never in `ids`, so a file cannot be placed directly in the target
        // folder.
        if (file.local_path.isEmpty() || !ids.contains(file.parent_client_directory_id))
            return fail("Folder upload file metadata is incomplete.");
        out.files.push_back(std::move(file));
    }
    std::int64_t skipped_sum = 0;
    for (const QJsonValue &value : array_of(params, "skipped_items")) {
        const QJsonObject object = value.toObject();
        // Each listed item counts for at least one, even when its count is missing, zero or
        // negative.
        const int count = std::max(1, object.value(QStringLiteral("item_count")).toInt(1));
        out.skipped.push_back({text_of(object, "relative_path"), text_of(object, "display_path"),
                               trimmed_or(text_of(object, "reason"), QStringLiteral("This folder item is not supported.")),
                               count});
        skipped_sum += count;
    }
    // Only a surplus adds a row: 10 declared against items counting 3 and 2 gives one pathless row
    // for 5. A declared count at or below the sum is ignored.
    const std::int64_t declared = std::max(0, params.value(QStringLiteral("skipped_count")).toInt(0));
    if (declared > skipped_sum) {
        const auto rest = static_cast<std::int32_t>(declared - skipped_sum);
        out.skipped.push_back({QString(), QStringLiteral("%1 unsupported or empty folder item(s)").arg(rest),
                               QStringLiteral("These items were not queued because this client did not provide "
                                              "their individual paths."),
                               rest});
    }
    out.batch_id = text_of(params, "batch_id");
    return out;
}

} // namespace vorlen::desktop::agent_detail
