#pragma once

#include <QObject>
#include <QVariantList>
#include <QVariantMap>

// A stand-in for `desktopController` with exactly the members the settings and sign-in screens
// use (each checked against the real controller's meta-object), plus test controls whose names
// begin with "fake": property values set by the test, every call recorded, results scripted.
// The account model's members the sign-in dialog uses, its requests recorded like the
// controller's calls.
class FakeAccountModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool busy MEMBER busy NOTIFY changed)
    Q_PROPERTY(QString message MEMBER message NOTIFY changed)

public:
    using QObject::QObject;

    Q_INVOKABLE bool request(const QString &operation, const QVariantMap &parameters = {});

    bool busy = false;
    QString message;
    QVariantList requests;

signals:
    void changed();
};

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
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY signedInChanged)
    Q_PROPERTY(bool authBusy READ authBusy NOTIFY authStateChanged)
    Q_PROPERTY(QString registrationState READ registrationState NOTIFY authStateChanged)
    Q_PROPERTY(QString authError READ authError NOTIFY authStateChanged)
    Q_PROPERTY(bool mfaRequired READ mfaRequired NOTIFY authStateChanged)
    Q_PROPERTY(QString challengeUrl READ challengeUrl NOTIFY authStateChanged)
    Q_PROPERTY(bool challengeReady READ challengeReady NOTIFY authStateChanged)
    Q_PROPERTY(bool verificationFallbackVisible READ verificationFallbackVisible
                   NOTIFY authStateChanged)
    Q_PROPERTY(QObject *account READ account CONSTANT)
    Q_PROPERTY(bool appSettingPreventSleepDuringTransfers READ appSettingPreventSleepDuringTransfers
                   NOTIFY appSettingsChanged)
    Q_PROPERTY(bool appSettingVaultSyncPauseOnEmptyScan READ appSettingVaultSyncPauseOnEmptyScan
                   NOTIFY appSettingsChanged)
    Q_PROPERTY(bool appSettingPreventSleepBusy READ appSettingPreventSleepBusy
                   NOTIFY appSettingsChanged)
    Q_PROPERTY(bool appSettingVaultSyncPauseBusy READ appSettingVaultSyncPauseBusy
                   NOTIFY appSettingsChanged)
    Q_PROPERTY(QString appSettingTheme READ appSettingTheme NOTIFY appSettingsChanged)
    Q_PROPERTY(bool verificationExportsEnabled READ verificationExportsEnabled
                   NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultVerificationExportUnavailableReason
                   READ vaultVerificationExportUnavailableReason NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultSyncError READ vaultSyncError NOTIFY vaultStateChanged)
    Q_PROPERTY(bool recoveryCodesExportBusy READ recoveryCodesExportBusy
                   NOTIFY recoveryCodesActionChanged)
    Q_PROPERTY(QString recoveryCodesMessage READ recoveryCodesMessage
                   NOTIFY recoveryCodesActionChanged)
    Q_PROPERTY(bool recoveryCodesActionError READ recoveryCodesActionError
                   NOTIFY recoveryCodesActionChanged)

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

    QString statusText() const { return value(QStringLiteral("statusText")).toString(); }
    bool signedIn() const { return value(QStringLiteral("signedIn")).toBool(); }
    bool authBusy() const { return value(QStringLiteral("authBusy")).toBool(); }
    QString registrationState() const
    {
        return value(QStringLiteral("registrationState")).toString();
    }
    QString authError() const { return value(QStringLiteral("authError")).toString(); }
    bool mfaRequired() const { return value(QStringLiteral("mfaRequired")).toBool(); }
    QString challengeUrl() const { return value(QStringLiteral("challengeUrl")).toString(); }
    bool challengeReady() const { return value(QStringLiteral("challengeReady")).toBool(); }
    bool verificationFallbackVisible() const
    {
        return value(QStringLiteral("verificationFallbackVisible")).toBool();
    }
    QObject *account() const { return m_account; }
    bool appSettingPreventSleepDuringTransfers() const
    {
        return value(QStringLiteral("appSettingPreventSleepDuringTransfers")).toBool();
    }
    bool appSettingVaultSyncPauseOnEmptyScan() const
    {
        return value(QStringLiteral("appSettingVaultSyncPauseOnEmptyScan")).toBool();
    }
    bool appSettingPreventSleepBusy() const
    {
        return value(QStringLiteral("appSettingPreventSleepBusy")).toBool();
    }
    bool appSettingVaultSyncPauseBusy() const
    {
        return value(QStringLiteral("appSettingVaultSyncPauseBusy")).toBool();
    }
    QString appSettingTheme() const { return value(QStringLiteral("appSettingTheme")).toString(); }
    bool verificationExportsEnabled() const
    {
        return value(QStringLiteral("verificationExportsEnabled")).toBool();
    }
    QString vaultVerificationExportUnavailableReason() const
    {
        return value(QStringLiteral("vaultVerificationExportUnavailableReason")).toString();
    }
    QString vaultSyncError() const { return value(QStringLiteral("vaultSyncError")).toString(); }
    bool recoveryCodesExportBusy() const
    {
        return value(QStringLiteral("recoveryCodesExportBusy")).toBool();
    }
    QString recoveryCodesMessage() const
    {
        return value(QStringLiteral("recoveryCodesMessage")).toString();
    }
    bool recoveryCodesActionError() const
    {
        return value(QStringLiteral("recoveryCodesActionError")).toBool();
    }

    Q_INVOKABLE bool setTransferResourceLimits(int cpu_workers, int memory_percent);
    Q_INVOKABLE bool signIn(const QString &username, const QString &password, bool remember_me);
    Q_INVOKABLE bool registerAccount(
        const QString &username, const QString &email, const QString &password);
    Q_INVOKABLE void cancelSignIn();
    Q_INVOKABLE bool submitTotp(const QString &code);
    Q_INVOKABLE bool submitRecoveryCode(const QString &recovery_code);
    Q_INVOKABLE void openVerificationLink();
    Q_INVOKABLE void openAccountRecovery();
    Q_INVOKABLE void openBilling();
    Q_INVOKABLE void openAccountSupport();
    Q_INVOKABLE bool copyRecoveryCodes();
    Q_INVOKABLE void downloadRecoveryCodes();
    Q_INVOKABLE bool setAppSettingTheme(const QString &theme);
    Q_INVOKABLE void setVerificationExportsEnabled(bool enabled);
    Q_INVOKABLE bool setAppSettingVaultSyncPauseOnEmptyScan(bool enabled);
    Q_INVOKABLE bool setAppSettingPreventSleepDuringTransfers(bool enabled);

    // Test controls.
    Q_INVOKABLE void fakeReset();
    // Sets the named properties and emits each one's notify signal once.
    Q_INVOKABLE void fakeSet(const QVariantMap &values);
    // The calls so far, each {"method": name, "args": [...]}, oldest first.
    Q_INVOKABLE QVariantList fakeCalls() const { return m_calls; }
    Q_INVOKABLE void fakeClearCalls() { m_calls.clear(); }
    // What a method returns from now on (true unless set).
    Q_INVOKABLE void fakeSetResult(const QString &method, bool result);
    // The account model's requests, each {"operation": name, "parameters": {...}}.
    Q_INVOKABLE QVariantList fakeAccountRequests() const;
    Q_INVOKABLE void fakeSetAccount(bool busy, const QString &message);

signals:
    void agentStateChanged();
    void transferResourcesChanged();
    void statusTextChanged();
    void signedInChanged();
    void authStateChanged();
    void appSettingsChanged();
    void vaultStateChanged();
    void recoveryCodesActionChanged();

private:
    QVariant value(const QString &name) const { return m_values.value(name); }
    bool record(const QString &method, const QVariantList &args);

    QObject *m_account;
    QVariantMap m_values;
    QVariantMap m_results;
    QVariantList m_calls;
};
