/*
 * Builds the JSON for intake settings, for one intake and for a list of them. The forms nest: the
 * list is encoded with the summary function, and each summary embeds the settings form, so a
 * change to the settings keys shows in all three.
 */
#include "desktop_client/vault/vault_intake_settings.h"
#include "desktop_client/transfers/json_list.h"

namespace vorlen::desktop::vault {

QJsonObject vault_intake_settings_to_safe_json(const VaultIntakeSettings &s)
{
    // Without targets this stays an empty array, so the key is written either way.
    QJsonArray targets;
    for (const auto &t : s.notify_targets)
        targets.append(t);
    QJsonObject o;
    o.insert(QStringLiteral("instructions"), s.instructions);
    o.insert(QStringLiteral("require_sender_note"), s.require_sender_note);
    o.insert(QStringLiteral("require_access_code"), s.require_access_code);
    o.insert(QStringLiteral("require_human_verification"), s.require_human_verification);
    o.insert(QStringLiteral("access_code_configured"), s.access_code_configured);
    o.insert(QStringLiteral("auto_expire"), s.auto_expire);
    o.insert(QStringLiteral("expire_after_days"), s.expire_after_days);
    o.insert(QStringLiteral("notify_on_upload"), s.notify_on_upload);
    o.insert(QStringLiteral("notify_targets"), targets);
    o.insert(QStringLiteral("allow_directory_uploads"), s.allow_directory_uploads);
    // Text keeps every digit for a reader that holds numbers as doubles, where 9007199254740993
    // would become 9007199254740992. The test asks whether a limit is set, not its value, so a
    // limit of 0 is written as "0" and not as null.
    o.insert(QStringLiteral("max_upload_size_bytes"),
             s.max_upload_size_bytes
                 ? QJsonValue(QString::number(static_cast<qlonglong>(*s.max_upload_size_bytes)))
                 : QJsonValue(QJsonValue::Null));
    return o;
}

QJsonObject vault_intake_summary_to_json(const VaultIntakeSummary &s)
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), s.id);
    o.insert(QStringLiteral("name"), s.name);
    o.insert(QStringLiteral("status"), s.status);
    o.insert(QStringLiteral("route_label"), s.route_label);
    o.insert(QStringLiteral("meta_label"), s.meta_label);
    o.insert(QStringLiteral("public_url"), s.public_url);
    // Written even when empty, like the other strings, so the set of keys does not depend on the
    // intake's state.
    o.insert(QStringLiteral("deleting_at"), s.deleting_at);
    o.insert(QStringLiteral("settings"), vault_intake_settings_to_safe_json(s.settings));
    return o;
}

QJsonArray vault_intake_summaries_to_json(const std::vector<VaultIntakeSummary> &summaries)
{
    return encode_json_list(summaries, vault_intake_summary_to_json);
}

} // namespace vorlen::desktop::vault
