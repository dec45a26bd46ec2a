/*
 * Stands in for the desktop controller in QML tests: it answers from a table of values and logs
 * what the screens ask of it, without doing any of the work. A test sets the scene with the fake*
 * methods, which change the table, the account model or the transfer model and emit the matching
 * signals. The screen's calls go through record(), which appends them to one log in call order and
 * returns a scripted answer. Most such calls leave the table alone, so a state change that should
 * follow a call has to be set by the test. fakeReset() brings everything back to the starting
 * state between tests.
 */
#include "fake_desktop_controller.h"

#include "desktop_app/models/relay_transfer_list_model.h"
#include "desktop_client/relay/relay_transfer_snapshot_decoder.h"

#include <QDir>
#include <QJSValue>
#include <QJsonObject>
#include <QMetaProperty>
#include <QSet>

// Logs the operation and accepts it. busy and message stay as they are and no signal goes out; a
// test plays the model's reaction with fakeSetAccount().
bool FakeAccountModel::request(const QString &operation, const QVariantMap &parameters)
{
    requests.append(QVariantMap { { QStringLiteral("operation"), operation },
        { QStringLiteral("parameters"), parameters } });
    return true;
}

// Both models are children of the controller and are deleted with it. They must exist before
// fakeReset() runs, because it writes to both.
FakeDesktopController::FakeDesktopController(QObject *parent)
    : QObject(parent)
    , m_account(new FakeAccountModel(this))
    , m_relayTransfers(new RelayTransferListModel(this))
{
    fakeReset();
}

// Assigning the whole map also drops names that an earlier test added and this list lacks. The
// defaults have to agree with each other: the relay retention of 604800 seconds is 7 days, between
// the minimum of 86400 (1 day) and the maximum of 2592000 (30 days).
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
        // A signed-out relay screen with a ready private workspace and nothing staged.
        { QStringLiteral("homeFolderUrl"), QUrl::fromLocalFile(QDir::homePath()) },
        { QStringLiteral("activeWorkspaceId"), QStringLiteral("private") },
        { QStringLiteral("activeWorkspacePrivate"), true },
        { QStringLiteral("relayWorkspaceReady"), true },
        { QStringLiteral("relayWorkspaceName"), QStringLiteral("Private workspace") },
        { QStringLiteral("relayWorkspaceDetail"), QStringLiteral("Personal transfers") },
        { QStringLiteral("relayProductContextReady"), true },
        { QStringLiteral("relayClientEncryptionEnabled"), true },
        { QStringLiteral("relayTransportMode"), QStringLiteral("live") },
        { QStringLiteral("relayCloudRetentionSeconds"), 604800 },
        { QStringLiteral("relayCloudMinimumRetentionSeconds"), 86400 },
        { QStringLiteral("relayCloudMaximumRetentionSeconds"), 2592000 },
    };
    const QStringList relayTexts = { QStringLiteral("relayStagedFileName"),
        QStringLiteral("relayStagedFilePath"), QStringLiteral("relayStagedSummary"),
        QStringLiteral("relayError"), QStringLiteral("relayReceiveError"),
        QStringLiteral("relayCloudFunding"), QStringLiteral("relayCloudFriendlyName"),
        QStringLiteral("relayCloudPassword"), QStringLiteral("relayCloudPolicyConfirmationId"),
        QStringLiteral("relayCloudFundingAdvisory"), QStringLiteral("relayCloudPolicySummary"),
        QStringLiteral("relayDownloadPasswordError"), QStringLiteral("relayTransferSizePolicyText"),
        QStringLiteral("relayFilePassAvailabilityText"), QStringLiteral("relayPendingFilePassTier"),
        QStringLiteral("relayPendingFilePassMaxFileSizeText"),
        QStringLiteral("relayFilePassReleaseStatus") };
    for (const QString &name : relayTexts)
        m_values.insert(name, QString());
    m_values.insert(QStringLiteral("relayStagedFileList"), QStringList());
    m_values.insert(QStringLiteral("relaySelectionOmissions"), QStringList());
    // The cast stores a 64-bit number; a plain 0 would put an int in the map, too narrow for sizes
    // of 2 GiB and more.
    m_values.insert(QStringLiteral("relayStagedFileSize"), qlonglong(0));
    m_relayTransfers->setSnapshots({});
    fakeSetAccount(false, QString());
    // Cleared after fakeSetAccount(), whose changed signal may lead a directly connected handler
    // to make a request; that request would otherwise be left over in the next test's log.
    static_cast<FakeAccountModel *>(m_account)->requests.clear();
    // The signals come last, so a binding that reads again on the first of them already finds all
    // the values, both models and the logs reset.
    emit agentStateChanged();
    emit transferResourcesChanged();
    emit statusTextChanged();
    emit signedInChanged();
    emit authStateChanged();
    emit appSettingsChanged();
    emit vaultStateChanged();
    emit recoveryCodesActionChanged();
    emit relayStateChanged();
    emit teamsStateChanged();
}

QVariantList FakeDesktopController::fakeAccountRequests() const
{
    return static_cast<FakeAccountModel *>(m_account)->requests;
}

// Emits changed even when both values are the same as before. The static cast holds because the
// constructor makes m_account a FakeAccountModel.
void FakeDesktopController::fakeSetAccount(bool busy, const QString &message)
{
    auto *account = static_cast<FakeAccountModel *>(m_account);
    account->busy = busy;
    account->message = message;
    emit account->changed();
}

// Sets properties as if the controller itself had changed them: nothing goes into the call log,
// and the notify signals fire even for a value equal to the old one.
void FakeDesktopController::fakeSet(const QVariantMap &values)
{
    // Properties may share a notify signal, and the set keeps each signal once: three properties
    // with one signal between them emit it a single time. The order among different signals is
    // unspecified.
    QSet<int> notify;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const int index = metaObject()->indexOfProperty(it.key().toLatin1().constData());
        // Keys must be declared properties. In a build with asserts a misspelt name stops here
        // instead of storing a value that no binding reads.
        Q_ASSERT_X(index >= 0, "fakeSet", "no such property");
        m_values.insert(it.key(), it.value());
        notify.insert(metaObject()->property(index).notifySignalIndex());
    }
    // Runs only after every value is stored, so no handler sees half of the change. The direct
    // connection makes the signals go out before fakeSet() returns. An index of -1 means the
    // property has no notify signal.
    for (const int signal : notify) {
        if (signal >= 0)
            metaObject()->method(signal).invoke(this, Qt::DirectConnection);
    }
}

// The answer holds for every later call of that method until it is replaced or fakeReset() clears
// it. The name must match the one passed to record() exactly.
void FakeDesktopController::fakeSetResult(const QString &method, bool result)
{
    m_results.insert(method, result);
}

// The call is logged before its answer is looked up, so a refused call appears in the log too.
// Methods without a scripted answer return true.
bool FakeDesktopController::record(const QString &method, const QVariantList &args)
{
    m_calls.append(QVariantMap { { QStringLiteral("method"), method },
        { QStringLiteral("args"), args } });
    return m_results.value(method, true).toBool();
}

// Setting "relayTransportMode" is logged as "setRelayTransportMode". The log entry is made even
// when the value is unchanged, but the signal is not sent then, which keeps two-way bindings from
// looping. A scripted false does not stop the store.
void FakeDesktopController::store(const QString &name, const QVariant &value)
{
    record(QStringLiteral("set") + name.left(1).toUpper() + name.mid(1), { value });
    if (m_values.value(name) == value)
        return;
    m_values.insert(name, value);
    emit relayStateChanged();
}

QObject *FakeDesktopController::relayTransfers() const
{
    return m_relayTransfers;
}

// Replaces all rows, keeping the order given. Entries pass through the same decoder type the
// model's rows come from, and those it rejects are skipped without a message: three entries with a
// bad second one give two rows.
void FakeDesktopController::fakeSetRelayTransfers(const QVariantList &snapshots)
{
    std::vector<vorlen::desktop::relay::RelayTransferSnapshot> rows;
    for (const QVariant &entry : snapshots) {
        const QJsonObject object = QJsonObject::fromVariantMap(entry.toMap());
        auto snapshot = vorlen::desktop::relay::relay_transfer_snapshot_from_json(object);
        if (!snapshot)
            continue;
        // Tests may name the peer at the top level; the agent puts it in the diagnostics.
        if (object.contains(QStringLiteral("peer_client_kind")))
            snapshot->peer_client_kind = object.value(QStringLiteral("peer_client_kind")).toString();
        if (object.contains(QStringLiteral("peer_durable_restart_resume")))
            snapshot->peer_durable_restart_resume
                = object.value(QStringLiteral("peer_durable_restart_resume")).toBool();
        rows.push_back(std::move(*snapshot));
    }
    m_relayTransfers->setSnapshots(std::move(rows));
}

// Only logs the request; transferCpuWorkers and transferMemoryPercent keep their values until a
// test calls fakeSet().
bool FakeDesktopController::setTransferResourceLimits(int cpu_workers, int memory_percent)
{
    return record(QStringLiteral("setTransferResourceLimits"), { cpu_workers, memory_percent });
}

// A true answer means the request was taken, not that the user is in: signedIn and authBusy do not
// move by themselves.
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

// Returns nothing, so a result scripted for this name has no effect; the same goes for the other
// void methods that only record.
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

// appSettingTheme keeps its old value, so a test can check what the screen shows before the change
// is confirmed.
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

bool FakeDesktopController::teamsOpenWorkspace(const QString &workspace_id)
{
    return record(QStringLiteral("teamsOpenWorkspace"), { workspace_id });
}

void FakeDesktopController::acceptRelayCloudPolicy(const QString &request, bool remember)
{
    record(QStringLiteral("acceptRelayCloudPolicy"), { request, remember });
}

void FakeDesktopController::dismissRelayCloudPolicy(const QString &request)
{
    record(QStringLiteral("dismissRelayCloudPolicy"), { request });
}

bool FakeDesktopController::updateRelayCloudPolicyPreference(bool remember)
{
    return record(QStringLiteral("updateRelayCloudPolicyPreference"), { remember });
}

void FakeDesktopController::openRelayCloudPolicy()
{
    record(QStringLiteral("openRelayCloudPolicy"), {});
}

void FakeDesktopController::relayAcceptOmissions()
{
    record(QStringLiteral("relayAcceptOmissions"), {});
}

void FakeDesktopController::relayClearStagedFile()
{
    record(QStringLiteral("relayClearStagedFile"), {});
}

bool FakeDesktopController::relayBeginTransfer()
{
    return record(QStringLiteral("relayBeginTransfer"), {});
}

bool FakeDesktopController::relayRefreshCloudOptions()
{
    return record(QStringLiteral("relayRefreshCloudOptions"), {});
}

bool FakeDesktopController::relayConfirmFilePass()
{
    return record(QStringLiteral("relayConfirmFilePass"), {});
}

void FakeDesktopController::relayCancelFilePass()
{
    record(QStringLiteral("relayCancelFilePass"), {});
}

void FakeDesktopController::relayOpenFilePassPurchase()
{
    record(QStringLiteral("relayOpenFilePassPurchase"), {});
}

void FakeDesktopController::relayRefreshFilePassesAfterPurchase()
{
    record(QStringLiteral("relayRefreshFilePassesAfterPurchase"), {});
}

void FakeDesktopController::relayRetryProductContext()
{
    record(QStringLiteral("relayRetryProductContext"), {});
}

bool FakeDesktopController::cloudTransfersManage(const QString &transfer_id, const QString &workspace_id)
{
    return record(QStringLiteral("cloudTransfersManage"), { transfer_id, workspace_id });
}

bool FakeDesktopController::relayPrepareDownload(const QString &download_link)
{
    return record(QStringLiteral("relayPrepareDownload"), { download_link });
}

bool FakeDesktopController::relaySubmitDownloadPassword(const QString &password)
{
    return record(QStringLiteral("relaySubmitDownloadPassword"), { password });
}

void FakeDesktopController::relayResetDownloadPreparation()
{
    record(QStringLiteral("relayResetDownloadPreparation"), {});
}

// The destination is logged as a QUrl, not as a local path, so a test must compare it as a URL.
bool FakeDesktopController::relayBeginDownload(const QString &download_link, const QUrl &output_file_url)
{
    return record(QStringLiteral("relayBeginDownload"), { download_link, output_file_url });
}

bool FakeDesktopController::relayBeginBundleDownload(const QString &download_link, const QUrl &destination_directory_url, const QUrl &current_directory_url, const QString &password)
{
    return record(QStringLiteral("relayBeginBundleDownload"), { download_link, destination_directory_url, current_directory_url, password });
}

bool FakeDesktopController::relayResumeTransfer(const QString &transfer_id)
{
    return record(QStringLiteral("relayResumeTransfer"), { transfer_id });
}

bool FakeDesktopController::relayRetryBundleChild(const QString &transfer_id, const QString &child_id)
{
    return record(QStringLiteral("relayRetryBundleChild"), { transfer_id, child_id });
}

bool FakeDesktopController::relayCopyShareUrl(const QString &transfer_id)
{
    return record(QStringLiteral("relayCopyShareUrl"), { transfer_id });
}

// Only the call is logged; relayStagedFileList and the other staged values stay empty until a test
// sets them.
bool FakeDesktopController::relayAppendFileUrls(const QVariant &file_urls)
{
    // A script array arrives as a script value; the log keeps plain values.
    const QVariant urls = file_urls.canConvert<QJSValue>()
        ? file_urls.value<QJSValue>().toVariant()
        : file_urls;
    // The braces make the whole list one argument: two files give an args list of length 1 whose
    // first entry holds both URLs.
    return record(QStringLiteral("relayAppendFileUrls"), { urls });
}
