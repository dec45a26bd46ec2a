/*
 * Gives the QML screens an object to bind to whose answers come from the test. Most property reads
 * go through value() into one map keyed by property name, while account and relayTransfers hand
 * out child objects. A screen's property writes go through store(), and what it calls is kept in a
 * list that fakeCalls() returns. A test therefore puts the state in place with fakeSet(), lets the
 * notify signals make the bindings read again, acts on the screen and then looks at the recorded
 * calls.
 */
#pragma once

#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

// A stand-in for `desktopController` with exactly the members the settings, sign-in and relay screens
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

    // The default argument makes moc register two signatures, one with and one without parameters,
    // so QML can call either form.
    Q_INVOKABLE bool request(const QString &operation, const QVariantMap &parameters = {});

    // QML may assign this through the MEMBER property, and the generated code then emits changed()
    // if the value differs. A direct assignment from C++ bypasses that, so C++ code has to emit
    // changed() itself before bindings notice.
    bool busy = false;
    QString message;
    // This is a plain field and no property, so QML cannot read it from the model. Tests reach it
    // through fakeAccountRequests() on the controller.
    QVariantList requests;

signals:
    // Both properties share this signal, so one emission makes bindings on busy and on message
    // evaluate again.
    void changed();
};

// A forward declaration is enough for the pointer member below. Code that uses the model or
// converts it to QObject needs the full type and belongs in a source file.
class RelayTransferListModel;

// A read-only member answered from the values the test set.
#define VF_FAKE_GETTER(Type, name)                                                                  \
    Type name() const { return qvariant_cast<Type>(value(QStringLiteral(#name))); }

// Property types, access, notify signals, invokable signatures and parameter names here are
// compared with DesktopAppController by the test beside this header, so a change to one of them
// has to be made on both classes. Only methods whose names start with "fake" are left out of that
// comparison. Properties marked CONSTANT have no notify signal: a binding does not see a later
// change, so homeFolderUrl has to be set before the screen reads it.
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
    // The relay screen.
    Q_PROPERTY(bool relayHasStagedFile READ relayHasStagedFile NOTIFY relayStateChanged)
    Q_PROPERTY(int relayStagedFileCount READ relayStagedFileCount NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayStagedFileName READ relayStagedFileName NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayStagedFilePath READ relayStagedFilePath NOTIFY relayStateChanged)
    Q_PROPERTY(qlonglong relayStagedFileSize READ relayStagedFileSize NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayStagedSummary READ relayStagedSummary NOTIFY relayStateChanged)
    Q_PROPERTY(QStringList relayStagedFileList READ relayStagedFileList NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayStagedSendUnencrypted READ relayStagedSendUnencrypted NOTIFY relayStateChanged)
    Q_PROPERTY(bool relaySelectionScanning READ relaySelectionScanning NOTIFY relayStateChanged)
    Q_PROPERTY(QStringList relaySelectionOmissions READ relaySelectionOmissions NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayOmissionsAccepted READ relayOmissionsAccepted NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayError READ relayError NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayReceiveError READ relayReceiveError NOTIFY relayStateChanged)
    Q_PROPERTY(int relayCloudMaximumRetentionSeconds READ relayCloudMaximumRetentionSeconds NOTIFY relayStateChanged)
    Q_PROPERTY(int relayCloudMinimumRetentionSeconds READ relayCloudMinimumRetentionSeconds NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayCloudPolicyConfirmationId READ relayCloudPolicyConfirmationId NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayCloudOffered READ relayCloudOffered NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayCloudFundingAvailable READ relayCloudFundingAvailable NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayCloudFreeFundingVisible READ relayCloudFreeFundingVisible NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayCloudSubscriptionFundingVisible READ relayCloudSubscriptionFundingVisible NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayCloudFilePassAvailable READ relayCloudFilePassAvailable NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayCloudFundingAdvisory READ relayCloudFundingAdvisory NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayCloudPolicySummary READ relayCloudPolicySummary NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayDownloadMetadataBusy READ relayDownloadMetadataBusy NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayDownloadMetadataRetrying READ relayDownloadMetadataRetrying NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayDownloadPasswordRequested READ relayDownloadPasswordRequested NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayDownloadPasswordError READ relayDownloadPasswordError NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayWorkspaceReady READ relayWorkspaceReady NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayWorkspaceName READ relayWorkspaceName NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayWorkspaceDetail READ relayWorkspaceDetail NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayContextLoading READ relayContextLoading NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayProductContextReady READ relayProductContextReady NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayTransferSizePolicyText READ relayTransferSizePolicyText NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayFilePassAvailabilityText READ relayFilePassAvailabilityText NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayFilePassConfirmationVisible READ relayFilePassConfirmationVisible NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayPendingFilePassTier READ relayPendingFilePassTier NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayPendingFilePassMaxFileSizeText READ relayPendingFilePassMaxFileSizeText NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayFilePassPurchaseAvailable READ relayFilePassPurchaseAvailable NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayFilePassPurchasePending READ relayFilePassPurchasePending NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayFilePassCompatibilityError READ relayFilePassCompatibilityError NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayFilePassReleasePending READ relayFilePassReleasePending NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayFilePassReleaseStatus READ relayFilePassReleaseStatus NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayFilePassReleaseBlocksBegin READ relayFilePassReleaseBlocksBegin NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayBeginSendAdmissionBusy READ relayBeginSendAdmissionBusy NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayBeginReceiveAdmissionBusy READ relayBeginReceiveAdmissionBusy NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayStoreFileNamesEnabled READ relayStoreFileNamesEnabled NOTIFY relayStateChanged)
    Q_PROPERTY(int relayVisibleTransferCount READ relayVisibleTransferCount NOTIFY relayStateChanged)
    Q_PROPERTY(int relayActiveCount READ relayActiveCount NOTIFY relayStateChanged)
    Q_PROPERTY(int relayCompletedCount READ relayCompletedCount NOTIFY relayStateChanged)
    Q_PROPERTY(int relayFailedCount READ relayFailedCount NOTIFY relayStateChanged)
    Q_PROPERTY(QString activeWorkspaceId READ activeWorkspaceId NOTIFY teamsStateChanged)
    Q_PROPERTY(bool activeWorkspacePrivate READ activeWorkspacePrivate NOTIFY teamsStateChanged)
    Q_PROPERTY(bool relayClientEncryptionEnabled READ relayClientEncryptionEnabled WRITE setRelayClientEncryptionEnabled NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayTransportMode READ relayTransportMode WRITE setRelayTransportMode NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayCloudFunding READ relayCloudFunding WRITE setRelayCloudFunding NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayCloudFriendlyName READ relayCloudFriendlyName WRITE setRelayCloudFriendlyName NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayCloudPassword READ relayCloudPassword WRITE setRelayCloudPassword NOTIFY relayStateChanged)
    Q_PROPERTY(int relayCloudRetentionSeconds READ relayCloudRetentionSeconds WRITE setRelayCloudRetentionSeconds NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayCloudAlwaysAgreePolicy READ relayCloudAlwaysAgreePolicy WRITE setRelayCloudAlwaysAgreePolicy NOTIFY relayStateChanged)
    Q_PROPERTY(QUrl homeFolderUrl READ homeFolderUrl CONSTANT)
    Q_PROPERTY(QObject *relayTransfers READ relayTransfers CONSTANT)

public:
    // Explicit, so a QObject pointer is never turned into a controller by an implicit conversion.
    explicit FakeDesktopController(QObject *parent = nullptr);

    // A name with no stored value gives an invalid QVariant, and toBool() on that is false. The
    // key has to match the property name letter for letter, since a misspelt one reads as false
    // without a warning. The getters below follow the same pattern.
    bool agentReady() const { return value(QStringLiteral("agentReady")).toBool(); }
    bool transferResourcesSupported() const
    {
        // Independent of the other transfer resource values: a test can report no support and
        // still have worker counts stored.
        return value(QStringLiteral("transferResourcesSupported")).toBool();
    }
    bool transferResourcesBusy() const
    {
        return value(QStringLiteral("transferResourcesBusy")).toBool();
    }
    // A missing value, or one that cannot be converted to a number, reads as 0. A screen that
    // needs a plausible worker count must have one set first.
    int transferCpuWorkers() const { return value(QStringLiteral("transferCpuWorkers")).toInt(); }
    int transferAvailableCpuWorkers() const
    {
        // Nothing ties this to transferCpuWorkers(). With 8 stored there and 4 here, both come
        // back unchanged, so the test is responsible for a consistent pair.
        return value(QStringLiteral("transferAvailableCpuWorkers")).toInt();
    }
    int transferMemoryPercent() const
    {
        // The stored number is returned without clamping, so 150 reads as 150 and a test can show
        // the screen a value outside the usual percent range.
        return value(QStringLiteral("transferMemoryPercent")).toInt();
    }
    QString transferResourcesError() const
    {
        // Reads as an empty string until a text is stored, which is how a screen sees that there
        // is no error.
        return value(QStringLiteral("transferResourcesError")).toString();
    }

    // This property has a notify signal of its own, so changing the status text does not wake
    // bindings on the sign-in or relay state.
    QString statusText() const { return value(QStringLiteral("statusText")).toString(); }
    // Notified by signedInChanged, whereas the authentication properties below use
    // authStateChanged. A binding that reads both kinds is evaluated again for either signal.
    bool signedIn() const { return value(QStringLiteral("signedIn")).toBool(); }
    bool authBusy() const { return value(QStringLiteral("authBusy")).toBool(); }
    QString registrationState() const
    {
        // The text is passed on as stored and is not checked against a list of known states, so a
        // misspelt state reaches the screen as it is.
        return value(QStringLiteral("registrationState")).toString();
    }
    // A separate key from authBusy, so an error can be shown while the busy flag is still set. A
    // test that wants the error alone has to clear the flag too.
    QString authError() const { return value(QStringLiteral("authError")).toString(); }
    bool mfaRequired() const { return value(QStringLiteral("mfaRequired")).toBool(); }
    QString challengeUrl() const { return value(QStringLiteral("challengeUrl")).toString(); }
    // Not derived from challengeUrl(): storing a URL leaves this false until the test sets it as
    // well, which allows the stage between the two to be shown.
    bool challengeReady() const { return value(QStringLiteral("challengeReady")).toBool(); }
    bool verificationFallbackVisible() const
    {
        return value(QStringLiteral("verificationFallbackVisible")).toBool();
    }
    // Declared CONSTANT, so the same object has to be returned for as long as a screen is bound to
    // it. Changes reach the screen through the model's own changed() signal and not by swapping
    // the pointer.
    QObject *account() const { return m_account; }
    bool appSettingPreventSleepDuringTransfers() const
    {
        // This setting and the empty scan setting each have a busy flag under its own key, so one
        // switch can be shown waiting while the other stays usable.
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
    // Read-only as a property. A screen changes the theme by calling setAppSettingTheme(), and an
    // assignment from QML would be an error.
    QString appSettingTheme() const { return value(QStringLiteral("appSettingTheme")).toString(); }
    bool verificationExportsEnabled() const
    {
        // The matching setter is an invokable and not a WRITE accessor. Adding WRITE to the
        // property would make it writable here and has to agree with the real controller.
        return value(QStringLiteral("verificationExportsEnabled")).toBool();
    }
    QString vaultVerificationExportUnavailableReason() const
    {
        // The reason is stored apart from verificationExportsEnabled(), so a test showing an
        // unavailable export sets both values.
        return value(QStringLiteral("vaultVerificationExportUnavailableReason")).toString();
    }
    QString vaultSyncError() const { return value(QStringLiteral("vaultSyncError")).toString(); }
    bool recoveryCodesExportBusy() const
    {
        return value(QStringLiteral("recoveryCodesExportBusy")).toBool();
    }
    QString recoveryCodesMessage() const
    {
        // The text alone does not say whether it reports success or failure. That is carried by
        // recoveryCodesActionError(), which reads as false unless set, so a failure needs both
        // keys.
        return value(QStringLiteral("recoveryCodesMessage")).toString();
    }
    bool recoveryCodesActionError() const
    {
        return value(QStringLiteral("recoveryCodesActionError")).toBool();
    }

    // The relay screen.
    VF_FAKE_GETTER(bool, relayHasStagedFile)
    VF_FAKE_GETTER(int, relayStagedFileCount)
    VF_FAKE_GETTER(QString, relayStagedFileName)
    VF_FAKE_GETTER(QString, relayStagedFilePath)
    VF_FAKE_GETTER(qlonglong, relayStagedFileSize)
    VF_FAKE_GETTER(QString, relayStagedSummary)
    VF_FAKE_GETTER(QStringList, relayStagedFileList)
    VF_FAKE_GETTER(bool, relayStagedSendUnencrypted)
    VF_FAKE_GETTER(bool, relaySelectionScanning)
    VF_FAKE_GETTER(QStringList, relaySelectionOmissions)
    VF_FAKE_GETTER(bool, relayOmissionsAccepted)
    VF_FAKE_GETTER(QString, relayError)
    VF_FAKE_GETTER(QString, relayReceiveError)
    VF_FAKE_GETTER(int, relayCloudMaximumRetentionSeconds)
    VF_FAKE_GETTER(int, relayCloudMinimumRetentionSeconds)
    VF_FAKE_GETTER(QString, relayCloudPolicyConfirmationId)
    VF_FAKE_GETTER(bool, relayCloudOffered)
    VF_FAKE_GETTER(bool, relayCloudFundingAvailable)
    VF_FAKE_GETTER(bool, relayCloudFreeFundingVisible)
    VF_FAKE_GETTER(bool, relayCloudSubscriptionFundingVisible)
    VF_FAKE_GETTER(bool, relayCloudFilePassAvailable)
    VF_FAKE_GETTER(QString, relayCloudFundingAdvisory)
    VF_FAKE_GETTER(QString, relayCloudPolicySummary)
    VF_FAKE_GETTER(bool, relayDownloadMetadataBusy)
    VF_FAKE_GETTER(bool, relayDownloadMetadataRetrying)
    VF_FAKE_GETTER(bool, relayDownloadPasswordRequested)
    VF_FAKE_GETTER(QString, relayDownloadPasswordError)
    VF_FAKE_GETTER(bool, relayWorkspaceReady)
    VF_FAKE_GETTER(QString, relayWorkspaceName)
    VF_FAKE_GETTER(QString, relayWorkspaceDetail)
    VF_FAKE_GETTER(bool, relayContextLoading)
    VF_FAKE_GETTER(bool, relayProductContextReady)
    VF_FAKE_GETTER(QString, relayTransferSizePolicyText)
    VF_FAKE_GETTER(QString, relayFilePassAvailabilityText)
    VF_FAKE_GETTER(bool, relayFilePassConfirmationVisible)
    VF_FAKE_GETTER(QString, relayPendingFilePassTier)
    VF_FAKE_GETTER(QString, relayPendingFilePassMaxFileSizeText)
    VF_FAKE_GETTER(bool, relayFilePassPurchaseAvailable)
    VF_FAKE_GETTER(bool, relayFilePassPurchasePending)
    VF_FAKE_GETTER(bool, relayFilePassCompatibilityError)
    VF_FAKE_GETTER(bool, relayFilePassReleasePending)
    VF_FAKE_GETTER(QString, relayFilePassReleaseStatus)
    VF_FAKE_GETTER(bool, relayFilePassReleaseBlocksBegin)
    VF_FAKE_GETTER(bool, relayBeginSendAdmissionBusy)
    VF_FAKE_GETTER(bool, relayBeginReceiveAdmissionBusy)
    VF_FAKE_GETTER(bool, relayStoreFileNamesEnabled)
    VF_FAKE_GETTER(int, relayVisibleTransferCount)
    VF_FAKE_GETTER(int, relayActiveCount)
    VF_FAKE_GETTER(int, relayCompletedCount)
    VF_FAKE_GETTER(int, relayFailedCount)
    VF_FAKE_GETTER(QString, activeWorkspaceId)
    VF_FAKE_GETTER(bool, activeWorkspacePrivate)
    VF_FAKE_GETTER(bool, relayClientEncryptionEnabled)
    VF_FAKE_GETTER(QString, relayTransportMode)
    VF_FAKE_GETTER(QString, relayCloudFunding)
    VF_FAKE_GETTER(QString, relayCloudFriendlyName)
    VF_FAKE_GETTER(QString, relayCloudPassword)
    VF_FAKE_GETTER(int, relayCloudRetentionSeconds)
    VF_FAKE_GETTER(bool, relayCloudAlwaysAgreePolicy)
    VF_FAKE_GETTER(QUrl, homeFolderUrl)
    void setRelayClientEncryptionEnabled(bool value) { store(QStringLiteral("relayClientEncryptionEnabled"), value); }
    // The parameter hides the member function value() in this body, as in the setters around it,
    // so a lookup written here would need this->value(). The key must equal the getter's name,
    // because VF_FAKE_GETTER builds its key from that name and a mismatch would leave the getter
    // on the old value.
    void setRelayTransportMode(const QString &value) { store(QStringLiteral("relayTransportMode"), value); }
    // Whatever text the screen assigns is handed on. The setter does not compare it with the
    // funding flags such as relayCloudFundingAvailable, so a test can see exactly which choice was
    // made.
    void setRelayCloudFunding(const QString &value) { store(QStringLiteral("relayCloudFunding"), value); }
    void setRelayCloudFriendlyName(const QString &value) { store(QStringLiteral("relayCloudFriendlyName"), value); }
    // Passed on exactly as typed, including an empty string, so a test can check the characters a
    // field produced.
    void setRelayCloudPassword(const QString &value) { store(QStringLiteral("relayCloudPassword"), value); }
    // No range check is made against the minimum and maximum retention properties. With a minimum
    // of 3600 stored, an assignment of 5 is still handed to store() as 5, so keeping to the range
    // is left to the screen under test.
    void setRelayCloudRetentionSeconds(int value) { store(QStringLiteral("relayCloudRetentionSeconds"), value); }
    // Separate from the remember arguments of the policy methods below. This is the property
    // write, and those are calls with their own entries.
    void setRelayCloudAlwaysAgreePolicy(bool value) { store(QStringLiteral("relayCloudAlwaysAgreePolicy"), value); }
    // Defined in a source file because turning a RelayTransferListModel pointer into a QObject
    // pointer needs the complete class. The property is CONSTANT, so the model stays the same
    // object and its rows change instead.
    QObject *relayTransfers() const;

    // The parameter names are part of the comparison with the real controller, so cpu_workers and
    // memory_percent cannot be renamed here alone.
    Q_INVOKABLE bool setTransferResourceLimits(int cpu_workers, int memory_percent);
    // The returned bool is the scripted result for "signIn". It is a different thing from the
    // signedIn property, which a test sets with fakeSet().
    Q_INVOKABLE bool signIn(const QString &username, const QString &password, bool remember_me);
    Q_INVOKABLE bool registerAccount(
        const QString &username, const QString &email, const QString &password);
    // Returns nothing, so a result scripted for this name has no way to reach the screen. The same
    // holds for the other void methods.
    Q_INVOKABLE void cancelSignIn();
    Q_INVOKABLE bool submitTotp(const QString &code);
    Q_INVOKABLE bool submitRecoveryCode(const QString &recovery_code);
    Q_INVOKABLE void openVerificationLink();
    Q_INVOKABLE void openAccountRecovery();
    Q_INVOKABLE void openBilling();
    Q_INVOKABLE void openAccountSupport();
    Q_INVOKABLE bool copyRecoveryCodes();
    // Unlike copyRecoveryCodes() this gives no return value, so a screen learns of progress and
    // outcome from the recoveryCodes properties, which the test sets.
    Q_INVOKABLE void downloadRecoveryCodes();
    Q_INVOKABLE bool setAppSettingTheme(const QString &theme);
    Q_INVOKABLE void setVerificationExportsEnabled(bool enabled);
    // Returns a bool where setVerificationExportsEnabled() returns void. The difference has to
    // stay, since return types are compared with the real controller.
    Q_INVOKABLE bool setAppSettingVaultSyncPauseOnEmptyScan(bool enabled);
    Q_INVOKABLE bool setAppSettingPreventSleepDuringTransfers(bool enabled);

    // The relay screen.
    Q_INVOKABLE bool teamsOpenWorkspace(const QString &workspace_id);
    Q_INVOKABLE void acceptRelayCloudPolicy(const QString &request, bool remember);
    // The default argument registers a second signature without parameters. Removing it would
    // break QML that calls the short form, although the comparison test would still pass because
    // it checks just the signatures found here.
    Q_INVOKABLE void dismissRelayCloudPolicy(const QString &request = {});
    Q_INVOKABLE bool updateRelayCloudPolicyPreference(bool remember);
    Q_INVOKABLE void openRelayCloudPolicy();
    // Taking a QVariant lets QML pass one URL or a list of them without the signature fixing the
    // type, so code that reads the recorded argument has to convert it first.
    Q_INVOKABLE bool relayAppendFileUrls(const QVariant &file_urls);
    Q_INVOKABLE void relayAcceptOmissions();
    Q_INVOKABLE void relayClearStagedFile();
    Q_INVOKABLE bool relayBeginTransfer();
    Q_INVOKABLE bool relayRefreshCloudOptions();
    Q_INVOKABLE bool relayConfirmFilePass();
    Q_INVOKABLE void relayCancelFilePass();
    Q_INVOKABLE void relayOpenFilePassPurchase();
    Q_INVOKABLE void relayRefreshFilePassesAfterPurchase();
    Q_INVOKABLE void relayRetryProductContext();
    // Both arguments are strings, so swapping them in a screen raises no error. A test finds that
    // by checking the order of the recorded args.
    Q_INVOKABLE bool cloudTransfersManage(const QString &transfer_id, const QString &workspace_id);
    Q_INVOKABLE bool relayPrepareDownload(const QString &download_link);
    Q_INVOKABLE bool relaySubmitDownloadPassword(const QString &password);
    Q_INVOKABLE void relayResetDownloadPreparation();
    // The link is a string but the target is a QUrl, the type a QML file dialog delivers, so a
    // screen need not turn it into a local path first.
    Q_INVOKABLE bool relayBeginDownload(const QString &download_link, const QUrl &output_file_url);
    // Two default arguments make moc register three signatures, with two, three and four
    // parameters. The real controller must offer all three, or the comparison test fails on the
    // shorter ones.
    Q_INVOKABLE bool relayBeginBundleDownload(const QString &download_link,
        const QUrl &destination_directory_url, const QUrl &current_directory_url = {},
        const QString &password = {});
    Q_INVOKABLE bool relayResumeTransfer(const QString &transfer_id);
    // Takes the transfer's id first and the child's second. Both are strings, so the types do not
    // guard the order.
    Q_INVOKABLE bool relayRetryBundleChild(const QString &transfer_id, const QString &child_id);
    Q_INVOKABLE bool relayCopyShareUrl(const QString &transfer_id);

    // Test controls.
    Q_INVOKABLE void fakeReset();
    // Sets the named properties and emits each one's notify signal once.
    Q_INVOKABLE void fakeSet(const QVariantMap &values);
    // The calls so far, each {"method": name, "args": [...]}, oldest first.
    Q_INVOKABLE QVariantList fakeCalls() const { return m_calls; }
    // Empties only the controller's list of calls. Stored property values, scripted results and
    // the account model's requests stay, so a test can drop the calls made during its preparation
    // and keep its state.
    Q_INVOKABLE void fakeClearCalls() { m_calls.clear(); }
    // What a method returns from now on (true unless set).
    Q_INVOKABLE void fakeSetResult(const QString &method, bool result);
    // The account model's requests, each {"operation": name, "parameters": {...}}.
    Q_INVOKABLE QVariantList fakeAccountRequests() const;
    // Covers the model's two properties in one call, which share the changed() signal. An empty
    // message stands for no message.
    Q_INVOKABLE void fakeSetAccount(bool busy, const QString &message);
    // The relay list's rows, each an agent relay snapshot as the agent publishes it.
    Q_INVOKABLE void fakeSetRelayTransfers(const QVariantList &snapshots);

signals:
    // QML re-evaluates bindings on a property only when its notify signal is emitted, so a write
    // to m_values without the matching signal leaves the screen on the old value.
    void agentStateChanged();
    void transferResourcesChanged();
    void statusTextChanged();
    void signedInChanged();
    void authStateChanged();
    void appSettingsChanged();
    void vaultStateChanged();
    void recoveryCodesActionChanged();
    // Shared by nearly the whole relay section, so one emission makes QML evaluate its bindings on
    // those properties again, including ones whose values did not change.
    void relayStateChanged();
    void teamsStateChanged();
    // This signal and the ones after it belong to no property. QML can call a signal like a
    // method, so a test can raise a request with arguments of its choice and watch how the screen
    // responds.
    void relayDownloadSaveRequested(const QString &download_link, const QUrl &suggested_file_url,
        const QUrl &suggested_folder_url, const QString &suggested_file_name);
    // Carries a suggested folder and no file name, unlike the single-file request above, because
    // the answer goes to relayBeginBundleDownload() as a directory.
    void relayBundleDownloadDirectoryRequested(
        const QString &download_link, const QUrl &suggested_folder_url);
    void relayTransferFocusRequested(const QString &transfer_id);
    void relayCloudPolicyAcceptanceRequired();
    // The direction is a plain string, so the sender and the QML handler have to agree on its
    // spelling.
    void relayTransferStarted(const QString &direction, const QString &download_link);

private:
    // QVariantMap::value() does not insert a missing key, so reading a property leaves the map as
    // it was. The invalid variant it returns becomes false, 0, an empty string or an empty list in
    // the getters.
    QVariant value(const QString &name) const { return m_values.value(name); }
    // Takes the name and the argument list that make up one fakeCalls() entry, so a method's
    // arguments have to be listed in the order of its parameters.
    bool record(const QString &method, const QVariantList &args);
    // A screen's write: recorded as a call of the setter, stored, notified when it changed.
    void store(const QString &name, const QVariant &value);

    // Neither this pointer nor the next has a default initialiser, so the constructor must set
    // both before a screen reads account or relayTransfers.
    QObject *m_account;
    RelayTransferListModel *m_relayTransfers;
    // Holds the values of the map-backed properties under their exact names. The getters convert
    // on reading, so a value of the wrong type appears as a default there and not as an error
    // here.
    QVariantMap m_values;
    // Looked up as in value(), a missing name would convert to false, whereas an unscripted method
    // is to return true. A lookup here has to supply true as its default.
    QVariantMap m_results;
    // New calls go at the end to keep the oldest first. fakeCalls() returns the list by value, so
    // a copy held by a test does not grow with later calls.
    QVariantList m_calls;
};
