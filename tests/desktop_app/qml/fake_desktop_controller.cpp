#include "fake_desktop_controller.h"

#include <QMetaProperty>
#include <QSet>

bool FakeAccountModel::request(const QString &operation, const QVariantMap &parameters)
{
    requests.append(QVariantMap { { QStringLiteral("operation"), operation },
        { QStringLiteral("parameters"), parameters } });
    return true;
}

FakeDesktopController::FakeDesktopController(QObject *parent)
    : QObject(parent)
    , m_account(new FakeAccountModel(this))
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
        { QStringLiteral("statusText"), QString() },
        { QStringLiteral("signedIn"), false },
        { QStringLiteral("authBusy"), false },
        { QStringLiteral("registrationState"), QString() },
        { QStringLiteral("authError"), QString() },
        { QStringLiteral("mfaRequired"), false },
        { QStringLiteral("challengeUrl"), QString() },
        { QStringLiteral("challengeReady"), false },
        { QStringLiteral("verificationFallbackVisible"), false },
        { QStringLiteral("appSettingPreventSleepDuringTransfers"), true },
        { QStringLiteral("appSettingVaultSyncPauseOnEmptyScan"), true },
        { QStringLiteral("appSettingPreventSleepBusy"), false },
        { QStringLiteral("appSettingVaultSyncPauseBusy"), false },
        { QStringLiteral("appSettingTheme"), QStringLiteral("system") },
        { QStringLiteral("verificationExportsEnabled"), false },
        { QStringLiteral("vaultVerificationExportUnavailableReason"), QString() },
        { QStringLiteral("vaultSyncError"), QString() },
        { QStringLiteral("recoveryCodesExportBusy"), false },
        { QStringLiteral("recoveryCodesMessage"), QString() },
        { QStringLiteral("recoveryCodesActionError"), false },
    };
    fakeSetAccount(false, QString());
    static_cast<FakeAccountModel *>(m_account)->requests.clear();
    emit agentStateChanged();
    emit transferResourcesChanged();
    emit statusTextChanged();
    emit signedInChanged();
    emit authStateChanged();
    emit appSettingsChanged();
    emit vaultStateChanged();
    emit recoveryCodesActionChanged();
}

QVariantList FakeDesktopController::fakeAccountRequests() const
{
    return static_cast<FakeAccountModel *>(m_account)->requests;
}

void FakeDesktopController::fakeSetAccount(bool busy, const QString &message)
{
    auto *account = static_cast<FakeAccountModel *>(m_account);
    account->busy = busy;
    account->message = message;
    emit account->changed();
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

bool FakeDesktopController::signIn(const QString &username, const QString &password,
                                   bool remember_me)
{
    return record(QStringLiteral("signIn"), { username, password, remember_me });
}

bool FakeDesktopController::registerAccount(
    const QString &username, const QString &email, const QString &password)
{
    return record(QStringLiteral("registerAccount"), { username, email, password });
}

void FakeDesktopController::cancelSignIn()
{
    record(QStringLiteral("cancelSignIn"), {});
}

bool FakeDesktopController::submitTotp(const QString &code)
{
    return record(QStringLiteral("submitTotp"), { code });
}

bool FakeDesktopController::submitRecoveryCode(const QString &recovery_code)
{
    return record(QStringLiteral("submitRecoveryCode"), { recovery_code });
}

void FakeDesktopController::openVerificationLink()
{
    record(QStringLiteral("openVerificationLink"), {});
}

void FakeDesktopController::openAccountRecovery()
{
    record(QStringLiteral("openAccountRecovery"), {});
}

void FakeDesktopController::openBilling()
{
    record(QStringLiteral("openBilling"), {});
}

void FakeDesktopController::openAccountSupport()
{
    record(QStringLiteral("openAccountSupport"), {});
}

bool FakeDesktopController::copyRecoveryCodes()
{
    return record(QStringLiteral("copyRecoveryCodes"), {});
}

void FakeDesktopController::downloadRecoveryCodes()
{
    record(QStringLiteral("downloadRecoveryCodes"), {});
}

bool FakeDesktopController::setAppSettingTheme(const QString &theme)
{
    return record(QStringLiteral("setAppSettingTheme"), { theme });
}

void FakeDesktopController::setVerificationExportsEnabled(bool enabled)
{
    record(QStringLiteral("setVerificationExportsEnabled"), { enabled });
}

bool FakeDesktopController::setAppSettingVaultSyncPauseOnEmptyScan(bool enabled)
{
    return record(QStringLiteral("setAppSettingVaultSyncPauseOnEmptyScan"), { enabled });
}

bool FakeDesktopController::setAppSettingPreventSleepDuringTransfers(bool enabled)
{
    return record(QStringLiteral("setAppSettingPreventSleepDuringTransfers"), { enabled });
}
