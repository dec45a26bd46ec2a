/*
 * Handles Cloud delivery for the controller: the options of the next send, the agreement to its
 * policy, the saved links and the list of Cloud transfers. Methods that ask the agent keep the
 * returned request id, treat an empty id as a request that was not sent, and put ids whose answers
 * no longer matter into m_cloudIgnoredRequestIds. An agreement is tied to the selection it was
 * given for, so changes to funding or retention withdraw it. What is learned about a transfer's
 * availability is kept for one origin and feeds the links, the relay transfers and the rows of the
 * Cloud tab.
 */
#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QJsonArray>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <utility>

using namespace desktop_app_controller_detail;

namespace {

constexpr int kDay = 86400;
constexpr int kWeek = 604800;

const QString kCloudBacked = QStringLiteral("cloud_backed");
// The three funding words also appear in saved links, where cloudTransfers() maps them to the
// codes 1 to 3. A word changed here has to change in that table too.
const QString kFilePassFunding = QStringLiteral("dero_zaru");
const QString kFreeFunding = QStringLiteral("free_account");
const QString kSubscriptionFunding = QStringLiteral("relay_subscription");

// A size the service writes as a decimal string; anything else is no size.
std::optional<qint64> decimal_bytes(const QJsonValue &value)
{
    // A JSON number is refused as well, since it is held as a double and loses exact integers
    // above 2^53.
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    if (text.isEmpty())
        return std::nullopt;
    // toLongLong alone would also take a sign or surrounding blanks, such as "-5" or " 5".
    // Checking each character first leaves overflow as the one failure for the conversion to
    // report: "9223372036854775808" is all digits but one too large, and gives no size.
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 bytes = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(bytes) : std::nullopt;
}

// Zero is a real amount here; the size text of 0 is empty, which would leave a bare colon.
QString advisory_size_text(qint64 bytes)
{
    return bytes == 0 ? QStringLiteral("0 B") : human_size_text(bytes);
}

} // namespace

// Delivery options of the next send.

void DesktopAppController::setRelayTransportMode(const QString &value)
{
    // Any value but the Cloud one means live. The chosen flag is set before the comparison, so
    // picking the mode already in force still counts as the user's choice.
    const QString mode = value == kCloudBacked ? kCloudBacked : QStringLiteral("live");
    m_relayTransportChosen = true;
    if (mode == m_relayTransportMode)
        return;
    clearRelayFilePassConfirmation();
    m_relayTransportMode = mode;
    emit relayStateChanged();
}

void DesktopAppController::setRelayCloudFunding(const QString &value)
{
    // An unknown word is ignored and does not count as a choice. The empty string is let through:
    // it stands for no funding, which relayCloudFundingAvailable() answers with false.
    if (!value.isEmpty() && value != kFilePassFunding && value != kFreeFunding
        && value != kSubscriptionFunding)
        return;
    m_relayCloudFundingChosen = true;
    if (value == m_relayCloudFunding)
        return;
    clearRelayFilePassConfirmation();
    m_relayCloudFunding = value;
    // The bounds depend on the funding: a subscription may keep files longer than a week.
    m_relayCloudRetentionSeconds = clampRelayCloudRetention(m_relayCloudRetentionSeconds);
    // The charges differ between fundings, so an agreement given for the former one must not carry
    // over to this one.
    m_relayCloudPolicyAccepted = false;
    emit relayStateChanged();
}

void DesktopAppController::setRelayCloudFriendlyName(const QString &value)
{
    if (value == m_relayCloudFriendlyName)
        return;
    m_relayCloudFriendlyName = value;
    emit relayStateChanged();
}

void DesktopAppController::setRelayCloudPassword(const QString &value)
{
    if (value == m_relayCloudPassword)
        return;
    m_relayCloudPassword = value;
    emit relayStateChanged();
}

// Rounds the server minimum up to whole days, so the result never falls below it: 90000 seconds
// gives (90000 + 86399) / 86400 = 2 days, or 172800. The qint64 keeps the addition from
// overflowing an int.
int DesktopAppController::relayCloudMinimumRetentionSeconds() const
{
    const qint64 minimum = m_relayCloudServerMinimumRetentionSeconds;
    return static_cast<int>((minimum + kDay - 1) / kDay * kDay);
}

int DesktopAppController::relayCloudMaximumRetentionSeconds() const
{
    const int maximum = m_relayCloudServerMaximumRetentionSeconds;
    // A subscription follows the server maximum, rounded down to stay within it: 200000 seconds
    // gives 2 days, or 172800. Other fundings, including none, are held to at most a week.
    if (m_relayCloudFunding == kSubscriptionFunding)
        return maximum / kDay * kDay;
    return std::min(maximum, kWeek);
}

// Whole days only; the lower bound wins when the two bounds cross.
int DesktopAppController::clampRelayCloudRetention(int seconds) const
{
    // With a minimum of one day and free funding under a server maximum of 30 days, 50000 rounds
    // down to 0 and is raised to 86400, while 700000 rounds down to 691200 and is cut to 604800.
    const int days = seconds / kDay * kDay;
    const int lower = relayCloudMinimumRetentionSeconds();
    if (days < lower)
        return lower;
    return std::min(days, relayCloudMaximumRetentionSeconds());
}

void DesktopAppController::setRelayCloudRetentionSeconds(int value)
{
    const int clamped = clampRelayCloudRetention(value);
    // The clamped value is compared, so asking for 90000 while 86400 is in force changes nothing:
    // the agreement stands and the retention is not marked as chosen.
    if (clamped == m_relayCloudRetentionSeconds)
        return;
    m_relayCloudRetentionSeconds = clamped;
    m_relayCloudRetentionChosen = true;
    m_relayCloudPolicyAccepted = false;
    emit relayStateChanged();
}

// Fits the stored retention to the current bounds after they or the funding have moved. It returns
// whether the value changed and emits nothing, so the caller has to signal relayStateChanged
// itself.
bool DesktopAppController::normalizeRelayCloudRetention()
{
    const int clamped = clampRelayCloudRetention(m_relayCloudRetentionSeconds);
    if (clamped == m_relayCloudRetentionSeconds)
        return false;
    m_relayCloudRetentionSeconds = clamped;
    m_relayCloudPolicyAccepted = false;
    return true;
}

// Picks a funding for a user who has not chosen one, and only once verified options for a
// signed-in account are there to judge by. The default is free storage or the subscription; a Dero
// Zaru is left for the user to pick. Nothing is emitted here.
void DesktopAppController::applyRelayCloudFundingDefault()
{
    if (m_relayCloudFundingChosen || !m_relayCloudOptionsVerified || !m_cloudOptions.signedIn)
        return;
    const QString funding = relayCloudFreeFundingVisible() ? kFreeFunding : kSubscriptionFunding;
    if (funding == m_relayCloudFunding)
        return;
    // Only a Cloud send's Dero Zaru rests on the funding. A live send's pass does not: an
    // options answer that lands while the user is asked to confirm it leaves the question up.
    if (m_relayTransportMode == kCloudBacked)
        clearRelayFilePassConfirmation();
    m_relayCloudFunding = funding;
    // The agreement goes even if the retention stays the same, because the funding it was given
    // for has changed.
    m_relayCloudPolicyAccepted = false;
    normalizeRelayCloudRetention();
}

// Puts the options of the next send back to their defaults without emitting. The result tells only
// whether the last clamp changed the retention, not whether anything else was reset.
bool DesktopAppController::resetRelayUploadOptions()
{
    m_relayTransportMode = QStringLiteral("live");
    m_relayTransportChosen = false;
    m_relayCloudFundingChosen = false;
    m_relayCloudFunding.clear();
    m_relayCloudFriendlyName.clear();
    m_relayCloudPassword.clear();
    m_relayCloudRetentionChosen = false;
    m_relayCloudPolicyAccepted = false;
    m_relayCloudRetentionSeconds = m_relayCloudDefaultRetentionSeconds;
    // This must follow the clearing of m_relayCloudFundingChosen, or it would return early and
    // leave the funding empty. It must also follow the reset of the retention, which it may clamp
    // to the bounds of the new funding.
    applyRelayCloudFundingDefault();
    return normalizeRelayCloudRetention();
}

bool DesktopAppController::relayRefreshCloudOptions()
{
    // One options request runs at a time; a second call returns false until the first id has been
    // cleared.
    if (!m_cloudOptionsRequestId.isEmpty() || !agentClientConnected())
        return false;
    QJsonObject params;
    if (!activeWorkspaceId().trimmed().isEmpty())
        params.insert(QStringLiteral("workspace_id"), activeWorkspaceId());
    m_cloudOptionsRequestId = sendAgentRequest(QStringLiteral("cloudTransfers.options"), params);
    // The active workspace can change before the answer arrives, so the one that was asked about
    // is kept beside the request id.
    m_cloudOptionsRequestWorkspaceId = activeWorkspaceId();
    return !m_cloudOptionsRequestId.isEmpty();
}

// What the service offers for the active workspace.

bool DesktopAppController::relayCloudOffered() const
{
    // Tells what the service has on offer, not whether this account may use it. The eligible flags
    // are weighed later, in relayCloudFundingAvailable().
    return m_relayCloudOptionsVerified
        && (m_cloudOptions.offerFilePass || m_cloudOptions.offerFree
            || m_cloudOptions.offerSubscription);
}

// Works by exclusion, as does its subscription counterpart, so a missing or unfamiliar state
// leaves both fundings visible. With "trial" only the subscription shows, and with "free" only
// free storage does.
bool DesktopAppController::relayCloudFreeFundingVisible() const
{
    static const QStringList hidden { QStringLiteral("trial"), QStringLiteral("metered"),
        QStringLiteral("included"), QStringLiteral("trial_blocked") };
    return !hidden.contains(m_cloudOptions.relay.value(QStringLiteral("state")).toString());
}

bool DesktopAppController::relayCloudSubscriptionFundingVisible() const
{
    const QString state = m_cloudOptions.relay.value(QStringLiteral("state")).toString();
    return state != QLatin1String("free") && state != QLatin1String("free_fallback");
}

// Does not look at the chosen funding or at m_relayCloudOptionsVerified, so its answer can differ
// from relayCloudFundingAvailable() while the options are unverified.
bool DesktopAppController::relayCloudFilePassAvailable() const
{
    return m_signedIn && m_cloudOptions.signedIn && m_cloudOptions.offerFilePass
        && m_cloudOptions.eligibleFilePass;
}

// Decides whether the chosen funding can carry a Cloud send right now. Both this controller and
// the options answer must count the user as signed in, and the funding must be offered as well as
// eligible. An empty funding matches no branch and ends in false.
bool DesktopAppController::relayCloudFundingAvailable() const
{
    if (!m_signedIn || !m_cloudOptions.signedIn || !m_relayCloudOptionsVerified
        || !relayCloudOffered())
        return false;
    if (m_relayCloudFunding == kFreeFunding)
        return relayCloudFreeFundingVisible() && m_cloudOptions.offerFree
            && m_cloudOptions.eligibleFree;
    if (m_relayCloudFunding == kFilePassFunding)
        return m_cloudOptions.offerFilePass && m_cloudOptions.eligibleFilePass;
    if (m_relayCloudFunding == kSubscriptionFunding)
        return relayCloudSubscriptionFundingVisible() && m_cloudOptions.offerSubscription
            && m_cloudOptions.eligibleSubscription;
    return false;
}

// Builds the text that compares all three fundings, whichever one is chosen. One that cannot be
// used keeps its section and gains a line saying so, which lets the user see what the alternatives
// are.
QString DesktopAppController::relayCloudFundingAdvisory() const
{
    // The conditions shared by the free and subscription sections. The Dero Zaru section uses
    // relayCloudFilePassAvailable() instead.
    const bool base = m_signedIn && m_cloudOptions.signedIn && m_relayCloudOptionsVerified
        && (m_cloudOptions.offerFilePass || m_cloudOptions.offerFree
            || m_cloudOptions.offerSubscription);
    const auto section = [](const QString &title, const QString &body, bool usable) {
        QString text = title + QLatin1Char('\n') + body;
        if (!usable)
            text += QLatin1Char('\n') + tr("Currently unavailable. Choose another available option.");
        return text;
    };

    const QString filePass = section(tr("Dero Zaru"),
        tr("An eligible Dero Zaru is required. It is consumed when the entire encrypted upload "
           "completes, even if nobody downloads the files. Choose a download period of up to "
           "seven days from completed upload. Seven days is the default. The selected deadline "
           "cannot be extended. The first confirmed saved download of the complete transfer stops "
           "new downloads and starts automatic deletion. Account storage and Zazuv allowances are "
           "not charged. Use Vault for repeated downloads."),
        relayCloudFilePassAvailable());

    QString freeBody = tr("Uses available account storage within free transfer limits. Choose a "
                          "download period of up to seven days from completed upload. Seven days "
                          "is the default. Capacity is checked before upload. The first confirmed "
                          "saved download of the complete transfer stops new downloads and starts "
                          "automatic deletion. Account storage remains used until deletion is "
                          "verified. Use Vault for repeated downloads.");
    const QJsonObject freeStorage
        = m_cloudOptions.storage.value(QStringLiteral("free_account")).toObject();
    if (m_cloudOptions.signedIn && freeStorage.value(QStringLiteral("policy_loaded")).toBool()) {
        // A malformed or absent amount leaves the line out instead of showing a wrong number,
        // while "0" is shown as "0 B".
        if (const auto bytes = decimal_bytes(freeStorage.value(QStringLiteral("available_bytes"))))
            freeBody += QLatin1Char('\n')
                + tr("Currently available storage: %1.").arg(advisory_size_text(*bytes));
    }
    const QString free = section(tr("Free account storage"), freeBody,
        base && relayCloudFreeFundingVisible() && m_cloudOptions.offerFree
            && m_cloudOptions.eligibleFree);

    QString subscriptionBody = tr(
        "Uses shared account storage. Zazuv usage is counted once when the recipient receives "
        "download access to the whole batch. Saved-file confirmation is separate. Seven days is "
        "the default download period from completed upload. Choose a shorter or longer period "
        "within the server maximum. Eligible active transfers can be extended within the "
        "configured maximum. The first confirmed saved download of the complete transfer stops "
        "new downloads and starts automatic deletion. Account storage remains used until "
        "deletion is verified. Use Vault for repeated downloads.");
    // Integer division drops a part of a day, and anything under two days reads as 1: 100000
    // seconds gives 1, and 3600 gives 0 and is shown as 1.
    const int maximumDays = m_relayCloudServerMaximumRetentionSeconds / kDay;
    subscriptionBody += QLatin1Char('\n')
        + tr("Server maximum: %1 days.").arg(maximumDays < 2 ? 1 : maximumDays);
    if (m_cloudOptions.signedIn
        && m_cloudOptions.relay.value(QStringLiteral("policy_loaded")).toBool()) {
        if (const auto bytes = decimal_bytes(
                m_cloudOptions.relay.value(QStringLiteral("remaining_included_bytes"))))
            subscriptionBody += QLatin1Char('\n')
                + tr("Remaining included allowance: %1. Capacity is checked before upload.")
                      .arg(advisory_size_text(*bytes));
    }
    const QString subscription = section(tr("Zazuv subscription"), subscriptionBody,
        base && relayCloudSubscriptionFundingVisible() && m_cloudOptions.offerSubscription
            && m_cloudOptions.eligibleSubscription);

    return QStringList { filePass, free, subscription }.join(QStringLiteral("\n\n"));
}

QString DesktopAppController::relayCloudPolicySummary() const
{
    const int seconds = m_relayCloudRetentionSeconds;
    QString expiry;
    // Each range spans a whole day, since the division drops the rest: 604800 to 691199 reads as
    // seven days and 86400 to 172799 as 1 day. A value of 259200 takes the last branch and reads
    // as 3 days.
    if (seconds >= kWeek && seconds <= kWeek + kDay - 1)
        expiry = tr("The link expires seven days after upload completes.");
    else if (seconds >= kDay && seconds <= 2 * kDay - 1)
        expiry = tr("The link expires 1 day after upload completes.");
    else
        expiry = tr("The link expires %1 days after upload completes.").arg(seconds / kDay);

    QString funding;
    if (m_relayCloudFunding == kSubscriptionFunding) {
        // The first arg fills %1 with the expiry sentence; the second then fills %2, the lowest
        // marker left. Swapping the two calls would swap the texts.
        funding = tr("Retained encrypted files use shared account storage. Zazuv usage is counted "
                     "once after the whole batch is delivered, separately from saved-file "
                     "confirmation. %1 Seven days is the default download period. Server maximum: "
                     "%2 days. Eligible active transfers can be extended within the configured "
                     "maximum. The first confirmed saved download of the complete transfer "
                     "prevents new downloads and starts automatic deletion. Account storage "
                     "remains used until deletion is verified. Use Vault for repeated downloads.")
                      .arg(expiry)
                      .arg(m_relayCloudServerMaximumRetentionSeconds / kDay);
    } else if (m_relayCloudFunding == kFreeFunding) {
        funding = tr("Retained encrypted files use shared account storage. Free transfer limits "
                     "apply. %1 Seven days is the default and maximum download period. The first "
                     "confirmed saved download of the complete transfer prevents new downloads and "
                     "starts automatic deletion. Account storage remains used until deletion is "
                     "verified. Use Vault for repeated downloads.")
                      .arg(expiry);
    } else if (m_relayCloudFunding == kFilePassFunding) {
        funding = tr("If you use a Dero Zaru, it is consumed when the entire encrypted upload "
                     "completes, even if nobody downloads the files. %1 Seven days is the default "
                     "and maximum download period. This deadline cannot be extended. The first "
                     "confirmed saved download of the complete transfer prevents new downloads and "
                     "starts automatic deletion. Account storage and Zazuv allowances are not "
                     "charged. Use Vault for repeated downloads.")
                      .arg(expiry);
    } else {
        // Without a funding neither charges nor an expiry can be stated, so the expiry sentence
        // built above is left out.
        funding = tr("Choose how to fund this cloud transfer to review its charges and retention "
                     "policy.");
    }
    return QStringList {
        tr("Files and file metadata are encrypted on your device. Share the link during upload. "
           "Recipients can download data as it becomes available."),
        funding,
        tr("Expiry or deletion prevents new downloads immediately. VorlenFile deletes its stored "
           "copy automatically in the background. Transfer management cannot recover your link "
           "or decrypt files."),
        tr("Reviewing this policy does not accept it."),
    }
        .join(QStringLiteral("\n\n"));
}

// Policy acceptance: bound to the account, workspace, staging, funding and retention it saw.

bool DesktopAppController::relayCloudPolicyConfirmationCurrent(
    const RelayCloudPolicyConfirmation &confirmation) const
{
    // Tests the present state as well as the stored values, and marks nothing as expired. A
    // question asked at 604800 seconds stops being current when the retention goes to 86400, and
    // by this test is current again if it returns to 604800.
    return m_signedIn && m_relayHasStagedFile && m_relayTransportMode == kCloudBacked
        && relayCloudFundingAvailable()
        && confirmation.contextKey == currentRelayProductContextKey()
        && confirmation.stagingGeneration == m_relaySelectionGeneration
        && confirmation.funding == m_relayCloudFunding
        && confirmation.retention == m_relayCloudRetentionSeconds;
}

QString DesktopAppController::relayCloudPolicyConfirmationId() const
{
    // A question that no longer fits the selection is still held, but its id is reported as empty.
    if (!m_relayCloudPendingPolicy || !relayCloudPolicyConfirmationCurrent(*m_relayCloudPendingPolicy))
        return {};
    return m_relayCloudPendingPolicy->id;
}

// The saved preference decides first. After it comes the flag, and a flag with a record counts
// only while that record fits the selection. A flag without a record was set through
// setRelayCloudPolicyAccepted() and stands until something clears it.
bool DesktopAppController::relayCloudPolicyAccepted() const
{
    if (m_relayCloudAlwaysAgreePolicy)
        return true;
    if (!m_relayCloudPolicyAccepted)
        return false;
    return !m_relayCloudAcceptedPolicy
        || relayCloudPolicyConfirmationCurrent(*m_relayCloudAcceptedPolicy);
}

// Ends a one-time agreement, both flag and record, and tells whether there was one. The saved
// preference is untouched and no signal is sent.
bool DesktopAppController::consumeRelayCloudPolicyAcceptance()
{
    const bool had = m_relayCloudPolicyAccepted || m_relayCloudAcceptedPolicy.has_value();
    m_relayCloudPolicyAccepted = false;
    m_relayCloudAcceptedPolicy.reset();
    return had;
}

// Answers only for the agreement: false means the user has to be asked first. True also comes back
// when the send is live, Cloud is not offered or the funding is unavailable, so true alone does
// not mean that a Cloud send can start.
bool DesktopAppController::requireRelayCloudPolicyAcceptance()
{
    if (m_relayTransportMode != kCloudBacked || !relayCloudOffered()
        || !relayCloudFundingAvailable() || relayCloudPolicyAccepted())
        return true;
    clearRelayFilePassConfirmation();
    setRelayError(QString());
    // A question that still fits is kept with its id, so repeated attempts do not raise the signal
    // again or invalidate the one being answered.
    if (m_relayCloudPendingPolicy && relayCloudPolicyConfirmationCurrent(*m_relayCloudPendingPolicy))
        return false;
    // Takes down what the user is about to agree to. The fresh id lets acceptRelayCloudPolicy()
    // ignore an answer to an earlier question.
    m_relayCloudPendingPolicy = RelayCloudPolicyConfirmation {
        QUuid::createUuid().toString(QUuid::WithoutBraces),
        currentRelayProductContextKey(),
        m_relaySelectionGeneration,
        m_relayCloudFunding,
        m_relayCloudRetentionSeconds,
    };
    emit relayStateChanged();
    emit relayCloudPolicyAcceptanceRequired();
    return false;
}

// Turns the answer to a pending question into an agreement and starts the transfer. Signals sent
// on the way can run connected slots at once, and these may change the selection, so the match is
// tested again after each such step.
void DesktopAppController::acceptRelayCloudPolicy(const QString &request, bool remember)
{
    if (!m_relayCloudPendingPolicy || m_relayCloudPendingPolicy->id != request)
        return;
    // Copied because dismissRelayCloudPolicy() resets the optional it comes from. The question is
    // closed first, so the same answer cannot be taken twice.
    const RelayCloudPolicyConfirmation confirmation = *m_relayCloudPendingPolicy;
    dismissRelayCloudPolicy(request);
    // Reads the members anew at each call. Besides the match it requires that no new question has
    // been raised and that no send is being admitted.
    const auto valid = [&] {
        return !relayBeginSendAdmissionBusy() && !m_relayCloudPendingPolicy
            && relayCloudPolicyConfirmationCurrent(confirmation);
    };
    const QString changed = tr("Your transfer changed. Review it and begin again.");
    if (!valid()) {
        setRelayError(changed);
        return;
    }
    // A preference that cannot be saved still leaves this one agreement standing.
    if (remember)
        persistRelayCloudPolicyPreference(true);
    // Saving the preference emits relayStateChanged whether it succeeds or fails, so the earlier
    // test no longer holds.
    if (!valid()) {
        setRelayError(changed);
        return;
    }
    // Recorded only after the preference is saved, because a successful save calls
    // consumeRelayCloudPolicyAcceptance() and would wipe the record again.
    m_relayCloudAcceptedPolicy = confirmation;
    m_relayCloudPolicyAccepted = true;
    emit relayStateChanged();
    if (valid()) {
        relayBeginTransfer();
        return;
    }
    // The signal just sent led to a change, so the agreement is withdrawn instead of being left
    // for a selection the user did not see.
    consumeRelayCloudPolicyAcceptance();
    setRelayError(changed);
}

// An empty request closes whichever question is pending. A request with an id closes only its own,
// so a late dismissal of an older question leaves a newer one open.
void DesktopAppController::dismissRelayCloudPolicy(const QString &request)
{
    if (!m_relayCloudPendingPolicy
        || (!request.isEmpty() && request != m_relayCloudPendingPolicy->id))
        return;
    m_relayCloudPendingPolicy.reset();
    emit relayStateChanged();
}

// Stores or removes the lasting agreement. The member follows only after the store has succeeded,
// so on failure the old choice stays in force and an error is shown. Turning it on writes
// cloud_policy_revision as the value. Callers test for a send being admitted themselves.
bool DesktopAppController::persistRelayCloudPolicyPreference(bool remember)
{
    QString error;
    // A missing store counts as a failed save; the && keeps it from being used.
    const bool saved = m_stateStore
        && (remember ? m_stateStore->set_setting(
                           cloud_policy_preference_key, cloud_policy_revision, &error)
                     : m_stateStore->remove_setting(cloud_policy_preference_key, &error));
    if (!saved) {
        m_relayError = tr("The Cloud agreement choice could not be saved on this device.");
        emit relayStateChanged();
        return false;
    }
    m_relayCloudAlwaysAgreePolicy = remember;
    // When turned on, the preference takes the place of a one-time agreement; when turned off, no
    // earlier agreement may be left standing behind it.
    consumeRelayCloudPolicyAcceptance();
    m_relayError.clear();
    emit relayStateChanged();
    return true;
}

bool DesktopAppController::updateRelayCloudPolicyPreference(bool remember)
{
    if (relayBeginSendAdmissionBusy())
        return false;
    // A pending question is closed before the preference changes, whichever way it goes. It stays
    // closed even if saving then fails.
    dismissRelayCloudPolicy(QString());
    return persistRelayCloudPolicyPreference(remember);
}

void DesktopAppController::setRelayCloudAlwaysAgreePolicy(bool value)
{
    if (relayBeginSendAdmissionBusy())
        return;
    // Turning it on needs an agreement standing for the current selection.
    const bool standing = m_relayCloudPolicyAccepted
        && (!m_relayCloudAcceptedPolicy
            || relayCloudPolicyConfirmationCurrent(*m_relayCloudAcceptedPolicy));
    // Turning it off needs no agreement, and asking for it again while it is on only writes the
    // setting once more.
    if (!value || m_relayCloudAlwaysAgreePolicy || standing)
        persistRelayCloudPolicyPreference(value);
}

void DesktopAppController::setRelayCloudPolicyAccepted(bool value)
{
    // While the preference is on, relayCloudPolicyAccepted() returns true whatever the flag says.
    // Withdrawing the agreement therefore has to remove the preference too, which is refused while
    // a send is being admitted.
    if (!value && m_relayCloudAlwaysAgreePolicy) {
        if (!relayBeginSendAdmissionBusy())
            persistRelayCloudPolicyPreference(false);
        return;
    }
    // With a record present an equal flag still counts as a change: the record is dropped and the
    // bare flag remains, no longer compared with the selection.
    if (value == m_relayCloudPolicyAccepted && !m_relayCloudAcceptedPolicy)
        return;
    m_relayCloudPolicyAccepted = value;
    m_relayCloudAcceptedPolicy.reset();
    emit relayStateChanged();
}

void DesktopAppController::openRelayCloudPolicy()
{
    openBrowserAction(vorlen::desktop::BrowserAction::FilePassTerms,
        tr("Could not open the cloud delivery policy"), QString(), QString());
}

// Saved Cloud links of the active workspace.

namespace {

// A state code as the service writes it, number or decimal text; 0 for anything else.
int cloud_state_code(const QVariantMap &metadata, const QString &key, int maximum)
{
    const QVariant value = metadata.value(key);
    // A bool would convert to the number 1 and pass for a state code, so it is turned away by
    // type.
    if (!value.isValid() || value.typeId() == QMetaType::Bool)
        return 0;
    bool ok = false;
    const double number = value.toDouble(&ok);
    // Both 3 and "3" give 3, while 2.5, 0 or 6 with a maximum of 5 give 0. The range is tested
    // before the cast, so an oversized number is never converted to int.
    if (!ok || number < 1 || number > maximum || number != static_cast<int>(number))
        return 0;
    return static_cast<int>(number);
}

// Zero marks a code that could not be read, and one such code makes the whole set invalid. Upload
// 3, delivery 4, cleanup 1 is unavailable; with delivery 1 it is not. Upload 0, delivery 4,
// cleanup 1 is invalid, so it is not reported as unavailable either.
struct CloudStateCodes
{
    int upload = 0;
    int delivery = 0;
    int cleanup = 0;
    [[nodiscard]] bool valid() const { return upload && delivery && cleanup; }
    [[nodiscard]] bool unavailable() const { return valid() && (delivery >= 4 || cleanup >= 2); }
};

// The values fill the fields by position. All three are ints, so a changed order would still
// compile and mix up the states.
CloudStateCodes cloud_state_codes(const QVariantMap &metadata)
{
    return { cloud_state_code(metadata, QStringLiteral("upload_state"), 5),
        cloud_state_code(metadata, QStringLiteral("delivery_state"), 6),
        cloud_state_code(metadata, QStringLiteral("cleanup_state"), 5) };
}

// The link requests always carry a workspace, so an empty active id is given its name here. The
// options and transfer list requests leave the field out instead.
QString saved_links_workspace(const QString &active)
{
    return active.isEmpty() ? QStringLiteral("private_workspace") : active;
}


} // namespace

// The queue counts as well as the request ids, so the state stays busy between two batches of one
// forget run.
bool DesktopAppController::savedCloudLinksLoading() const
{
    return !m_cloudLinksListRequestId.isEmpty() || !m_cloudLinksForgetRequestId.isEmpty()
        || !m_cloudLinksForgetQueue.isEmpty();
}

bool DesktopAppController::cloudLinksRefresh()
{
    // No list is requested during a forget run, since its answer could still contain links that
    // are about to go.
    if (!m_signedIn || !m_cloudLinksForgetRequestId.isEmpty() || !m_cloudLinksForgetQueue.isEmpty())
        return false;
    if (!cloudLinksAgentReachable())
        return false;
    // The newer request takes the place of the older one, whose answer is to be ignored when it
    // arrives.
    if (!m_cloudLinksListRequestId.isEmpty())
        m_cloudIgnoredRequestIds.insert(m_cloudLinksListRequestId);
    m_savedCloudLinksError.clear();
    m_cloudLinksCarriedError.clear();
    // Clearing the suspension and the error above matters beyond display: either of them stops
    // forgetUnavailableCloudLinks().
    m_cloudLinksAutoForgetSuspended = false;
    m_cloudLinksListRequestId = sendAgentRequest(QStringLiteral("cloudLinks.list"),
        QJsonObject { { QStringLiteral("workspace_id"), saved_links_workspace(activeWorkspaceId()) } });
    emit savedCloudLinksChanged();
    return !m_cloudLinksListRequestId.isEmpty();
}

// Unlike a plain connection test, this leaves an error for the user and signals it, so callers can
// simply return false.
bool DesktopAppController::cloudLinksAgentReachable()
{
    if (agentClientConnected())
        return true;
    m_savedCloudLinksError = tr("Could not contact VorlenFile Agent.");
    emit savedCloudLinksChanged();
    return false;
}

bool DesktopAppController::cloudLinksForget(const QStringList &transfer_ids)
{
    return startCloudLinksForget(transfer_ids, false);
}

// Starts a forget run for the user or, with automatic set, for links found to be spent. Only one
// run goes at a time, and a single empty id refuses the whole call. The result tells whether the
// first batch was sent.
bool DesktopAppController::startCloudLinksForget(const QStringList &ids, bool automatic)
{
    if (!m_signedIn || ids.isEmpty() || !m_cloudLinksForgetRequestId.isEmpty()
        || !m_cloudLinksForgetQueue.isEmpty() || ids.contains(QString()))
        return false;
    if (!cloudLinksAgentReachable())
        return false;
    // A list answer already under way could bring back links this run removes, so it is ignored.
    // The exchange empties the member and hands over the old id in one step, which keeps
    // savedCloudLinksLoading() from waiting for it.
    if (!m_cloudLinksListRequestId.isEmpty())
        m_cloudIgnoredRequestIds.insert(std::exchange(m_cloudLinksListRequestId, QString()));
    m_savedCloudLinksError.clear();
    m_cloudLinksAutoForgetRunning = automatic;
    QStringList unique = ids;
    unique.removeDuplicates();
    m_cloudLinksForgetQueue = unique;
    const bool sent = sendNextCloudLinksForgetBatch();
    emit savedCloudLinksChanged();
    return sent;
}

// Sends one batch per call and leaves the rest queued, so 250 ids need three calls with 100, 100
// and 50. False means that nothing was sent, either because the queue was empty or because the
// request failed.
bool DesktopAppController::sendNextCloudLinksForgetBatch()
{
    // Forgetting on its own is for the screen the user sees; hiding it stops the run.
    if (m_cloudLinksAutoForgetRunning && !m_cloudTransfersVisible)
        m_cloudLinksForgetQueue.clear();
    if (m_cloudLinksForgetQueue.isEmpty())
        return false;
    constexpr qsizetype kBatch = 100;
    const QStringList batch = m_cloudLinksForgetQueue.mid(0, kBatch);
    m_cloudLinksForgetQueue.remove(0, batch.size());
    m_cloudLinksForgetRequestId = sendAgentRequest(QStringLiteral("cloudLinks.forget"),
        QJsonObject {
            { QStringLiteral("workspace_id"), saved_links_workspace(activeWorkspaceId()) },
            { QStringLiteral("transfer_ids"), QJsonArray::fromStringList(batch) },
        });
    if (m_cloudLinksForgetRequestId.isEmpty()) {
        // The rest is dropped along with the failed batch. Left in the queue, it would keep
        // savedCloudLinksLoading() true and make later refreshes and forget runs return early.
        m_cloudLinksForgetQueue.clear();
        m_savedCloudLinksError = tr("Could not contact VorlenFile Agent.");
        return false;
    }
    return true;
}

// Removes links that are known to be spent and that the agent marked as forgettable. It runs only
// when the links are idle and without error, so a failed run is not repeated until the error has
// been cleared.
void DesktopAppController::forgetUnavailableCloudLinks()
{
    if (!m_cloudTransfersVisible || !m_signedIn || !m_cloudLinksListRequestId.isEmpty()
        || !m_cloudLinksForgetRequestId.isEmpty() || !m_cloudLinksForgetQueue.isEmpty()
        || m_cloudLinksAutoForgetSuspended || !m_savedCloudLinksError.isEmpty())
        return;
    QStringList ids;
    for (const QVariant &entry : std::as_const(m_savedCloudLinks)) {
        const QVariantMap link = entry.toMap();
        const QString id = link.value(QStringLiteral("id")).toString();
        if (link.value(QStringLiteral("can_forget")).toBool() && cloudLinkUnavailable(id))
            ids.append(id);
    }
    if (!ids.isEmpty())
        startCloudLinksForget(ids, true);
}

// The recorded ids belong to one origin. After a change of origin they say nothing about the
// current transfers, so each id counts as available until new answers come in.
bool DesktopAppController::cloudLinkUnavailable(const QString &transfer_id) const
{
    return m_cloudAvailabilityOrigin == cloudTransferAvailabilityOrigin()
        && m_cloudLinksUnavailable.contains(transfer_id);
}

bool DesktopAppController::cloudDownloadUsed(const QString &transfer_id) const
{
    return m_cloudAvailabilityOrigin == cloudTransferAvailabilityOrigin()
        && m_cloudDownloadsUsed.contains(transfer_id);
}

bool DesktopAppController::cloudLinksCopy(const QString &transfer_id)
{
    // Tested before the lookup, so a spent link gets its explanation even if it is no longer in
    // the list. An id that is neither spent nor listed returns false without a message.
    if (cloudLinkUnavailable(transfer_id)) {
        m_savedCloudLinksError = cloudDownloadUsed(transfer_id)
            ? tr("Delivery complete. This Cloud link no longer accepts new downloads.")
            : tr("This Cloud link is no longer available for download.");
        emit savedCloudLinksChanged();
        return false;
    }
    const auto found = std::find_if(m_savedCloudLinks.cbegin(), m_savedCloudLinks.cend(),
        [&](const QVariant &entry) {
            return entry.toMap().value(QStringLiteral("id")).toString() == transfer_id;
        });
    if (found == m_savedCloudLinks.cend())
        return false;
    const QString link = found->toMap().value(QStringLiteral("share_url")).toString();
    if (!link.isEmpty() && copy_text_to_system_clipboard(link)) {
        m_savedCloudLinksError.clear();
        emit savedCloudLinksChanged();
        return true;
    }
    m_savedCloudLinksError = tr("Could not copy the Cloud link.");
    emit savedCloudLinksChanged();
    return false;
}

// Takes in one transfer's metadata and passes what follows from it to the links, the relay
// transfers and the queue model. Metadata without an id, or with an unreadable state code, changes
// nothing.
void DesktopAppController::rememberCloudTransferAvailability(const QVariantMap &metadata)
{
    const QString id = metadata.value(QStringLiteral("id")).toString();
    const CloudStateCodes codes = cloud_state_codes(metadata);
    if (id.isEmpty() || !codes.valid())
        return;
    const QUrl origin = cloudTransferAvailabilityOrigin();
    // Knowledge from another origin is dropped before the new entry is added. The later call to
    // cloudLinkUnavailable() would otherwise compare this id with foreign records.
    if (origin != m_cloudAvailabilityOrigin) {
        m_cloudAvailabilityOrigin = origin;
        m_cloudDownloadsUsed.clear();
        m_cloudLinksUnavailable.clear();
        m_cloudAvailabilityDetails.clear();
    }
    const bool unavailable = codes.unavailable();
    static const QStringList kDetailKeys { QStringLiteral("funding"),
        QStringLiteral("upload_state"), QStringLiteral("delivery_state"),
        QStringLiteral("cleanup_state"), QStringLiteral("expires_at"),
        QStringLiteral("upload_completed_at"), QStringLiteral("retained_cipher_bytes"),
        QStringLiteral("accounted_bytes"), QStringLiteral("password_enabled") };
    QVariantMap details;
    for (const QString &key : kDetailKeys) {
        // Only keys that are present are copied. cloudTransfers() lays these details over its
        // rows, and an empty value would hide one the row already has.
        if (metadata.contains(key))
            details.insert(key, metadata.value(key));
    }
    // Once a link is known to be spent it stays spent, whatever a later answer says.
    if (unavailable || !cloudLinkUnavailable(id)) {
        // The new details replace the old ones whole, so a key missing from this answer is not
        // kept from an earlier one.
        m_cloudAvailabilityDetails.insert(id, details);
        if (unavailable)
            m_cloudLinksUnavailable.insert(id);
    }
    // Code 4 also makes the link unavailable. The separate set lets cloudLinksCopy() say that the
    // delivery is complete instead of giving the general message.
    if (codes.delivery == 4)
        m_cloudDownloadsUsed.insert(id);
    m_relayTransfers.setCloudDownloadsUsed(m_cloudDownloadsUsed);
    m_relayTransfers.setCloudLinksUnavailable(m_cloudLinksUnavailable);
    refreshTransferQueueModelNow();
    // Left to the event loop, so a forget run does not start in the middle of the caller's work.
    // With this as context the call is dropped if the controller is destroyed first.
    QTimer::singleShot(0, this, [this] { forgetUnavailableCloudLinks(); });
}

// Cloud transfers management of the active workspace.

bool DesktopAppController::cloudTransfersRefresh(int funding, int cleanup_state, const QString &sort)
{
    if (!agentClientConnected() || !m_signedIn)
        return false;
    static const QStringList kSorts { QStringLiteral("recent"), QStringLiteral("expiry"),
        QStringLiteral("size"), QStringLiteral("name"), QStringLiteral("name_desc") };
    QString order = sort.trimmed().toLower();
    // An unknown or empty sort falls back to recent. The order is also kept in
    // m_cloudTransfersSort, which cloudTransfers() needs to place its extra rows.
    if (!kSorts.contains(order))
        order = QStringLiteral("recent");
    m_cloudTransfersSort = order;
    QJsonObject params;
    if (!activeWorkspaceId().trimmed().isEmpty())
        params.insert(QStringLiteral("workspace_id"), activeWorkspaceId());
    // Codes outside 1 to 3 mean no filter, and the same goes for cleanup states outside 1 to 5.
    // Valid codes are sent as decimal text, so 2 goes out as "2".
    if (funding >= 1 && funding <= 3)
        params.insert(QStringLiteral("funding"), QString::number(funding));
    if (cleanup_state >= 1 && cleanup_state <= 5)
        params.insert(QStringLiteral("cleanup_state"), QString::number(cleanup_state));
    params.insert(QStringLiteral("sort"), order);
    // Actions sent under other filters answer for a view that is gone.
    if (params != m_cloudTransfersQuery) {
        // The ids have to be noted before the map is cleared. Clearing the action id as well
        // matters because cloudTransfersRefreshStatuses() holds back for as long as it is set.
        for (auto it = m_cloudTransferActionRequests.constBegin();
             it != m_cloudTransferActionRequests.constEnd(); ++it)
            m_cloudIgnoredRequestIds.insert(it.key());
        m_cloudTransferActionRequests.clear();
        m_cloudTransfersActionId.clear();
    }
    if (!m_cloudTransfersListRequestId.isEmpty())
        m_cloudIgnoredRequestIds.insert(m_cloudTransfersListRequestId);
    // Kept without a cursor: cloudTransfersLoadMore() adds the cursor to a copy, and
    // cloudTransfers() reads its filters from here.
    m_cloudTransfersQuery = params;
    m_cloudTransfersCursor.clear();
    m_cloudTransfersHasMore = false;
    m_cloudTransfersLoadMore = false;
    m_cloudTransfers.clear();
    m_cloudTransfersLoading = true;
    m_cloudTransfersError.clear();
    // The result is not used, because the transfer list is worth loading even when the links
    // cannot be refreshed, for example during a forget run.
    cloudLinksRefresh();
    m_cloudTransfersListRequestId = sendAgentRequest(QStringLiteral("cloudTransfers.list"), params);
    if (m_cloudTransfersListRequestId.isEmpty())
        m_cloudTransfersLoading = false;
    emit cloudTransfersChanged();
    return !m_cloudTransfersListRequestId.isEmpty();
}

bool DesktopAppController::cloudTransfersLoadMore()
{
    // Continues only a finished page that left a cursor. The cursor belongs to the stored query,
    // so it is not used once another workspace is active.
    if (!agentClientConnected() || !m_signedIn || m_cloudTransfersLoading
        || !m_cloudTransfersListRequestId.isEmpty() || m_cloudTransfersCursor.isEmpty()
        || m_cloudTransfersQuery.value(QStringLiteral("workspace_id")).toString()
            != activeWorkspaceId())
        return false;
    QJsonObject params = m_cloudTransfersQuery;
    params.insert(QStringLiteral("cursor"), m_cloudTransfersCursor);
    // Marks the request as a continuation. The rows loaded so far are kept, whereas a refresh
    // empties them first.
    m_cloudTransfersLoadMore = true;
    m_cloudTransfersLoading = true;
    m_cloudTransfersError.clear();
    m_cloudTransfersListRequestId = sendAgentRequest(QStringLiteral("cloudTransfers.list"), params);
    if (m_cloudTransfersListRequestId.isEmpty())
        m_cloudTransfersLoading = false;
    emit cloudTransfersChanged();
    return !m_cloudTransfersListRequestId.isEmpty();
}

// Shared sender for rename, revoke and expiry changes. The id is trimmed only to test for blanks
// and is sent as given. Nothing is recorded unless the request went out, and
// m_cloudTransfersActionId holds the transfer of the latest action.
bool DesktopAppController::sendCloudTransferAction(
    const QString &method, const QString &transfer_id, QJsonObject params)
{
    if (!agentClientConnected() || transfer_id.trimmed().isEmpty())
        return false;
    params.insert(QStringLiteral("transfer_id"), transfer_id);
    const QString id = sendAgentRequest(method, params);
    if (id.isEmpty())
        return false;
    m_cloudTransferActionRequests.insert(id, transfer_id);
    m_cloudTransfersActionId = transfer_id;
    emit cloudTransfersChanged();
    return true;
}

bool DesktopAppController::cloudTransfersRename(
    const QString &transfer_id, const QString &friendly_name)
{
    return sendCloudTransferAction(QStringLiteral("cloudTransfers.rename"), transfer_id,
        QJsonObject { { QStringLiteral("friendly_name"), friendly_name } });
}

bool DesktopAppController::cloudTransfersRevoke(const QString &transfer_id)
{
    return sendCloudTransferAction(QStringLiteral("cloudTransfers.revoke"), transfer_id, {});
}

bool DesktopAppController::cloudTransfersExtendExpiry(
    const QString &transfer_id, const QString &expires_at)
{
    // A blank deadline is refused here, before a request is made.
    if (expires_at.trimmed().isEmpty())
        return false;
    return sendCloudTransferAction(QStringLiteral("cloudTransfers.extendExpiry"), transfer_id,
        QJsonObject { { QStringLiteral("expires_at"), expires_at } });
}

bool DesktopAppController::cloudTransfersFocusMetadata(const QString &transfer_id)
{
    if (!agentClientConnected() || !m_signedIn || transfer_id.isEmpty())
        return false;
    // Only the latest focus counts. The former answer is ignored and its metadata cleared at once,
    // so cloudTransfers() does not keep showing the old transfer while the new one loads.
    if (!m_cloudTransferFocusRequestId.isEmpty())
        m_cloudIgnoredRequestIds.insert(m_cloudTransferFocusRequestId);
    m_cloudTransferFocusMetadata.clear();
    m_cloudTransferFocusTransferId = transfer_id.trimmed();
    m_cloudTransferFocusRequestId = sendAgentRequest(QStringLiteral("cloudTransfers.get"),
        QJsonObject { { QStringLiteral("transfer_id"), transfer_id } });
    return !m_cloudTransferFocusRequestId.isEmpty();
}

bool DesktopAppController::cloudTransfersManage(
    const QString &transfer_id, const QString &workspace_id)
{
    // An empty id and "private" both mean the private workspace, so they compare equal to its full
    // name below and cause no needless switch.
    const QString target = workspace_id.isEmpty() || workspace_id == QLatin1String("private")
        ? QStringLiteral("private_workspace")
        : workspace_id;
    if (transfer_id.isEmpty() || !m_signedIn)
        return false;
    // The workspace must be in place before the request is announced; if the switch is refused, no
    // signal goes out.
    if (target != activeWorkspaceId() && !teamsSelectWorkspace(target))
        return false;
    emit cloudTransferManagementRequested(transfer_id, target);
    return true;
}

// Showing the view refreshes the links if nothing else is running. Hiding it drops the queued
// status requests and ignores the answers of those already sent.
void DesktopAppController::cloudTransfersSetVisible(bool visible)
{
    if (visible == m_cloudTransfersVisible)
        return;
    m_cloudTransfersVisible = visible;
    if (visible) {
        if (m_signedIn && agentClientConnected() && !m_cloudTransfersLoading
            && m_cloudTransfersActionId.isEmpty())
            cloudLinksRefresh();
        return;
    }
    m_cloudTransferStatusQueue.clear();
    for (auto it = m_cloudTransferStatusRequests.constBegin();
         it != m_cloudTransferStatusRequests.constEnd(); ++it)
        m_cloudIgnoredRequestIds.insert(it.key());
    m_cloudTransferStatusRequests.clear();
    // An automatic run ends with the batch already sent. A run the user asked for goes on with the
    // view hidden.
    if (m_cloudLinksAutoForgetRunning)
        m_cloudLinksForgetQueue.clear();
}

bool DesktopAppController::cloudTransfersRefreshStatuses()
{
    if (!m_signedIn || !agentClientConnected() || m_cloudTransfersLoading
        || !m_cloudTransfersActionId.isEmpty())
        return false;
    // While the view is shown, only the link list is requested here. Otherwise the known transfers
    // are queried one by one, and the result tells whether any of those requests is now in flight.
    if (m_cloudTransfersVisible)
        return cloudLinksRefresh();
    queueCloudTransferStatusRequests();
    return !m_cloudTransferStatusRequests.isEmpty();
}

// Collects ids from the loaded rows, the saved links, the focused transfer and this device's Cloud
// sends. They go into a set, so a transfer known from several places is asked about once.
void DesktopAppController::queueCloudTransferStatusRequests()
{
    QSet<QString> candidates;
    for (const QVariant &entry : std::as_const(m_cloudTransfers))
        candidates.insert(entry.toMap().value(QStringLiteral("id")).toString());
    for (const QVariant &entry : std::as_const(m_savedCloudLinks))
        candidates.insert(entry.toMap().value(QStringLiteral("id")).toString());
    candidates.insert(m_cloudTransferFocusMetadata.value(QStringLiteral("id")).toString());
    for (const auto &snapshot : m_relayTransfers.snapshots()) {
        if (snapshot.direction != vorlen::desktop::relay::RelayTransferDirection::send
            || snapshot.transport_mode != kCloudBacked)
            continue;
        // The server's id is preferred because the other sources use it; the local one serves
        // until it is known.
        candidates.insert(snapshot.server_transfer_id.isEmpty() ? snapshot.transfer_id
                                                                : snapshot.server_transfer_id);
    }
    const QList<QString> inFlight = m_cloudTransferStatusRequests.values();
    for (const QString &id : std::as_const(candidates)) {
        // Ids already waiting or in flight are skipped, so repeated calls do not pile up requests
        // for the same transfer.
        if (!id.isEmpty() && !m_cloudTransferStatusQueue.contains(id) && !inFlight.contains(id))
            m_cloudTransferStatusQueue.append(id);
    }
    pumpCloudTransferStatusRequests();
}

void DesktopAppController::pumpCloudTransferStatusRequests()
{
    if (!m_signedIn || !agentClientConnected()) {
        m_cloudTransferStatusQueue.clear();
        return;
    }
    // At most two status requests run at once. With five ids queued and none in flight, two are
    // sent and three wait for a later call.
    while (m_cloudTransferStatusRequests.size() < 2 && !m_cloudTransferStatusQueue.isEmpty()) {
        const QString id = m_cloudTransferStatusQueue.takeFirst();
        const QString request = sendAgentRequest(QStringLiteral("cloudTransfers.get"),
            QJsonObject { { QStringLiteral("transfer_id"), id } });
        if (request.isEmpty()) {
            // The other ids would probably fail the same way. They are dropped here and gathered
            // again by the next queueCloudTransferStatusRequests().
            m_cloudTransferStatusQueue.clear();
            return;
        }
        m_cloudTransferStatusRequests.insert(request, id);
    }
}

// The Cloud tab's rows: loaded pages in the agent's order, the focused transfer and links
// without metadata placed by the list's order, each with what this device knows about it.
QVariantList DesktopAppController::cloudTransfers() const
{
    // Links are indexed by id so that each transfer row can claim its own. What remains after the
    // rows are built are the links without metadata, which is why that loop has to come last.
    QHash<QString, QVariantMap> links;
    for (const QVariant &entry : std::as_const(m_savedCloudLinks)) {
        const QVariantMap link = entry.toMap();
        links.insert(link.value(QStringLiteral("id")).toString(), link);
    }
    // Reads a code given as text or as a number, so "2" and 2 both give 2. A missing key gives 0,
    // which the filters below take as no filter.
    const auto number = [](const QVariantMap &map, const QString &key) {
        bool ok = false;
        const int value = map.value(key).toString().toInt(&ok);
        return ok ? value : map.value(key).toInt();
    };
    const int fundingFilter = number(m_cloudTransfersQuery.toVariantMap(), QStringLiteral("funding"));
    const int cleanupFilter
        = number(m_cloudTransfersQuery.toVariantMap(), QStringLiteral("cleanup_state"));
    const auto withLink = [&links](QVariantMap row) {
        // Taking the link out, not just reading it, keeps it from appearing a second time as a row
        // of its own. A transfer without a link gets an empty share_url.
        const QVariantMap link = links.take(row.value(QStringLiteral("id")).toString());
        row.insert(QStringLiteral("metadata_available"), true);
        row.insert(QStringLiteral("share_url"), link.value(QStringLiteral("share_url")));
        row.insert(QStringLiteral("can_forget"), link.value(QStringLiteral("can_forget")));
        return row;
    };

    QVariantList extra;
    const QString focused = m_cloudTransferFocusMetadata.value(QStringLiteral("id")).toString();
    const bool focusedLoaded = std::any_of(m_cloudTransfers.cbegin(), m_cloudTransfers.cend(),
        [&](const QVariant &entry) {
            return entry.toMap().value(QStringLiteral("id")).toString() == focused;
        });
    // The focused transfer is added only if no loaded page has it and it passes the filters in
    // force, so it neither appears twice nor shows up in a view that excludes it.
    if (!focused.isEmpty() && !focusedLoaded
        && (fundingFilter == 0
            || number(m_cloudTransferFocusMetadata, QStringLiteral("funding")) == fundingFilter)
        && (cleanupFilter == 0
            || number(m_cloudTransferFocusMetadata, QStringLiteral("cleanup_state"))
                == cleanupFilter))
        extra.append(withLink(m_cloudTransferFocusMetadata));

    QVariantList rows;
    for (const QVariant &entry : std::as_const(m_cloudTransfers))
        rows.append(withLink(entry.toMap()));

    // Links name their funding by word while the filter is a code. An unknown word maps to 0 and
    // therefore matches no set filter.
    static const QHash<QString, int> kFundingCodes { { QStringLiteral("dero_zaru"), 1 },
        { QStringLiteral("free_account"), 2 }, { QStringLiteral("relay_subscription"), 3 } };
    for (auto it = links.cbegin(); it != links.cend(); ++it) {
        if (fundingFilter != 0
            && kFundingCodes.value(it.value().value(QStringLiteral("funding")).toString())
                != fundingFilter)
            continue;
        QVariantMap row = it.value();
        row.insert(QStringLiteral("metadata_available"), false);
        extra.append(row);
    }
    // Sorted first, so that extras which tie against the loaded rows keep their order among
    // themselves as they are inserted one after another.
    extra = sorted_cloud_transfers(extra, m_cloudTransfersSort);
    for (const QVariant &entry : std::as_const(extra)) {
        const QVariantMap row = entry.toMap();
        // Each extra goes before the first row it precedes, or to the end if there is none. With
        // rows ranked 1 and 4 and extras 2 and 3, the 2 lands before 4 and then the 3 does too,
        // giving 1, 2, 3, 4. The loaded rows are not reordered.
        const auto before = std::find_if(rows.begin(), rows.end(), [&](const QVariant &other) {
            return cloud_transfer_precedes(row, other.toMap(), m_cloudTransfersSort);
        });
        rows.insert(before, row);
    }

    for (QVariant &entry : rows) {
        QVariantMap row = entry.toMap();
        const QString id = row.value(QStringLiteral("id")).toString();
        // Details from rememberCloudTransferAvailability() override what the row brought along. A
        // link that had no metadata counts as having some once such details exist.
        if (const auto details = m_cloudAvailabilityDetails.constFind(id);
            details != m_cloudAvailabilityDetails.constEnd()) {
            for (auto it = details->cbegin(); it != details->cend(); ++it)
                row.insert(it.key(), it.value());
            if (!details->isEmpty())
                row.insert(QStringLiteral("metadata_available"), true);
        }
        // Both flags are set after the overlay, from the recorded sets. Copying needs an address
        // as well as a link not known to be spent, the same test cloudLinksCopy() makes.
        row.insert(QStringLiteral("download_used"), cloudDownloadUsed(id));
        row.insert(QStringLiteral("can_copy_share_url"),
            !row.value(QStringLiteral("share_url")).toString().isEmpty() && !cloudLinkUnavailable(id));
        // toMap() returned a copy, so the finished row has to be written back into the list.
        entry = row;
    }
    return rows;
}
