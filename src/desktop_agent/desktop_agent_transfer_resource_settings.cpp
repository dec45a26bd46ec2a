/*
 * Turns the stored transfer limits from JSON text into a value, and the governor's current state
 * into JSON for the window.
 */
#include "desktop_agent/desktop_agent_transfer_resource_settings.h"

#include <QJsonDocument>
#include <QThread>

namespace vorlen::desktop::agent_detail {

QString transfer_resource_setting_key()
{
    return QStringLiteral("app.transfer.resources.v1");
}

vorlen::native::TransferResourceLimits
transfer_resource_setting_value(const std::optional<QString> &stored)
{
    // A missing value, text that is not a JSON object and an object that from_json refuses all end
    // in the default limits.
    if (!stored)
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
    if (!document.isObject())
        return {};
    return vorlen::native::TransferResourceLimits::from_json(document.object()).value_or(
        vorlen::native::TransferResourceLimits{});
}

int available_cpu_workers()
{
    // Never below 1, whatever Qt reports: 0 gives 1 and 8 gives 8.
    const int ideal = QThread::idealThreadCount();
    return ideal < 2 ? 1 : ideal;
}

QJsonObject transfer_resource_snapshot(const vorlen::native::TransferResources &governor)
{
    // Taken once, so the figures below belong to the same moment. The byte counts go out as text
    // because a reader that holds JSON numbers as doubles loses exact integers above 2^53.
    const auto s = governor.snapshot();
    return QJsonObject{
        {QStringLiteral("supported"), true},
        {QStringLiteral("limits"), s.limits.to_json()},
        {QStringLiteral("available_cpu_workers"), available_cpu_workers()},
        {QStringLiteral("effective_cpu_workers"), s.effective_cpu_workers},
        {QStringLiteral("memory_budget_bytes"), QString::number(s.memory_budget_bytes)},
        {QStringLiteral("managed_reserved_bytes"), QString::number(s.managed_reserved_bytes)},
        {QStringLiteral("memory_probe_valid"), s.admission_sample_valid},
    };
}

} // namespace vorlen::desktop::agent_detail
