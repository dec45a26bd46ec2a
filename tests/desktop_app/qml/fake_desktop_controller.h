#pragma once

#include <QObject>
#include <QVariantList>
#include <QVariantMap>

// A stand-in for `desktopController` with exactly the members the settings and sign-in screens
// use (each checked against the real controller's meta-object), plus test controls whose names
// begin with "fake": property values set by the test, every call recorded, results scripted.
class FakeDesktopController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool agentReady READ agentReady NOTIFY agentStateChanged)
    Q_PROPERTY(bool transferResourcesSupported READ transferResourcesSupported
                   NOTIFY transferResourcesChanged)
    Q_PROPERTY(bool transferResourcesBusy READ transferResourcesBusy
                   NOTIFY transferResourcesChanged)
    Q_PROPERTY(int transferCpuWorkers READ transferCpuWorkers NOTIFY transferResourcesChanged)
    Q_PROPERTY(int transferAvailableCpuWorkers READ transferAvailableCpuWorkers
                   NOTIFY transferResourcesChanged)
    Q_PROPERTY(int transferMemoryPercent READ transferMemoryPercent
                   NOTIFY transferResourcesChanged)
    Q_PROPERTY(QString transferResourcesError READ transferResourcesError
                   NOTIFY transferResourcesChanged)

public:
    explicit FakeDesktopController(QObject *parent = nullptr);

    bool agentReady() const { return value(QStringLiteral("agentReady")).toBool(); }
    bool transferResourcesSupported() const
    {
        return value(QStringLiteral("transferResourcesSupported")).toBool();
    }
    bool transferResourcesBusy() const
    {
        return value(QStringLiteral("transferResourcesBusy")).toBool();
    }
    int transferCpuWorkers() const { return value(QStringLiteral("transferCpuWorkers")).toInt(); }
    int transferAvailableCpuWorkers() const
    {
        return value(QStringLiteral("transferAvailableCpuWorkers")).toInt();
    }
    int transferMemoryPercent() const
    {
        return value(QStringLiteral("transferMemoryPercent")).toInt();
    }
    QString transferResourcesError() const
    {
        return value(QStringLiteral("transferResourcesError")).toString();
    }

    Q_INVOKABLE bool setTransferResourceLimits(int cpu_workers, int memory_percent);

    // Test controls.
    Q_INVOKABLE void fakeReset();
    // Sets the named properties and emits each one's notify signal once.
    Q_INVOKABLE void fakeSet(const QVariantMap &values);
    // The calls so far, each {"method": name, "args": [...]}, oldest first.
    Q_INVOKABLE QVariantList fakeCalls() const { return m_calls; }
    Q_INVOKABLE void fakeClearCalls() { m_calls.clear(); }
    // What a method returns from now on (true unless set).
    Q_INVOKABLE void fakeSetResult(const QString &method, bool result);

signals:
    void agentStateChanged();
    void transferResourcesChanged();

private:
    QVariant value(const QString &name) const { return m_values.value(name); }
    bool record(const QString &method, const QVariantList &args);

    QVariantMap m_values;
    QVariantMap m_results;
    QVariantList m_calls;
};
