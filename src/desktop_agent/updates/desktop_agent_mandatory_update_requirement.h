#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace vorlen::desktop {
class SqliteDesktopStateStore;
}

namespace vorlen::desktop::agent_detail {

// A mandatory update the release service reported; persisted so the hard update gate
// closes again when the agent restarts on an older build.
struct AgentMandatoryUpdateRequirement
{
    std::int64_t required_version_code = 0;
    QString latest_version;
    QString release_notes_url;
    QString component_code;
    QString distribution_channel;
    std::int64_t observed_at_ms = 0;
};

// Scoped to the installed component and channel, so another installation's record is never read.
QString mandatory_update_requirement_key(const QString &component_code,
                                         const QString &distribution_channel);

// Compact JSON; the 64-bit numbers travel as decimal strings.
QString mandatory_update_requirement_to_json(const AgentMandatoryUpdateRequirement &requirement);
// Empty for anything but a valid schema-1 record.
[[nodiscard]] std::optional<AgentMandatoryUpdateRequirement>
mandatory_update_requirement_from_json(const QString &text);

// The three callables the update service is given. They run on the thread that owns the
// state store connection.
struct AgentMandatoryUpdateRequirementStore
{
    std::function<std::optional<AgentMandatoryUpdateRequirement>()> load;
    std::function<bool(const AgentMandatoryUpdateRequirement &)> save;
    std::function<bool()> remove;
};

// `state_store_open` and `store` must outlive the callables.
AgentMandatoryUpdateRequirementStore make_mandatory_update_requirement_store(
    const bool &state_store_open, SqliteDesktopStateStore &store, const QString &key);

} // namespace vorlen::desktop::agent_detail
