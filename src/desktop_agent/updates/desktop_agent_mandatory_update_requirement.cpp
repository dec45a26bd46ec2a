/*
 * Converts a mandatory update requirement to and from the JSON text kept in the desktop state
 * store, and builds the load, save and remove callables that the update service uses on it.
 * Reading is strict about the schema number and the two 64-bit fields and lenient about the text
 * fields. The callables look at the open flag on every call, so a store that is closed is not
 * touched.
 */
#include "desktop_agent/updates/desktop_agent_mandatory_update_requirement.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace vorlen::desktop::agent_detail {

namespace {

// Accepts just a JSON string holding a whole decimal number that fits 64 bits; a plain JSON
// number, an empty string or an overflowing value gives no result.
std::optional<std::int64_t> decimal_field(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return std::nullopt;
    bool ok = false;
    const qlonglong number = value.toString().toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return number;
}

} // namespace

QString mandatory_update_requirement_key(const QString &component_code,
                                         const QString &distribution_channel)
{
    // The three values go into one arg() call, so a percent sequence inside a code is not expanded
    // again. Component "agent" on channel "stable" gives
    // "updates.mandatory_requirement.v1.agent.stable".
    return QStringLiteral("%1.%2.%3")
        .arg(QStringLiteral("updates.mandatory_requirement.v1"), component_code,
             distribution_channel);
}

QString mandatory_update_requirement_to_json(const AgentMandatoryUpdateRequirement &requirement)
{
    const QJsonObject object{
        {QStringLiteral("schema_version"), 1},
        {QStringLiteral("required_version_code"),
         QString::number(requirement.required_version_code)},
        {QStringLiteral("latest_version"), requirement.latest_version},
        {QStringLiteral("release_notes_url"), requirement.release_notes_url},
        {QStringLiteral("component_code"), requirement.component_code},
        {QStringLiteral("distribution_channel"), requirement.distribution_channel},
        {QStringLiteral("observed_at_ms"), QString::number(requirement.observed_at_ms)},
    };
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<AgentMandatoryUpdateRequirement>
mandatory_update_requirement_from_json(const QString &text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    // A missing schema number reads as 0 and is refused, as is the string "1".
    if (object.value(QStringLiteral("schema_version")).toInteger(0) != 1)
        return std::nullopt;
    const auto required = decimal_field(object, "required_version_code");
    const auto observed = decimal_field(object, "observed_at_ms");
    // A required version of 0 is refused because the update service uses 0 for no requirement. An
    // observation time of 0 is accepted.
    if (!required || *required <= 0 || !observed || *observed < 0)
        return std::nullopt;
    AgentMandatoryUpdateRequirement requirement;
    requirement.required_version_code = *required;
    requirement.observed_at_ms = *observed;
    // Missing text fields become empty strings and do not reject the record. The update service
    // takes an empty component or channel as matching its own.
    requirement.latest_version = object.value(QStringLiteral("latest_version")).toString();
    requirement.release_notes_url = object.value(QStringLiteral("release_notes_url")).toString();
    requirement.component_code = object.value(QStringLiteral("component_code")).toString();
    requirement.distribution_channel =
        object.value(QStringLiteral("distribution_channel")).toString();
    return requirement;
}

AgentMandatoryUpdateRequirementStore make_mandatory_update_requirement_store(
    const bool &state_store_open, SqliteDesktopStateStore &store, const QString &key)
{
    AgentMandatoryUpdateRequirementStore callables;
    // The open flag is captured by reference, so each callable sees its value at the time of the
    // call, while the key is copied and need not outlive this function.
    callables.load = [&state_store_open, &store, key]()
        -> std::optional<AgentMandatoryUpdateRequirement> {
        if (!state_store_open)
            return std::nullopt;
        QString error;
        const std::optional<QString> value = store.setting(key, &error);
        // A read error is told apart from an absent setting by the error text: the error is
        // logged, absence is normal and is not.
        if (!error.isEmpty()) {
            VF_LOG_ERROR("desktop_agent updates mandatory_requirement_load_failed error={}", error);
            return std::nullopt;
        }
        if (!value)
            return std::nullopt;
        auto requirement = mandatory_update_requirement_from_json(*value);
        // The stored value stays: a corrupt record only means the gate waits for a check.
        if (!requirement)
            VF_LOG_ERROR("desktop_agent updates mandatory_requirement_invalid");
        return requirement;
    };
    callables.save = [&state_store_open, &store, key](
                         const AgentMandatoryUpdateRequirement &requirement) {
        // False here makes the service log a failed save; its gate stays up for the current run
        // all the same.
        if (!state_store_open)
            return false;
        QString error;
        const bool saved =
            store.set_setting(key, mandatory_update_requirement_to_json(requirement), &error);
        if (!saved) {
            VF_LOG_ERROR("desktop_agent updates mandatory_requirement_save_store_failed error={}",
                         error);
        }
        return saved;
    };
    callables.remove = [&state_store_open, &store, key]() {
        // With the store closed there is nothing this call can remove, and true keeps the service
        // from logging a failed clear.
        if (!state_store_open)
            return true;
        QString error;
        if (!store.remove_setting(key, &error)) {
            VF_LOG_ERROR("desktop_agent updates mandatory_requirement_clear_store_failed error={}",
                         error);
            return false;
        }
        return true;
    };
    return callables;
}

} // namespace vorlen::desktop::agent_detail
