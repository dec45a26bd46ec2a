/*
 * Decodes the agent's safe JSON into the window's session, transfer queue and sync condition
 * records. The single decoders return nullopt when the fields that identify a record are missing,
 * and let other fields fall back to defaults; the array decoders call them per element and drop
 * what they refuse. A queue record also gets a payload rebuilt from published keys, which depends
 * on the product and batch id already decoded, so that step comes last.
 */
#include "desktop_client/transfers/desktop_agent_record_decoders.h"

#include "desktop_client/transfers/agent_record_json_readers.h"

#include <QJsonDocument>
#include <QUrl>

namespace vorlen::desktop {

namespace json = agent_json;

namespace {

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

// A missing or unreadable number becomes 0, so callers cannot tell it from a real 0.
std::int64_t i64(const QJsonObject &object, const char *name)
{
    return json::i64_rounded(object.value(key(name)), 0);
}

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The safe form leaves out the payload; the keys the window reads are rebuilt from what the
// agent derived from it.
QJsonObject rebuilt_payload_object(const QJsonObject &object, const DesktopTransferQueueRecord &record)
{
    if (record.product == DesktopTransferQueueProduct::relay) {
        // Any one of the three marks is enough. An object with only history_only true yields
        // transport_mode "live", cloud_aggregate false and history_only true. The mode is compared
        // exactly, without trimming or case folding.
        const bool cloud = json::text(object, key("transport_mode")) == u"cloud_backed"
                           || json::flag(object, key("cloud_aggregate"), false)
                           || json::flag(object, key("history_only"), false);
        if (!cloud)
            return {};
        QJsonObject payload;
        payload.insert(key("transport_mode"),
                       json::text_or(object, key("transport_mode"), QStringLiteral("live")));
        payload.insert(key("cloud_aggregate"), json::flag(object, key("cloud_aggregate"), false));
        // Copied with whatever JSON type it has, and left out when absent, so a reader of the
        // payload can still tell a missing parent from a null one.
        if (object.contains(key("cloud_parent_transfer_id")))
            payload.insert(key("cloud_parent_transfer_id"),
                           object.value(key("cloud_parent_transfer_id")));
        payload.insert(key("history_only"), json::flag(object, key("history_only"), false));
        return payload;
    }
    if (!object.contains(key("batch_planned_bytes")))
        return {};
    // The fallback of -1 lets the test below refuse an unreadable value while a planned size of 0
    // still passes.
    const std::int64_t planned = json::i64_rounded(object.value(key("batch_planned_bytes")), -1);
    // Only batches with this prefix get the directory payload. Batch "vault-download:7" with
    // batch_planned_bytes 4096 gives kind "vault_directory_download" and planned_bytes 4096.
    if (planned < 0 || !record.batch_id.startsWith(QLatin1String("vault-download:")))
        return {};
    QJsonObject payload;
    payload.insert(key("kind"), QStringLiteral("vault_directory_download"));
    payload.insert(key("planned_bytes"), static_cast<qint64>(planned));
    return payload;
}

QString rebuilt_payload(const QJsonObject &object, const DesktopTransferQueueRecord &record)
{
    QJsonObject payload = rebuilt_payload_object(object, record);
    const std::int64_t finished = json::i64_rounded(object.value(key("finished_bytes")), 0);
    // Added for either product, even when the object above came back empty, so finished_bytes may
    // be the only key. It is written as a string, "1500", whereas planned_bytes is a number; a
    // reader has to expect both forms.
    if (finished > 0)
        payload.insert(key("finished_bytes"), QString::number(finished));
    // No keys means an empty string, not "{}", so testing payload_json for emptiness shows whether
    // anything was rebuilt.
    return payload.isEmpty() ? QString() : compact(payload);
}

} // namespace

std::optional<DesktopActiveSession> desktop_active_session_from_safe_json(const QJsonObject &object)
{
    if (object.isEmpty())
        return std::nullopt;
    DesktopActiveSession session;
    // Trimmed and upper-cased, so " eu " and "EU" compare equal later.
    session.home_vertical = json::trimmed(object, key("home_vertical")).toUpper();
    session.current_vertical = json::trimmed(object, key("current_vertical")).toUpper();
    session.app_base_url = QUrl(json::trimmed(object, key("app_base_url")), QUrl::TolerantMode);
    session.api_base_url = QUrl(json::trimmed(object, key("api_base_url")), QUrl::TolerantMode);
    session.global_account_guid = json::trimmed(object, key("global_account_guid"));
    session.auth_stale = json::flag(object, key("auth_stale"), false);
    // Unlike auth_stale, a missing flag here counts as true.
    session.remembered = json::flag(object, key("remembered"), true);
    session.session_expires_at = i64(object, "session_expires_at");
    session.last_validated_at = i64(object, "last_validated_at");
    session.updated_at = i64(object, "updated_at");
    // At least one of these four must be present. An object holding only current_vertical, flags
    // or times is no session. The URLs can be tested this way because an empty text gives an empty
    // QUrl.
    if (session.home_vertical.isEmpty() && session.app_base_url.isEmpty()
        && session.api_base_url.isEmpty() && session.global_account_guid.isEmpty())
        return std::nullopt;
    return session;
}

std::optional<DesktopTransferQueueRecord>
desktop_transfer_queue_record_from_safe_json(const QJsonObject &object)
{
    DesktopTransferQueueRecord record;
    record.queue_id = json::trimmed(object, key("queue_id"));
    // The queue id is the one field a record cannot do without; a blank one counts as missing
    // because it was trimmed.
    if (record.queue_id.isEmpty())
        return std::nullopt;
    // Only "relay", in any letter case, selects relay; a missing or unknown product becomes vault.
    record.product = json::trimmed(object, key("product"))
                                 .compare(QLatin1String("relay"), Qt::CaseInsensitive)
                             == 0
                         ? DesktopTransferQueueProduct::relay
                         : DesktopTransferQueueProduct::vault;
    record.direction = desktop_transfer_queue_direction_from_string(json::text(object, key("direction")));
    record.state = desktop_transfer_queue_state_from_string(json::text(object, key("state")));
    record.workspace_id = json::text(object, key("workspace_id"));
    record.transfer_id = json::text(object, key("transfer_id"));
    record.resume_id = json::text(object, key("resume_id"));
    record.display_name = json::text(object, key("display_name"));
    record.batch_id = json::text(object, key("batch_id"));
    record.user_paused = json::flag(object, key("user_paused"), false);
    // Read more strictly than the times: the string "3" gives 0 here, while i64 would accept it.
    record.retry_count = json::int32(object, key("retry_count"), 0);
    record.next_attempt_at = i64(object, "next_attempt_at");
    record.safe_error_message = json::text(object, key("safe_error_message"));
    record.created_at = i64(object, "created_at");
    record.updated_at = i64(object, "updated_at");
    record.completed_at = i64(object, "completed_at");
    record.activity_cleared = json::flag(object, key("activity_cleared"), false);
    // A decoded record carries no secret reference, even if the object has a key of that name.
    record.secret_ref.clear();
    // Must follow product and batch_id: the rebuild reads both from the record to choose the
    // payload's form.
    record.payload_json = rebuilt_payload(object, record);
    return record;
}

std::vector<DesktopTransferQueueRecord>
desktop_transfer_queue_records_from_safe_json(const QJsonArray &array)
{
    std::vector<DesktopTransferQueueRecord> records;
    // An upper bound only; refused elements leave the result shorter than the array.
    records.reserve(static_cast<std::size_t>(array.size()));
    for (const QJsonValue &element : array) {
        // An element that is not an object converts to an empty one, which has no queue id and is
        // skipped. Order is kept, and repeated ids are not merged.
        if (auto record = desktop_transfer_queue_record_from_safe_json(element.toObject()))
            records.push_back(std::move(*record));
    }
    return records;
}

std::optional<DesktopVaultSyncCondition>
desktop_vault_sync_condition_from_safe_json(const QJsonObject &object)
{
    DesktopVaultSyncCondition condition;
    condition.condition_id = json::trimmed(object, key("condition_id"));
    condition.sync_root_id = json::trimmed(object, key("sync_root_id"));
    condition.workspace_id = json::trimmed(object, key("workspace_id"));
    condition.vault_id = json::trimmed(object, key("vault_id"));
    // Severity and category are lower-cased so later comparisons can be exact; reason keeps its
    // case.
    condition.severity = json::trimmed(object, key("severity")).toLower();
    condition.category = json::trimmed(object, key("category")).toLower();
    condition.reason = json::trimmed(object, key("reason"));
    condition.relative_path = json::trimmed(object, key("relative_path"));
    condition.local_relative_path = json::trimmed(object, key("local_relative_path"));
    // This and the next two are taken without trimming, so blanks at either end survive.
    condition.local_path = json::text(object, key("local_path"));
    condition.display_name = json::text(object, key("display_name"));
    condition.message = json::text(object, key("message"));
    condition.queue_id = json::trimmed(object, key("queue_id"));
    condition.transfer_id = json::trimmed(object, key("transfer_id"));
    condition.object_fingerprint = json::trimmed(object, key("object_fingerprint"));
    condition.created_at = i64(object, "created_at");
    condition.updated_at = i64(object, "updated_at");
    condition.resolved_at = i64(object, "resolved_at");
    // An object without an id gets one derived from the condition itself, so this has to run after
    // the fields above are filled. If that gives nothing either, the condition is refused.
    if (condition.condition_id.isEmpty()) {
        condition.condition_id = desktop_vault_sync_condition_id(condition);
        if (condition.condition_id.isEmpty())
            return std::nullopt;
    }
    // Checked for supplied and derived ids alike: a condition_id alone does not make a usable
    // condition.
    if (condition.sync_root_id.isEmpty() || condition.severity.isEmpty()
        || condition.category.isEmpty())
        return std::nullopt;
    return condition;
}

std::vector<DesktopVaultSyncCondition>
desktop_vault_sync_conditions_from_safe_json(const QJsonArray &array)
{
    std::vector<DesktopVaultSyncCondition> conditions;
    conditions.reserve(static_cast<std::size_t>(array.size()));
    for (const QJsonValue &element : array) {
        // A non-object element arrives here as an empty object and is refused for its missing
        // root, severity and category, without stopping the rest.
        if (auto condition = desktop_vault_sync_condition_from_safe_json(element.toObject()))
            conditions.push_back(std::move(*condition));
    }
    return conditions;
}

} // namespace vorlen::desktop
