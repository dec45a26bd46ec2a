#include "fake_desktop_controller.h"

#include <QMetaProperty>
#include <QSet>

FakeDesktopController::FakeDesktopController(QObject *parent)
    : QObject(parent)
{
    fakeReset();
}

void FakeDesktopController::fakeReset()
{
    m_calls.clear();
    m_results.clear();
    // A ready agent with the agent's default limits.
    m_values = {
        { QStringLiteral("agentReady"), true },
        { QStringLiteral("transferResourcesSupported"), true },
        { QStringLiteral("transferResourcesBusy"), false },
        { QStringLiteral("transferCpuWorkers"), 0 },
        { QStringLiteral("transferAvailableCpuWorkers"), 8 },
        { QStringLiteral("transferMemoryPercent"), 70 },
        { QStringLiteral("transferResourcesError"), QString() },
    };
    emit agentStateChanged();
    emit transferResourcesChanged();
}

void FakeDesktopController::fakeSet(const QVariantMap &values)
{
    QSet<int> notify;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const int index = metaObject()->indexOfProperty(it.key().toLatin1().constData());
        Q_ASSERT_X(index >= 0, "fakeSet", "no such property");
        m_values.insert(it.key(), it.value());
        notify.insert(metaObject()->property(index).notifySignalIndex());
    }
    for (const int signal : notify)
        metaObject()->method(signal).invoke(this, Qt::DirectConnection);
}

void FakeDesktopController::fakeSetResult(const QString &method, bool result)
{
    m_results.insert(method, result);
}

bool FakeDesktopController::record(const QString &method, const QVariantList &args)
{
    m_calls.append(QVariantMap { { QStringLiteral("method"), method },
        { QStringLiteral("args"), args } });
    return m_results.value(method, true).toBool();
}

bool FakeDesktopController::setTransferResourceLimits(int cpu_workers, int memory_percent)
{
    return record(QStringLiteral("setTransferResourceLimits"), { cpu_workers, memory_percent });
}
