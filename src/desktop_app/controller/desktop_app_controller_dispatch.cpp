/*
 * Sends the controller's requests to the desktop agent and brings each answer back to the feature
 * that asked. A sender stores the request id in a member, set or hash, and an arriving answer is
 * recognised by that id alone. Tracked answers are matched first, then their stored ids are
 * cleared, and only then does the success or failure route run, because a route may send a new
 * request that stores its id in the same place. Most successful answers carry a state snapshot,
 * which is applied before the follow-up of the feature. Free helpers for download names, the
 * clipboard and Cloud list order come first.
 */
#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "core/fmt_qt.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/vault/vault_record_decoders.h"
#include "desktop_ipc/local_rpc_async_client.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

using namespace desktop_app_controller_detail;
using vorlen::desktop::ipc::RpcResponse;

namespace desktop_app_controller_detail {

// Returns the given folder only while it is an existing local directory. A folder deleted since, a
// remote URL or an empty one becomes the home directory, so the result is a local file URL in
// either case.
QUrl suggested_download_folder_url(const QUrl &folder)
{
    if (folder.isLocalFile()) {
        const QString path = folder.toLocalFile().trimmed();
        const QFileInfo info(path);
        if (!path.isEmpty() && info.isDir())
            return QUrl::fromLocalFile(info.absoluteFilePath());
    }
    return QUrl::fromLocalFile(QDir::homePath());
}

// The name must already be a bare file name, as safe_relay_download_file_name returns it:
// absoluteFilePath hands an absolute name back as it is and would ignore the folder.
QUrl suggested_download_file_url(const QString &name, const QUrl &folder)
{
    const QUrl base = suggested_download_folder_url(folder);
    const QString directory = base.isLocalFile() ? base.toLocalFile() : QDir::homePath();
    return QUrl::fromLocalFile(QDir(directory).absoluteFilePath(name));
}

// Reduces a name to its last path component and makes it usable as a file name. For example
// "C:\docs\a?b.txt." becomes "C:/docs/a?b.txt.", then "a?b.txt.", then "a_b.txt.", and finally
// "a_b.txt". Backslashes are turned into slashes first, so that either separator ends a directory
// part.
QString safe_relay_download_file_name(const QString &name)
{
    static const QString kForbidden = QStringLiteral("<>:\"/\\|?*");
    QString text = name.trimmed();
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    text = text.mid(text.lastIndexOf(QLatin1Char('/')) + 1).trimmed();
    for (QChar &c : text) {
        if (c.unicode() < 0x20 || kForbidden.contains(c))
            c = QLatin1Char('_');
    }
    text = text.trimmed();
    // Windows does not keep dots and blanks at the end of a file name, so they are removed here on
    // every platform.
    const auto chop_trailing = [](QString &value) {
        while (!value.isEmpty()
            && (value.endsWith(QLatin1Char('.')) || value.endsWith(QLatin1Char(' '))))
            value.chop(1);
    };
    chop_trailing(text);
    // The limit counts UTF-16 units, not bytes. Cutting can leave a dot or blank at the new end,
    // which is why the trailing characters are chopped again afterwards.
    text.truncate(240);
    chop_trailing(text);
    // A name made only of dots, such as "..", is empty by now and gets the fixed name.
    return text.isEmpty() ? QStringLiteral("vorlenfile-download") : text;
}

bool copy_text_to_system_clipboard(const QString &text)
{
    // The clipboard belongs to QGuiApplication. With a plain core application, or with none, the
    // cast gives null and the copy is reported as failed.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return false;
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return false;
    clipboard->setText(text);
    return true;
}

// Must stay a strict ordering for std::stable_sort: two entries that tie give false both ways
// round. An unknown sort value falls through to creation time, newest first.
bool cloud_transfer_precedes(const QVariantMap &a, const QVariantMap &b, const QString &sort)
{
    const auto number = [](const QVariantMap &entry, const char *key) {
        return json_i64_value(QJsonValue::fromVariant(entry.value(QLatin1String(key))), 0);
    };
    const auto name = [](const QVariantMap &entry) {
        QString text = entry.value(QStringLiteral("friendly_name")).toString();
        if (text.isEmpty())
            text = entry.value(QStringLiteral("id")).toString();
        // Names are compared as lower-case UTF-8 bytes, so case does not matter and the order does
        // not depend on the locale: "apple" comes before "Zebra", and "é" comes after "z".
        return text.toLower().toUtf8();
    };
    if (sort == QLatin1String("name") || sort == QLatin1String("name_desc")) {
        const QByteArray left = name(a);
        const QByteArray right = name(b);
        if (left != right)
            return sort == QLatin1String("name_desc") ? right < left : left < right;
        // Equal names are ordered by id, the greater id first, in both name directions.
        // "name_desc" is therefore not the exact reverse of "name".
        return b.value(QStringLiteral("id")).toString() < a.value(QStringLiteral("id")).toString();
    }
    if (sort == QLatin1String("expiry")) {
        // Entries without an expiry go after every dated one.
        const qint64 left = number(a, "expires_at");
        const qint64 right = number(b, "expires_at");
        // Exactly one of the two has no expiry here. With 500 against 0 the dated entry a goes
        // first; with 0 against 500 the result is false, so b does.
        if ((left <= 0) != (right <= 0))
            return right <= 0;
        // When neither has an expiry both values are 0 or less, and the first test makes them tie
        // instead of ordering them by a meaningless number.
        return left > 0 && left < right;
    }
    if (sort == QLatin1String("size"))
        return number(a, "accounted_bytes") > number(b, "accounted_bytes");
    return number(a, "created_at") > number(b, "created_at");
}

QVariantList sorted_cloud_transfers(QVariantList transfers, const QString &sort)
{
    // Stable, so entries that tie, such as two transfers of the same size, keep the order they
    // came in. The list is taken by value, which leaves the caller's own list as it was.
    std::stable_sort(transfers.begin(), transfers.end(), [&](const QVariant &a, const QVariant &b) {
        return cloud_transfer_precedes(a.toMap(), b.toMap(), sort);
    });
    return transfers;
}

} // namespace desktop_app_controller_detail

// Senders.

bool DesktopAppController::agentClientConnected() const
{
    return m_agentClient && m_agentClient->is_connected();
}

// The client must exist: callers check agentClientConnected first, since the pointer is used here
// without a test. They take an empty id as a request that was not sent.
QString DesktopAppController::sendAgentRequest(const QString &method, const QJsonObject &params)
{
    return m_agentClient->send_request(method, params);
}

// Ids go into a set, so several sign-in requests can be in flight together. The caller's requestId
// is written only when the request was sent.
bool DesktopAppController::sendAgentAuthAction(
    const QString &method, const QJsonObject &params, QString *requestId)
{
    const QString trimmed = method.trimmed();
    if (!agentClientConnected() || trimmed.isEmpty())
        return false;
    const QString id = sendAgentRequest(trimmed, params);
    if (id.isEmpty())
        return false;
    m_authRequestIds.insert(id);
    if (requestId)
        *requestId = id;
    return true;
}

// The new id replaces the one of a refresh still in flight, whose answer then matches nothing and
// is dropped by handleTrackedAgentResponse. If sending fails the member becomes empty, which the
// matching treats as no request.
bool DesktopAppController::sendAgentTeamsRefreshWorkspaces()
{
    if (!agentClientConnected())
        return false;
    m_teamsRefreshWorkspacesRequestId
        = sendAgentRequest(QStringLiteral("teams.refreshWorkspaces"), {});
    return !m_teamsRefreshWorkspacesRequestId.isEmpty();
}

bool DesktopAppController::sendAgentTeamsSelectWorkspace(const QString &workspaceId)
{
    const QString trimmed = workspaceId.trimmed();
    if (!agentClientConnected() || trimmed.isEmpty())
        return false;
    // Only the latest selection is tracked, so when the user picks two workspaces quickly the
    // answer to the first is ignored.
    m_teamsSelectWorkspaceRequestId = sendAgentRequest(QStringLiteral("teams.selectWorkspace"),
        QJsonObject { { QStringLiteral("workspace_id"), trimmed } });
    return !m_teamsSelectWorkspaceRequestId.isEmpty();
}

bool DesktopAppController::sendAgentTeamsRefreshMembers()
{
    if (!agentClientConnected())
        return false;
    m_teamsRefreshMembersRequestId = sendAgentRequest(QStringLiteral("teams.refreshMembers"), {});
    return !m_teamsRefreshMembersRequestId.isEmpty();
}

bool DesktopAppController::sendAgentTeamsRefreshVaultAccess()
{
    if (!agentClientConnected())
        return false;
    m_teamsRefreshVaultAccessRequestId
        = sendAgentRequest(QStringLiteral("teams.refreshVaultAccess"), {});
    return !m_teamsRefreshVaultAccessRequestId.isEmpty();
}

bool DesktopAppController::sendAgentTeamsAction(
    const QString &method, const QJsonObject &params, TeamsActionSurface surface)
{
    const QString trimmed = method.trimmed();
    if (!agentClientConnected() || trimmed.isEmpty())
        return false;
    const QString id = sendAgentRequest(trimmed, params);
    if (id.isEmpty())
        return false;
    // Id and surface are stored together, and only after a successful send. A failed send thus
    // leaves an earlier action with its own surface, which routeAgentFailure uses to place the
    // message.
    m_teamsActionRequestId = id;
    m_teamsActionSurface = surface;
    return true;
}

bool DesktopAppController::sendAgentRelayAction(const QString &method, const QJsonObject &params)
{
    if (!agentClientConnected() || method.trimmed().isEmpty())
        return false;
    if (method == QLatin1String("relay.beginReceive")) {
        // A single receive and a bundle receive exclude each other; a second start is refused
        // until the answer to the first has cleared its id.
        if (!m_relayBeginReceiveRequestId.isEmpty() || !m_relayBundleReceiveRequestId.isEmpty())
            return false;
        m_relayBeginReceiveRequestId = sendAgentRequest(method, params);
        // The link is kept until the answer arrives. handleTrackedAgentResponse copies it into the
        // match, so that the started download can be acknowledged under its link.
        m_relayBeginReceiveLink = params.value(QStringLiteral("download_link")).toString();
        emit relayStateChanged();
        return !m_relayBeginReceiveRequestId.isEmpty();
    }
    // All other relay actions share one member, so only the answer to the newest of them is
    // recognised.
    m_relayActionRequestId = sendAgentRequest(method.trimmed(), params);
    return !m_relayActionRequestId.isEmpty();
}

bool DesktopAppController::sendAgentRelayProductContextRefresh(
    const QString &key, const QString &workspaceId, bool force)
{
    if (!agentClientConnected() || key.trimmed().isEmpty() || workspaceId.trimmed().isEmpty())
        return false;
    const QString id = sendAgentRequest(QStringLiteral("relay.refreshProductContext"),
        QJsonObject { { QStringLiteral("expected_workspace_id"), workspaceId.trimmed() },
            { QStringLiteral("force"), force } });
    if (id.isEmpty())
        return false;
    // The hash keeps the context key of every refresh in flight, while the single id marks the
    // newest. An older answer is still recognised and its snapshot applied, but its failure does
    // not touch the loading state or the error text.
    m_relayContextRequests.insert(id, key);
    m_relayContextRequestId = id;
    return true;
}

bool DesktopAppController::sendAgentRelayBeginSend(const QJsonObject &params)
{
    // Only one begin-send may wait for its answer, because the selection it was sent for is
    // remembered in single members.
    if (!agentClientConnected() || !m_relayBeginSendRequestId.isEmpty())
        return false;
    const QString id = sendAgentRequest(QStringLiteral("relay.beginSend"), params);
    if (id.isEmpty())
        return false;
    m_relayBeginSendRequestId = id;
    // Fingerprint and generation identify the staged files this send was made from.
    // handleAgentSuccess compares both before clearing the selection, so files staged while the
    // answer was under way are not thrown out.
    m_relayBeginSendSelectionFingerprint = relayStagedSelectionFingerprint();
    m_relayBeginSendSelectionGeneration = m_relaySelectionGeneration;
    return true;
}

bool DesktopAppController::sendAgentVaultAction(
    const QString &method, const QJsonObject &params, QString *requestId)
{
    const QString trimmed = method.trimmed();
    if (!agentClientConnected() || trimmed.isEmpty())
        return false;
    const QString id = sendAgentRequest(trimmed, params);
    if (id.isEmpty())
        return false;
    // Kept in a set because vault actions may overlap. Other members can hold the same id as well,
    // and the answer then matches both as a vault request and as the more specific one.
    m_vaultRequestIds.insert(id);
    if (requestId)
        *requestId = id;
    return true;
}

bool DesktopAppController::sendAgentTransferQueueAction(
    const QString &method, const QJsonObject &params, QString *requestId)
{
    const QString trimmed = method.trimmed();
    if (!agentClientConnected() || trimmed.isEmpty())
        return false;
    m_transferQueueActionRequestId = sendAgentRequest(trimmed, params);
    // Unlike the sign-in and vault senders, this one writes requestId even when sending failed,
    // giving the caller an empty id; the returned bool tells the two apart.
    if (requestId)
        *requestId = m_transferQueueActionRequestId;
    return !m_transferQueueActionRequestId.isEmpty();
}

bool DesktopAppController::sendAgentUpdateAction(const QString &method, const QJsonObject &params)
{
    const QString trimmed = method.trimmed();
    if (!agentClientConnected() || trimmed.isEmpty())
        return false;
    const QString id = sendAgentRequest(trimmed, params);
    if (id.isEmpty())
        return false;
    // Check and download have their own ids because routeAgentFailure words the status by the
    // request that failed. Any other update method is tracked as an action, which is also the kind
    // the package manager steps look at.
    if (trimmed == QLatin1String("updates.download"))
        m_updateDownloadRequestId = id;
    else if (trimmed == QLatin1String("updates.check"))
        m_updateCheckRequestId = id;
    else
        m_updateActionRequestId = id;
    return true;
}

// The account bridge.

QObject *DesktopAppController::account()
{
    // The connections are made on the first call only. Without the flag each further call would
    // connect again, and a single account command would be sent to the agent several times.
    if (!m_accountConnected) {
        m_accountConnected = true;
        // The account model holds nothing worth keeping once the user is signed out or the agent
        // is not ready; both signals also fire for other changes, so the state is tested first.
        connect(this, &DesktopAppController::signedInChanged, &m_account, [this] {
            if (!m_signedIn)
                m_account.reset();
        });
        connect(this, &DesktopAppController::agentStateChanged, &m_account, [this] {
            if (!m_agentReady)
                m_account.reset();
        });
        connect(&m_account, &vorlen::native::AccountModel::command, this,
            &DesktopAppController::handleAccountCommand);
    }
    return &m_account;
}

// Every command ends in a result for the model: either the agent's answer arrives later through
// handleAgentRequestFinished, or the command fails at once below because there is no link or the
// request could not be sent.
void DesktopAppController::handleAccountCommand(const QJsonObject &command)
{
    const QJsonValue commandId = command.value(QStringLiteral("id"));
    if (agentClientConnected()) {
        const QString id = sendAgentRequest(QStringLiteral("account.execute"), command);
        if (!id.isEmpty()) {
            // The command id is remembered as text, whatever its JSON type, so a numeric 7 is
            // stored as "7". It is needed to build a failure result when the agent's answer
            // carries none.
            m_accountRequestIds.insert(
                id, commandId.isString() ? commandId.toString() : commandId.toVariant().toString());
            return;
        }
    }
    m_account.apply(
        QJsonObject { { QStringLiteral("id"), commandId }, { QStringLiteral("ok"), false },
            { QStringLiteral("error"), tr("Reconnect to manage your account.") } });
}

// Dispatch.

void DesktopAppController::handleAgentRequestFinished(const RpcResponse &response)
{
    const QString &id = response.id;
    // An empty stored id means that no request is in flight, so an answer without an id must not
    // get as far as the comparisons below.
    if (id.isEmpty())
        return;
    if (!m_transferResourcesRequestId.isEmpty() && id == m_transferResourcesRequestId) {
        // Cleared before the snapshot is applied and the change signal sent, so that code run from
        // either already sees this request as finished.
        m_transferResourcesRequestId.clear();
        // Two different flags: the response's ok says that the agent handled the call, the ok
        // inside the result says that the settings were saved. Either one missing leads to the
        // error branch.
        if (response.valid && response.ok
            && response.result.value(QStringLiteral("ok")).toBool()) {
            m_transferResourcesErrorFromRequest = false;
            m_transferResourcesError.clear();
            const QJsonObject snapshot
                = response.result.value(QStringLiteral("snapshot")).toObject();
            applyAgentSnapshot(
                snapshot, json_i64_value(snapshot.value(QStringLiteral("sequence")), 0));
        } else {
            // An answer that never arrived leaves the outcome unknown until the next report.
            m_transferResourcesErrorFromRequest = !response.valid;
            m_transferResourcesError = fallback_error(
                response.result.value(QStringLiteral("error")).toString(),
                tr("Could not save transfer settings. Reconnect or try again."));
        }
        emit transferResourcesChanged();
        return;
    }
    // The answer belongs to a metadata request that was given up. remove reports whether the id
    // was in the set, so the answer is dropped and the record used up in one step.
    if (m_ignoredDownloadMetadataRequestIds.remove(id))
        return;
    if (m_accountRequestIds.contains(id)) {
        const QString commandId = m_accountRequestIds.take(id);
        // A successful result goes to the model as it is; for a failure, a result is built under
        // the command id so that the command does not stay open.
        if (response.valid && response.ok)
            m_account.apply(response.result);
        else
            m_account.apply(QJsonObject { { QStringLiteral("id"), commandId },
                { QStringLiteral("ok"), false },
                { QStringLiteral("error"), tr("The account request could not be completed.") } });
        return;
    }
    // invalidateCloudTransferManagementState moves ids into this set. Dropping their answers here
    // keeps data of an earlier account or workspace out of the Cloud screens.
    if (m_cloudIgnoredRequestIds.remove(id))
        return;
    if (m_cloudTransferStatusRequests.contains(id)) {
        applyCloudTransferStatus(response);
        return;
    }
    if (!m_cloudTransferFocusRequestId.isEmpty() && id == m_cloudTransferFocusRequestId) {
        applyCloudTransferFocusMetadata(response);
        return;
    }
    // Both flags are read before either id is cleared, since applySavedCloudLinks may start
    // another request and fill the same members again.
    const bool linksList = !m_cloudLinksListRequestId.isEmpty() && id == m_cloudLinksListRequestId;
    const bool linksForget
        = !m_cloudLinksForgetRequestId.isEmpty() && id == m_cloudLinksForgetRequestId;
    // Only an answer lost with the agent link sets the flag; a refusal by the agent, or another
    // local error, does not.
    if ((linksList || linksForget) && !response.valid && agent_ipc_link_lost(response.local_error))
        m_cloudLinksAskAgain = true;
    if (linksList) {
        m_cloudLinksListRequestId.clear();
        applySavedCloudLinks(response, false);
        return;
    }
    if (linksForget) {
        // Must be empty before the call: applySavedCloudLinks sends the next batch and then reads
        // this member to learn whether one is in flight.
        m_cloudLinksForgetRequestId.clear();
        applySavedCloudLinks(response, true);
        return;
    }
    handleTrackedAgentResponse(response);
}

namespace {

// The transfer object of a Cloud answer, when it is the one asked about.
std::optional<QVariantMap> cloud_answer_transfer(const RpcResponse &response, const QString &id)
{
    // An empty id is refused because a transfer without an "id" member reads as "" and would
    // otherwise pass the comparison below.
    if (!response.valid || !response.ok || id.isEmpty())
        return std::nullopt;
    const QJsonObject transfer = response.result.value(QStringLiteral("data"))
                                     .toObject()
                                     .value(QStringLiteral("transfer"))
                                     .toObject();
    if (transfer.value(QStringLiteral("id")).toString() != id)
        return std::nullopt;
    return transfer.toVariantMap();
}

} // namespace

// A failed status request shows no error and leaves what is known about the transfer unchanged.
// The queue is pumped in either case, so that one failure does not stop the transfers waiting
// behind it.
void DesktopAppController::applyCloudTransferStatus(const RpcResponse &response)
{
    const QString transferId = m_cloudTransferStatusRequests.take(response.id);
    if (const auto transfer = cloud_answer_transfer(response, transferId)) {
        rememberCloudTransferAvailability(*transfer);
        emit relayStateChanged();
    }
    emit cloudTransfersChanged();
    pumpCloudTransferStatusRequests();
}

void DesktopAppController::applyCloudTransferFocusMetadata(const RpcResponse &response)
{
    m_cloudTransferFocusRequestId.clear();
    // Id and transfer are both forgotten before the answer is examined, so a refused or mismatched
    // answer leaves no focus request behind.
    const QString transferId = std::exchange(m_cloudTransferFocusTransferId, QString());
    if (const auto transfer = cloud_answer_transfer(response, transferId)) {
        m_cloudTransferFocusMetadata = *transfer;
        rememberCloudTransferAvailability(*transfer);
    } else if (!response.valid) {
        // Metadata from an earlier focus request stays in place on failure; only the error text
        // changes. The last branch covers an answer that succeeded but described another transfer
        // or none.
        m_cloudTransfersError = response.local_error;
    } else if (!response.ok) {
        m_cloudTransfersError = response.error_message;
    } else {
        m_cloudTransfersError = tr("Cloud transfer metadata is unavailable.");
    }
    emit cloudTransfersChanged();
}

// Serves list and forget answers alike, because both are expected to carry the saved links. A list
// answer only updates the screen, while a forget answer also drives the queue: success sends the
// next batch, failure drops the rest and reloads the list.
void DesktopAppController::applySavedCloudLinks(const RpcResponse &response, bool forget)
{
    const QJsonValue links = response.result.value(QStringLiteral("links"));
    // An answer marked ok but without an array of links is not taken as an empty list; it is
    // reported as invalid and the links already held stay.
    const bool listed = response.valid && response.ok && links.isArray();
    if (listed) {
        m_savedCloudLinks = links.toArray().toVariantList();
        // A readable list may still come with an error text, so having links does not mean that
        // the error is empty.
        m_savedCloudLinksError = response.result.value(QStringLiteral("error")).toString();
        // A failed forget's text outlives the refresh that followed it.
        if (!forget && m_savedCloudLinksError.isEmpty())
            m_savedCloudLinksError = m_cloudLinksCarriedError;
        // Used once: a failed forget stores its text, the next readable answer may show it, and
        // after that it is gone.
        m_cloudLinksCarriedError.clear();
        const QJsonObject snapshot = response.result.value(QStringLiteral("snapshot")).toObject();
        if (!snapshot.isEmpty())
            applyAgentSnapshot(
                snapshot, json_i64_value(snapshot.value(QStringLiteral("sequence")), 0));
    } else if (response.valid && response.ok) {
        m_savedCloudLinksError = tr("Saved Cloud link storage returned an invalid response.");
    } else {
        m_savedCloudLinksError = response.valid ? response.error_message : response.local_error;
    }

    if (forget) {
        if (listed) {
            sendNextCloudLinksForgetBatch();
        } else {
            // The reload may replace the error text, so the failure is copied before it and put
            // back after it. It is also stored as the carried error, because the reload's answer
            // arrives later and would otherwise blank the message.
            const QString failure = m_savedCloudLinksError;
            // The batches still waiting are given up; going on after a failure could repeat the
            // same error for each of them.
            m_cloudLinksForgetQueue.clear();
            cloudLinksRefresh();
            m_savedCloudLinksError = failure;
            m_cloudLinksCarriedError = failure;
            // After the reload: the reload itself lifts the block an explicit refresh lifts.
            if (m_cloudLinksAutoForgetRunning)
                m_cloudLinksAutoForgetSuspended = true;
        }
        // An id stored here means that another batch is on its way and the automatic run goes on.
        // With none, the run has ended, whether the queue was finished or dropped.
        if (m_cloudLinksForgetRequestId.isEmpty())
            m_cloudLinksAutoForgetRunning = false;
    } else if (m_cloudTransfersVisible && m_savedCloudLinksError.isEmpty() && listed) {
        // Status requests start only from a readable list without an error, and only while the
        // Cloud screen is visible.
        queueCloudTransferStatusRequests();
    }
    emit savedCloudLinksChanged();
    emit cloudTransfersChanged();
    // Comes last, after the run and suspend flags have been settled, so that a new automatic run
    // starts from the outcome of this answer.
    forgetUnavailableCloudLinks();
}

// Which tracked requests an answer belongs to, read before anything is forgotten.
struct DesktopAppController::AgentRequestMatch
{
    // The flags are not exclusive: a vault navigation sets both vault and vaultBrowser, and the
    // newest context refresh sets productContext and latestProductContext. The order in which the
    // handlers test them therefore decides which one acts.
    bool subscribe = false;
    bool power = false;
    bool syncPause = false;
    bool auth = false;
    bool signOut = false;
    bool teamsWorkspaces = false;
    bool teamsSelect = false;
    bool teamsMembers = false;
    bool teamsVaultAccess = false;
    bool teamsAction = false;
    bool relayAction = false;
    bool beginSend = false;
    bool beginReceive = false;
    bool bundleReceive = false;
    bool downloadMetadata = false;
    bool productContext = false;
    // True only for the newest refresh. An answer with productContext alone was overtaken by a
    // later request and must not end that one's loading state.
    bool latestProductContext = false;
    bool cloudOptions = false;
    // The options request remembers the workspace it was made for, and a failure is shown only
    // while that workspace is still the active one.
    QString cloudOptionsWorkspaceId;
    bool cloudList = false;
    bool cloudAction = false;
    bool transferQueue = false;
    bool vaultSyncReview = false;
    bool vault = false;
    bool shareLink = false;
    bool folderUpload = false;
    bool vaultBrowser = false;
    bool moveDestination = false;
    bool latestMoveDestination = false;
    bool move = false;
    bool settingsSave = false;
    bool vaultRefresh = false;
    bool selectWorkspace = false;
    // selectWorkspace without this flag means that the user has switched again since; such an
    // answer is dropped before its snapshot is applied.
    bool latestSelectWorkspace = false;
    bool updateCheck = false;
    bool updateDownload = false;
    bool updateAction = false;
    // What the answer needs of its request, read before the request is forgotten.
    QString receiveLink;
    // Copied because the members are cleared before handleAgentSuccess runs, which still has to
    // compare them with the current selection.
    quint64 sendGeneration = 0;
    QString sendFingerprint;
    QString contextKey;
    bool shareLinkOpens = false;

    [[nodiscard]] bool teams() const
    {
        return teamsWorkspaces || teamsSelect || teamsMembers || teamsVaultAccess || teamsAction;
    }
    // Cloud list and Cloud action are left out since they report through their own error text.
    // Transfer queue actions are included, so their failures appear as a relay error.
    [[nodiscard]] bool relay() const
    {
        return productContext || beginSend || beginReceive || bundleReceive || downloadMetadata
            || relayAction || cloudOptions || transferQueue;
    }
    [[nodiscard]] bool update() const { return updateCheck || updateDownload || updateAction; }
    // The three "latest" flags are not part of this test; handleTrackedAgentResponse checks them
    // beside it, because a newest id can still be stored after its set or hash entry is gone.
    [[nodiscard]] bool any() const
    {
        return subscribe || power || syncPause || auth || signOut || teams() || relay() || cloudList
            || cloudAction || vaultSyncReview || vault || shareLink || folderUpload || vaultBrowser
            || moveDestination || move || settingsSave || vaultRefresh || selectWorkspace
            || update();
    }
};

namespace {

// An idle member is empty, so the first test keeps it from matching whatever the answer brings.
bool same(const QString &field, const QString &id)
{
    return !field.isEmpty() && field == id;
}

} // namespace

// Takes the place of the failure route for an answer lost while the link is being restored. It
// ends waiting states without a general failure report, and gives a message only where the user
// has to know: a send whose outcome is unknown and workspace limits that did not load.
bool DesktopAppController::forgetLostAnswerWhileReconnecting(const RpcResponse &response)
{
    const QString &id = response.id;
    if (same(m_subscribeRequestId, id))
        m_subscribeRequestId.clear();
    // The signal follows the clearing, so that whoever reads the settings in response already
    // finds the request gone.
    if (same(m_powerRequestId, id)) {
        m_powerRequestId.clear();
        emit appSettingsChanged();
    }
    if (same(m_syncPauseSettingRequestId, id)) {
        m_syncPauseSettingRequestId.clear();
        emit appSettingsChanged();
    }
    if (same(m_relayBeginReceiveRequestId, id))
        abandonRelayBeginReceive();
    if (same(m_relayBundleReceiveRequestId, id))
        abandonRelayBundleReceive();
    if (same(m_relayBeginSendRequestId, id)) {
        // The agent may have accepted the transfer before the link broke. The staged files are
        // therefore kept, and the text asks the user to look at the list before sending again,
        // which could create a second transfer.
        m_relayBeginSendRequestId.clear();
        m_relayBeginSendSelectionFingerprint.clear();
        m_relayBeginSendSelectionGeneration = 0;
        clearRelayTransferFocus();
        setRelayError(tr("Zazuv transfer admission is unknown after reconnecting. Check the "
                         "transfer list before retrying."));
        emit relayStateChanged();
    }
    // The hash entry goes for any refresh, but only the newest one, tested second, resets the
    // loading state and schedules a retry.
    if (m_relayContextRequests.remove(id) && same(m_relayContextRequestId, id)) {
        m_relayContextRequestId.clear();
        m_relayContextLoading = false;
        m_relayLimitsLoaded = false;
        scheduleRelayProductContextRetry();
        const QString text = tr("VorlenFile Agent disconnected while loading workspace limits.");
        m_relayContextError = text;
        setRelayFilePassPurchaseRefreshError(text);
        emit relayStateChanged();
    }
    return true;
}

// Works in a fixed order: compare the id with the stored ones, copy what the answer needs from its
// request, clear the matched records, then route. Clearing earlier would lose the copies. Clearing
// later could wipe the id of a follow-up request that a handler has just stored.
void DesktopAppController::handleTrackedAgentResponse(const RpcResponse &response)
{
    const QString &id = response.id;
    AgentRequestMatch match;
    match.subscribe = same(m_subscribeRequestId, id);
    match.power = same(m_powerRequestId, id);
    match.syncPause = same(m_syncPauseSettingRequestId, id);
    match.auth = m_authRequestIds.contains(id);
    match.signOut = same(m_signOutRequestId, id);
    match.teamsWorkspaces = same(m_teamsRefreshWorkspacesRequestId, id);
    match.teamsSelect = same(m_teamsSelectWorkspaceRequestId, id);
    match.teamsMembers = same(m_teamsRefreshMembersRequestId, id);
    match.teamsVaultAccess = same(m_teamsRefreshVaultAccessRequestId, id);
    match.teamsAction = same(m_teamsActionRequestId, id);
    match.relayAction = same(m_relayActionRequestId, id);
    match.beginSend = same(m_relayBeginSendRequestId, id);
    match.beginReceive = same(m_relayBeginReceiveRequestId, id);
    match.bundleReceive = same(m_relayBundleReceiveRequestId, id);
    match.downloadMetadata = same(m_relayDownloadMetadataRequestId, id);
    match.productContext = m_relayContextRequests.contains(id);
    match.latestProductContext = same(m_relayContextRequestId, id);
    match.cloudOptions = same(m_cloudOptionsRequestId, id);
    // Read only on a match, so that the workspace is the one this answer was asked for.
    if (match.cloudOptions)
        match.cloudOptionsWorkspaceId = m_cloudOptionsRequestWorkspaceId;
    match.cloudList = same(m_cloudTransfersListRequestId, id);
    match.cloudAction = m_cloudTransferActionRequests.contains(id);
    match.transferQueue = same(m_transferQueueActionRequestId, id);
    match.vaultSyncReview = same(m_vaultSyncReviewRequestId, id);
    match.vault = m_vaultRequestIds.contains(id);
    match.shareLink = m_vaultShareLinkResolutions.contains(id);
    match.folderUpload = same(m_vaultFolderUploadRequestId, id);
    match.vaultBrowser = same(m_vaultBrowserRequestId, id);
    // The navigation in flight is a vault request even once its id was forgotten.
    match.vault = match.vault || match.vaultBrowser;
    match.moveDestination = m_vaultMoveDestinationRequestIds.contains(id);
    match.latestMoveDestination = same(m_vaultMoveDestinationRequestId, id);
    match.move = same(m_vaultMoveRequestId, id);
    match.settingsSave = same(m_vaultSettingsSaveRequestId, id);
    match.vaultRefresh = same(m_vaultRefreshRequestId, id);
    match.selectWorkspace = m_vaultSelectWorkspaceRequests.contains(id);
    match.latestSelectWorkspace = same(m_vaultSelectWorkspaceRequestId, id);
    match.updateCheck = same(m_updateCheckRequestId, id);
    match.updateDownload = same(m_updateDownloadRequestId, id);
    match.updateAction = same(m_updateActionRequestId, id);
    // An answer that matches nothing ends here without applying its snapshot. That is the usual
    // fate of a request whose id was overwritten by a newer one.
    if (!match.any() && !match.latestProductContext && !match.latestMoveDestination
        && !match.latestSelectWorkspace)
        return;
    match.sendGeneration = m_relayBeginSendSelectionGeneration;
    match.sendFingerprint = m_relayBeginSendSelectionFingerprint;
    // A single and a bundle receive keep their links in different members, and the matched request
    // decides which one is copied.
    if (match.beginReceive)
        match.receiveLink = m_relayBeginReceiveLink;
    else if (match.bundleReceive)
        match.receiveLink = m_relayBundleReceiveLink;
    // value gives an empty key, and false on the next line, when the id is not in the hash, so the
    // copies need no match test.
    match.contextKey = m_relayContextRequests.value(id);
    match.shareLinkOpens = m_vaultShareLinkResolutions.value(id);

    // Only lost answers are diverted. An answer that did arrive during the reconnect takes the
    // normal route below.
    if (m_agentReconnecting && !response.valid) {
        forgetLostAnswerWhileReconnecting(response);
        return;
    }

    const bool succeeded = response.valid && response.ok;
    // A failed subscription concerns the link itself rather than one feature. Its text decides
    // between an immediate disconnect with an error and a grace period of further attempts, and
    // nothing else of the answer is used.
    if (match.subscribe && !succeeded) {
        m_subscribeRequestId.clear();
        if (m_agentReconnecting && !response.valid)
            return;
        const QString message
            = (response.valid ? response.error_message : response.local_error).trimmed();
        if (agent_ipc_failure_requires_immediate_error(message))
            setAgentDisconnected(safe_agent_ipc_error(message));
        else
            beginAgentReconnectGrace(true);
        return;
    }

    // Forget every matched record.
    if (match.subscribe)
        m_subscribeRequestId.clear();
    // The busy state of a setting ends here for success and failure alike, which is why
    // routeAgentFailure has nothing left to do for the power request.
    if (match.power) {
        m_powerRequestId.clear();
        emit appSettingsChanged();
    }
    if (match.syncPause) {
        m_syncPauseSettingRequestId.clear();
        emit appSettingsChanged();
    }
    m_authRequestIds.remove(id);
    if (match.signOut)
        m_signOutRequestId.clear();
    if (match.teamsWorkspaces)
        m_teamsRefreshWorkspacesRequestId.clear();
    if (match.teamsSelect)
        m_teamsSelectWorkspaceRequestId.clear();
    if (match.teamsMembers)
        m_teamsRefreshMembersRequestId.clear();
    if (match.teamsVaultAccess)
        m_teamsRefreshVaultAccessRequestId.clear();
    if (match.teamsAction)
        m_teamsActionRequestId.clear();
    if (match.relayAction)
        m_relayActionRequestId.clear();
    // The three members describe one request and are cleared together. The selection itself stays
    // until handleAgentSuccess has seen that the send was accepted.
    if (match.beginSend) {
        m_relayBeginSendRequestId.clear();
        m_relayBeginSendSelectionFingerprint.clear();
        m_relayBeginSendSelectionGeneration = 0;
        emit relayStateChanged();
    }
    if (match.beginReceive) {
        m_relayBeginReceiveRequestId.clear();
        m_relayBeginReceiveLink.clear();
        emit relayStateChanged();
    }
    if (match.bundleReceive) {
        m_relayBundleReceiveRequestId.clear();
        m_relayBundleReceiveLink.clear();
        // A bundle receive ends the metadata busy state here already, before it is known whether
        // the answer is a success.
        m_relayDownloadMetadataRetrying = false;
        setRelayDownloadMetadataBusy(false);
        emit relayStateChanged();
    }
    if (match.downloadMetadata)
        m_relayDownloadMetadataRequestId.clear();
    if (match.productContext)
        m_relayContextRequests.remove(id);
    // An older refresh does not match this flag, so its answer leaves the id of the newer one in
    // place.
    if (match.latestProductContext)
        m_relayContextRequestId.clear();
    if (match.cloudOptions)
        m_cloudOptionsRequestId.clear();
    if (match.cloudList) {
        m_cloudTransfersListRequestId.clear();
        m_cloudTransfersLoading = false;
    }
    // The record and the id of the row being acted on go together, so the row does not stay marked
    // as busy after a failure.
    if (match.cloudAction) {
        m_cloudTransferActionRequests.remove(id);
        m_cloudTransfersActionId.clear();
    }
    if (match.transferQueue)
        m_transferQueueActionRequestId.clear();
    if (match.vaultSyncReview)
        m_vaultSyncReviewRequestId.clear();
    m_vaultRequestIds.remove(id);
    m_vaultShareLinkResolutions.remove(id);
    if (match.folderUpload) {
        m_vaultFolderUploadRequestId.clear();
        clearVaultFolderUploadPreparing(true);
    }
    // The navigation ends through its own reset, which needs the id it compares.
    if (match.vaultBrowser && !finishVaultNavigationRequest(id))
        m_vaultBrowserRequestId.clear();
    if (match.moveDestination)
        m_vaultMoveDestinationRequestIds.remove(id);
    if (match.latestMoveDestination)
        m_vaultMoveDestinationRequestId.clear();
    if (match.move)
        m_vaultMoveRequestId.clear();
    if (match.settingsSave)
        m_vaultSettingsSaveRequestId.clear();
    if (match.vaultRefresh)
        m_vaultRefreshRequestId.clear();
    if (match.selectWorkspace)
        m_vaultSelectWorkspaceRequests.remove(id);
    if (match.latestSelectWorkspace)
        m_vaultSelectWorkspaceRequestId.clear();
    if (match.updateCheck)
        m_updateCheckRequestId.clear();
    if (match.updateDownload)
        m_updateDownloadRequestId.clear();
    if (match.updateAction)
        m_updateActionRequestId.clear();
    // A superseded workspace switch is dropped.
    if (match.selectWorkspace && !match.latestSelectWorkspace)
        return;

    // Handled apart from the other relay failures, since it needs the workspace of the request in
    // order to ignore a failure for one the user has left.
    if (match.cloudOptions && (!response.valid || !response.ok)) {
        applyCloudOptionsFailure(match.cloudOptionsWorkspaceId,
            (response.valid ? response.error_message : response.local_error).trimmed(),
            response.valid);
        return;
    }
    if (!response.valid) {
        // The last argument tells the route whether the agent refused, true, or whether no proper
        // answer arrived, false; the fallback texts differ between the two.
        routeAgentFailure(match, match.contextKey, response.local_error.trimmed(), false);
        return;
    }
    if (!response.ok) {
        routeAgentFailure(match, match.contextKey, response.error_message.trimmed(), true);
        return;
    }
    // Reaching this point means that the call itself succeeded. The result can still hold ok false
    // for the action, which the success handlers test on their own.
    handleAgentSuccess(response, match);
}

void DesktopAppController::clearRelayStagedSelection()
{
    // The flag is raised before this side drops its pointer; after the reset there would be no way
    // left to tell a running scan to stop.
    if (m_relayScanCancel)
        m_relayScanCancel->store(true);
    m_relayScanCancel.reset();
    m_relayStagedFiles.clear();
    m_relayStagedTreeManifest = QJsonObject();
    m_relaySelectionPaths.clear();
    m_relayHasStagedFile = false;
    m_relayStagedFileCount = 0;
    m_relayStagedFileName.clear();
    m_relayStagedFilePath.clear();
    m_relayStagedFileSize = 0;
    m_relayStagedRawSize = 0;
    m_relayStagedSummary.clear();
    m_relayStagedFileList.clear();
    m_relaySelectionScanning = false;
    m_relaySelectionOmissions.clear();
    m_relayOmissionsAccepted = false;
    // Marks everything tied to the old selection as outdated. A send made at generation 4 whose
    // files are then replaced finds 5 or more when its answer arrives, and so leaves the new files
    // alone.
    ++m_relaySelectionGeneration;
    resetRelayUploadOptions();
}

// Another account, session or workspace: nothing the Cloud screens hold or await still applies.
void DesktopAppController::invalidateCloudTransferManagementState(bool resetAvailability)
{
    // Moves a pending id to the ignored set and empties the member in one step. The request cannot
    // be recalled, so its late answer has to be recognised and dropped.
    const auto abandon = [this](QString &id) {
        if (!id.isEmpty())
            m_cloudIgnoredRequestIds.insert(std::exchange(id, QString()));
    };
    // Several actions and status requests can be in flight, so each key is marked before the hash
    // is cleared; after clearing, the ids would be lost.
    for (auto it = m_cloudTransferActionRequests.constBegin();
         it != m_cloudTransferActionRequests.constEnd(); ++it)
        m_cloudIgnoredRequestIds.insert(it.key());
    m_cloudTransferActionRequests.clear();
    for (auto it = m_cloudTransferStatusRequests.constBegin();
         it != m_cloudTransferStatusRequests.constEnd(); ++it)
        m_cloudIgnoredRequestIds.insert(it.key());
    m_cloudTransferStatusRequests.clear();
    abandon(m_cloudOptionsRequestId);
    abandon(m_cloudTransfersListRequestId);
    abandon(m_cloudTransferFocusRequestId);
    abandon(m_cloudLinksListRequestId);
    abandon(m_cloudLinksForgetRequestId);
    m_cloudTransferFocusTransferId.clear();

    const QUrl origin = cloudTransferAvailabilityOrigin();
    // What is known about used downloads and unavailable links belongs to a service origin, not to
    // a workspace. It survives a workspace change unless the origin differs or the caller asks for
    // a reset.
    if (resetAvailability || origin != m_cloudAvailabilityOrigin) {
        m_cloudAvailabilityOrigin = origin;
        m_cloudDownloadsUsed.clear();
        m_cloudLinksUnavailable.clear();
        // The transfer model has its own copy of both sets, so it is emptied as well and the rows
        // are rebuilt to match.
        m_relayTransfers.setCloudDownloadsUsed({});
        m_relayTransfers.setCloudLinksUnavailable({});
        refreshTransferQueueModelNow();
    }

    m_cloudAvailabilityDetails.clear();
    m_cloudTransferStatusQueue.clear();
    m_cloudLinksForgetQueue.clear();
    m_cloudLinksCarriedError.clear();
    m_cloudLinksAutoForgetRunning = false;
    m_cloudLinksAutoForgetSuspended = false;
    // Emptying the query also stops a delayed refresh: refreshCloudTransfersAfterAction compares
    // the scope it captured with this member and gives up when they differ.
    m_cloudTransfersQuery = {};

    m_cloudTransfers.clear();
    m_cloudTransferFocusMetadata.clear();
    m_cloudTransfersCursor.clear();
    m_cloudTransfersHasMore = false;
    m_cloudTransfersLoadMore = false;
    m_cloudTransfersLoading = false;
    m_cloudTransfersError.clear();
    m_cloudTransfersActionId.clear();
    m_savedCloudLinks.clear();
    m_savedCloudLinksError.clear();
    // Options fetched for the old scope no longer count as verified, and the offers and
    // eligibility held with them are reset too.
    m_relayCloudOptionsVerified = false;
    m_cloudOptions = {};

    // The signals come after the last member has been reset, so that no listener sees a mix of old
    // and new state.
    emit cloudTransfersChanged();
    emit relayStateChanged();
    emit savedCloudLinksChanged();
    emit cloudTransferManagementScopeChanged();
}

// Chooses the next step of a download from its metadata: ask for a password, ask for a folder, ask
// where to save one file, or report an error. The busy state ends first, since each of these hands
// control back to the user or stops.
void DesktopAppController::applyDownloadMetadata(const QJsonObject &metadata)
{
    setRelayDownloadMetadataBusy(false);
    // Copied because the branches below clear the member and still pass the link on with their
    // signals.
    const QString link = m_relayDownloadMetadataLink;
    const bool ok = metadata.value(QStringLiteral("ok")).toBool();
    if (metadata.value(QStringLiteral("error_code")).toString()
            == QLatin1String("cloud_transfer_password_required")
        && metadata.value(QStringLiteral("password_required")).toBool() && !link.isEmpty()) {
        m_relayDownloadPasswordLink = link;
        m_relayDownloadPasswordRequested = true;
        // Asked again right after a password went out: that password was refused.
        m_relayDownloadPasswordError = m_relayDownloadSubmittedPassword.isEmpty()
            ? QString()
            : tr("Password was not accepted. Try again.");
        // Dropped once it has decided the wording, so that a later first prompt does not read as a
        // refused password. The metadata link is kept in this branch, because the same link is
        // read again with the password.
        m_relayDownloadSubmittedPassword.clear();
        setRelayReceiveError(QString());
        emit relayStateChanged();
    } else if (ok && metadata.value(QStringLiteral("requires_directory")).toBool()) {
        // The link moves from the metadata step to the folder step before the signal is sent, so a
        // listener that answers at once finds it in place.
        m_relayBundleDirectoryLink = link;
        m_relayDownloadPasswordLink.clear();
        m_relayDownloadPasswordError.clear();
        m_relayDownloadPasswordRequested = false;
        m_relayDownloadMetadataLink.clear();
        setRelayReceiveError(QString());
        emit relayStateChanged();
        emit relayBundleDownloadDirectoryRequested(
            link, suggested_download_folder_url(m_relayLastDownloadFolder));
    } else if (ok) {
        // The name comes from the answer, so it is reduced to a plain file name before being
        // joined to a folder.
        const QString name = safe_relay_download_file_name(
            metadata.value(QStringLiteral("file_name")).toString());
        m_relayDownloadMetadataLink.clear();
        setRelayReceiveError(QString());
        emit relayDownloadSaveRequested(link,
            suggested_download_file_url(name, m_relayLastDownloadFolder),
            suggested_download_folder_url(m_relayLastDownloadFolder), name);
    } else {
        // Ends the whole preparation, and only then sets the error text.
        relayResetDownloadPreparation();
        setRelayReceiveError(fallback_error(metadata.value(QStringLiteral("error")).toString(),
            tr("Could not read the Zazuv download filename.")));
    }
}

void DesktopAppController::applyCloudTransfersPage(const QJsonObject &result)
{
    const QJsonObject data = result.value(QStringLiteral("data")).toObject();
    const QJsonValue transfers = data.value(QStringLiteral("transfers"));
    const QJsonValue cursor = data.value(QStringLiteral("cursor"));
    // The service writes a null cursor on its last page; anything else but text is broken.
    if (!transfers.isArray() || (!cursor.isUndefined() && !cursor.isNull() && !cursor.isString())) {
        // A broken page is dropped as a whole; the rows and the cursor held so far stay.
        m_cloudTransfersError = tr("Cloud transfer management returned an invalid page.");
        emit cloudTransfersChanged();
        return;
    }
    // Loading more continues the present list, while any other request starts from an empty one
    // and so replaces it.
    QVariantList list = m_cloudTransfersLoadMore ? m_cloudTransfers : QVariantList();
    // Maps each id to its row so that a repeated transfer is updated in place. A list of A and B
    // followed by a page with a newer B and C gives A, the newer B, C, with no duplicate row.
    QHash<QString, qsizetype> index;
    for (qsizetype i = 0; i < list.size(); ++i)
        index.insert(list.at(i).toMap().value(QStringLiteral("id")).toString(), i);
    for (const QJsonValue &value : transfers.toArray()) {
        const QVariantMap transfer = value.toObject().toVariantMap();
        const QString id = transfer.value(QStringLiteral("id")).toString();
        // A transfer without an id could be neither merged nor acted on later, so it is left out.
        if (id.isEmpty())
            continue;
        rememberCloudTransferAvailability(transfer);
        if (const auto it = index.constFind(id); it != index.constEnd()) {
            list[it.value()] = transfer;
        } else {
            index.insert(id, list.size());
            list.append(transfer);
        }
    }
    m_cloudTransfers = list;
    // A null or missing cursor reads as "", which makes the next line report that there are no
    // more pages.
    m_cloudTransfersCursor = cursor.toString();
    m_cloudTransfersHasMore = !m_cloudTransfersCursor.isEmpty();
    m_cloudTransfersLoadMore = false;
    emit cloudTransfersChanged();
}

// The options are asked for in the background, on every snapshot until they are in and after
// each workspace change: a failure for a workspace since left tells the user nothing.
void DesktopAppController::applyCloudOptionsFailure(
    const QString &workspaceId, const QString &failure, bool wellFormed)
{
    if (workspaceId != activeWorkspaceId())
        return;
    QString text = failure;
    if (text.isEmpty())
        text = wellFormed ? tr("Could not update Zazuv transfers.")
                          : tr("Could not contact VorlenFile Agent.");
    setRelayError(text);
    // Marks the error as coming from the options request, so that a later successful options
    // answer can take it back.
    m_relayErrorFromCloudOptions = true;
}

// Clears the relay error only when the options request put it there; an error of another relay
// action stays visible.
void DesktopAppController::clearCloudOptionsRelayError()
{
    if (m_relayErrorFromCloudOptions)
        setRelayError(QString());
}

// Replaces the Cloud offers, eligibility and retention limits with those of the answer, then fits
// the current retention choice to the new limits. The limits are computed first, since the choice
// is cut down to them.
void DesktopAppController::applyCloudOptions(const QJsonObject &result)
{
    clearCloudOptionsRelayError();
    constexpr int kWeek = 604800;
    constexpr int kDay = 86400;
    if (m_relayTransportMode == QLatin1String("cloud_backed"))
        clearRelayFilePassConfirmation();
    const QJsonObject options = result.value(QStringLiteral("options")).toObject();
    const QJsonObject enabled = options.value(QStringLiteral("enabled")).toObject();
    const QJsonObject preview = options.value(QStringLiteral("preview")).toObject();
    const QJsonObject funding = preview.value(QStringLiteral("funding")).toObject();
    // Without an "ok" member the options count as verified when there are any at all; an explicit
    // false wins over their presence.
    m_relayCloudOptionsVerified = result.value(QStringLiteral("ok")).toBool(!options.isEmpty());

    m_cloudOptions.offerFilePass = enabled.value(QStringLiteral("dero_zaru")).toBool();
    m_cloudOptions.offerFree = enabled.value(QStringLiteral("free_account")).toBool();
    m_cloudOptions.offerSubscription = enabled.value(QStringLiteral("relay_subscription")).toBool();
    m_cloudOptions.signedIn = preview.value(QStringLiteral("authenticated")).toBool();
    // Reads signedIn, so that member has to be set before the first call. Without a signed-in
    // preview no funding kind is eligible, whatever the answer lists.
    const auto eligible = [&](const char *kind) {
        return m_cloudOptions.signedIn
            && funding.value(QLatin1String(kind))
                   .toObject()
                   .value(QStringLiteral("eligible"))
                   .toBool();
    };
    m_cloudOptions.eligibleFilePass = eligible("dero_zaru");
    m_cloudOptions.eligibleFree = eligible("free_account");
    m_cloudOptions.eligibleSubscription = eligible("relay_subscription");
    m_cloudOptions.storage = m_cloudOptions.signedIn
        ? preview.value(QStringLiteral("storage")).toObject()
        : QJsonObject();
    m_cloudOptions.relay
        = m_cloudOptions.signedIn ? preview.value(QStringLiteral("relay")).toObject() : QJsonObject();

    const auto seconds = [&](const char *key) {
        return json_i64_value(options.value(QLatin1String(key)), kWeek);
    };
    // Never less than a week, even if the service states a shorter maximum. Together with the rule
    // for the minimum this gives minimum <= week <= maximum, the order std::clamp requires.
    const qint64 maximum = std::max<qint64>(seconds("max_retention_seconds"), kWeek);
    const qint64 minimumValue = seconds("min_retention_seconds");
    // A minimum outside one day to one week is replaced by a week. A stated 3600 becomes 604800,
    // and a default of 172800 is then raised to 604800; with a minimum of 86400 that default stays
    // 172800.
    const qint64 minimum = minimumValue >= kDay && minimumValue <= kWeek ? minimumValue : kWeek;
    const qint64 defaultRetention
        = std::clamp<qint64>(seconds("default_expiry_seconds"), minimum, maximum);
    // The seconds are computed in 64 bits but stored as int, so they are capped before the cast
    // rather than wrapped by it.
    m_relayCloudServerMaximumRetentionSeconds = static_cast<int>(std::min<qint64>(maximum, INT_MAX));
    m_relayCloudServerMinimumRetentionSeconds = static_cast<int>(minimum);
    m_relayCloudDefaultRetentionSeconds
        = static_cast<int>(std::min<qint64>(defaultRetention, INT_MAX));

    const int before = m_relayCloudRetentionSeconds;
    // A retention the user chose is kept and only lowered to the new maximum. One that was not
    // chosen follows the service's default.
    if (defaultRetention < 1 || m_relayCloudRetentionChosen) {
        if (m_relayCloudRetentionSeconds > m_relayCloudServerMaximumRetentionSeconds)
            m_relayCloudRetentionSeconds = m_relayCloudServerMaximumRetentionSeconds;
    } else {
        m_relayCloudRetentionSeconds = static_cast<int>(std::min<qint64>(defaultRetention, INT_MAX));
    }
    // Agreeing to the policy covered the retention shown then, not a changed one.
    if (m_relayCloudRetentionSeconds != before)
        m_relayCloudPolicyAccepted = false;
    applyRelayCloudFundingDefault();
    normalizeRelayCloudRetention();
    emit relayStateChanged();
}

// Runs the follow-up of each matched request. Cloud lists, actions and options, share links and a
// refused workspace switch return before the snapshot is applied; the others fall through to it.
// Their remaining steps come afterwards, because they read state and error texts that the snapshot
// may have changed.
void DesktopAppController::handleAgentSuccess(
    const RpcResponse &response, const AgentRequestMatch &match)
{
    const QJsonObject &result = response.result;
    if (match.cloudList) {
        applyCloudTransfersPage(result);
        return;
    }
    if (match.cloudAction) {
        m_cloudTransfersError.clear();
        emit cloudTransfersChanged();
        const QJsonObject scope = m_cloudTransfersQuery;
        const QString focusId
            = m_cloudTransferFocusMetadata.value(QStringLiteral("id")).toString();
        // The list is reloaded on a later turn of the event loop, with the query and focus
        // captured now. Changes made in between are caught by the comparison in
        // refreshCloudTransfersAfterAction.
        QTimer::singleShot(
            0, this, [this, scope, focusId] { refreshCloudTransfersAfterAction(scope, focusId); });
        return;
    }
    // Does not return: the snapshot in the same answer is still applied below.
    if (match.downloadMetadata)
        applyDownloadMetadata(result.value(QStringLiteral("download_metadata")).toObject());
    if (match.cloudOptions) {
        applyCloudOptions(result);
        return;
    }
    if (match.beginSend) {
        // The files are released only once the agent has accepted the send. After a refusal they
        // stay staged, so the user can try again.
        if (result.value(QStringLiteral("ok")).toBool()) {
            // The user may have staged other files meanwhile; those stay.
            if (m_relaySelectionGeneration == match.sendGeneration
                && relayStagedSelectionFingerprint() == match.sendFingerprint)
                clearRelayStagedSelection();
            setRelayError(QString());
            emit relayStateChanged();
            acknowledgeRelayTransferStart(QStringLiteral("send"), QString());
        } else {
            clearRelayTransferFocus();
            QString error;
            // The first text that is not blank wins, from the most direct source to the most
            // general; if all three are blank the fixed message is used.
            for (const QString &text :
                { result.value(QStringLiteral("error")).toString(),
                    result.value(QStringLiteral("safe_error_message")).toString(),
                    result.value(QStringLiteral("snapshot"))
                        .toObject()
                        .value(QStringLiteral("relay"))
                        .toObject()
                        .value(QStringLiteral("error"))
                        .toString() }) {
                error = text.trimmed();
                if (!error.isEmpty())
                    break;
            }
            setRelayError(
                fallback_error(error, tr("VorlenFile Agent could not begin this Zazuv transfer.")));
        }
        // The snapshot of this answer may already send the forced refresh (its teams section
        // comes first); a second one would read the same limits again.
        if (m_relayLimitsForceRefresh)
            QTimer::singleShot(0, this, [this, pending = m_relayContextRequestId] {
                // A different id that is not empty means that a newer refresh has been sent since
                // this answer, and its result is enough.
                if (!m_relayContextRequestId.isEmpty() && m_relayContextRequestId != pending)
                    return;
                m_relayLimitsForceRefresh = true;
                refreshRelayProductContextForActiveWorkspace();
            });
    }
    if (match.latestSelectWorkspace) {
        // Only an explicit false counts as a refused switch; a missing member is taken as success.
        // On refusal the snapshot is skipped and the earlier workspace comes back.
        if (!result.value(QStringLiteral("ok")).toBool(true)) {
            restorePreviousVaultWorkspace(tr("Could not switch Vault workspace."));
            return;
        }
        // With both ids cleared the switch is final, so there is nothing left to roll back to when
        // the snapshot is applied.
        m_vaultPendingWorkspaceSelectionId.clear();
        m_vaultPreviousWorkspaceId.clear();
    }
    if (match.vaultSyncReview) {
        m_vaultSyncReviewActionError = result.value(QStringLiteral("ok")).toBool()
            ? QString()
            : tr("Could not clear failed Vault Sync transfers.");
        emit vaultSyncReviewActionStateChanged();
    }
    if (match.shareLink) {
        applyVaultShareLink(result, match.shareLinkOpens);
        return;
    }

    const bool signOut = match.signOut;
    const QJsonObject snapshot = response.result.value(QStringLiteral("snapshot")).toObject();
    // An answer without a snapshot member, or with an empty one, is itself read as the snapshot.
    const QJsonObject applied = snapshot.isEmpty() ? response.result : snapshot;
    // Only the snapshot answering the user's own sign-out may end a sign-in under way.
    m_signOutAcknowledged = signOut && response.result.value(QStringLiteral("ok")).toBool();
    applyAgentSnapshot(
        applied, json_i64_value(response.result.value(QStringLiteral("sequence")), 0));
    // Lowered right after the call, so that snapshots arriving later on their own are not taken
    // for the answer to a sign-out.
    m_signOutAcknowledged = false;

    // Here a missing "ok" counts as failure, unlike the workspace and settings checks, which
    // default to true.
    const bool ok = result.value(QStringLiteral("ok")).toBool();
    // The snapshot may have brought a more exact receive error; the general text is set only when
    // there is none.
    if (match.beginReceive) {
        if (ok)
            acknowledgeRelayTransferStart(QStringLiteral("receive"), match.receiveLink);
        else if (m_relayReceiveError.isEmpty())
            setRelayReceiveError(tr("Could not start the download. Try again."));
    }
    if (match.bundleReceive) {
        if (ok) {
            emit relayBundleDownloadQueued(match.receiveLink);
            acknowledgeRelayTransferStart(QStringLiteral("receive"), match.receiveLink);
        } else if (m_relayReceiveError.isEmpty()) {
            setRelayReceiveError(tr("Could not start the batch download. Try again."));
        }
    }
    // The failure is shown only if this was the newest refresh, its key still fits the present
    // context, and the snapshot has not supplied usable limits all the same.
    if (match.latestProductContext && match.contextKey == currentRelayProductContextKey() && !ok
        && !relayProductContextReady()) {
        const QJsonObject relay = snapshot.value(QStringLiteral("relay")).toObject();
        m_relayContextLoading = false;
        m_relayLimitsLoaded = false;
        scheduleRelayProductContextRetry();
        // Looks for a text in the product context first, then in the relay section, and uses the
        // fixed message last.
        m_relayContextError = fallback_error(relay.value(QStringLiteral("product_context"))
                                                 .toObject()
                                                 .value(QStringLiteral("error"))
                                                 .toString(),
            fallback_error(relay.value(QStringLiteral("error")).toString(),
                tr("Could not load workspace limits. Try again.")));
        setRelayFilePassPurchaseRefreshError(m_relayContextError);
        emit relayStateChanged();
        emit vaultStateChanged();
    }
    // Placed after the snapshot so that the reconnect is completed on fresh state.
    if (match.subscribe && m_agentReconnectSnapshotPending)
        completeAgentReconnectSnapshot();
    // A picker opened in another workspace shows nothing of this one.
    if (match.latestMoveDestination && vaultMoveMode()
        && m_vaultMoveWorkspaceId == m_vaultActiveWorkspaceId)
        applyVaultMoveDestination(result);
    if (match.move && vaultMoveMode()) {
        // A finished move closes the picker. After a failure it stays open and shows the vault
        // error there, so another destination can be tried.
        if (ok)
            vaultCancelMove();
        else
            setVaultMoveDestinationError(
                fallback_error(m_vaultError, tr("Could not move Vault items.")));
    }
    // A result without an "ok" member counts as saved or refreshed, since the call itself
    // succeeded.
    const bool settingsOk = result.value(QStringLiteral("ok")).toBool(true);
    if (match.settingsSave)
        emit vaultSettingsSaveFinished(settingsOk);
    if (match.vaultRefresh)
        emit vaultSettingsRefreshFinished(settingsOk);

    if (match.updateAction && m_updateInstalling
        && m_updateInstallMethod == QLatin1String("package_manager")) {
        // The install state ends either way. On success the application then quits and leaves the
        // work to the system updater; on failure it keeps running and shows why.
        m_updateInstalling = false;
        if (response.result.value(QStringLiteral("ok")).toBool()) {
            m_updateError.clear();
            m_updateStatusText = tr("System updater started");
            emit updateStateChanged();
            quitApplicationSoon();
        } else {
            if (m_updateError.trimmed().isEmpty())
                m_updateError = tr("Could not start the system package manager.");
            m_updateStatusText = tr("System updater launch failed");
            emit updateStateChanged();
        }
    }
    if (match.vault)
        flushPendingVaultRefresh();
    if (match.signOut) {
        // Only a sign-out the agent confirmed forgets the account's remembered Vault password.
        if (ok)
            removeRememberedVaultPasswordByKey(m_signOutVaultPasswordKey);
        // Dropped after a refusal too, so that a later sign-out cannot remove a password under an
        // outdated key.
        m_signOutVaultPasswordKey.clear();
    }
}

void DesktopAppController::refreshCloudTransfersAfterAction(
    const QJsonObject &scope, const QString &focusId)
{
    // The user may have changed the filters or signed out meanwhile.
    if (scope != m_cloudTransfersQuery || !m_signedIn)
        return;
    // The query holds its numbers as text; anything that is not a decimal int reads as 0.
    const auto number = [&scope](const char *key) {
        bool parsed = false;
        const int value = scope.value(QLatin1String(key)).toString().toInt(&parsed, 10);
        return parsed ? value : 0;
    };
    cloudTransfersRefresh(number("funding"), number("cleanup_state"),
        scope.value(QStringLiteral("sort")).toString());
    // Asked for again because the action may have changed the transfer whose details are on
    // screen.
    if (!focusId.isEmpty())
        cloudTransfersFocusMetadata(focusId);
}

// Finishes a request for a share link by opening the link or copying it, as the caller chose when
// asking. Either success clears the vault error, and each failure has its own text.
void DesktopAppController::applyVaultShareLink(const QJsonObject &result, bool open)
{
    setVaultActionBusy(false);
    // Without a resolver there is no configuration to allow plain local HTTP, so the stricter rule
    // applies.
    const bool allowLocalHttp = m_resolver && m_resolver->config().allow_local_http;
    const QUrl url(result.value(QStringLiteral("share_url")).toString().trimmed());
    // The link must pass the URL rule before it is opened or copied; one that fails is treated
    // like a link that could not be recovered, even if the result says ok.
    const bool usable = !url.isEmpty() && vorlen::desktop::desktop_url_is_allowed(url, allowLocalHttp);
    if (result.value(QStringLiteral("ok")).toBool() && usable) {
        if (open)
            setVaultError(
                openExternalUrl(url) ? QString() : tr("Could not open the share link."));
        else
            setVaultError(copyTextThroughClipboardWriter(url.toString())
                    ? QString()
                    : tr("Could not copy the share link."));
    } else {
        setVaultError(fallback_error(result.value(QStringLiteral("error")).toString(),
            tr("Could not recover the share link.")));
    }
    flushPendingVaultRefresh();
}

// The new folder is shown only if the result says ok and its browser can be decoded. Otherwise the
// loading state ends here and the text depends on the case: an ok result without a readable
// browser counts as a loading error, a refusal as a browsing error.
void DesktopAppController::applyVaultMoveDestination(const QJsonObject &result)
{
    const std::optional<vorlen::desktop::vault::VaultBrowser> browser
        = vorlen::desktop::vault::vault_browser_from_json(
            result.value(QStringLiteral("move_destination_browser")).toObject());
    const bool ok = result.value(QStringLiteral("ok")).toBool();
    if (ok && browser) {
        applyVaultMoveDestinationBrowser(*browser);
        return;
    }
    m_vaultMoveDestinationLoading = false;
    m_vaultMoveDestinationError = fallback_error(
        result.value(QStringLiteral("move_destination_error")).toString(),
        ok ? tr("Could not load Vault folders.") : tr("Could not browse the move destination."));
    emit vaultStateChanged();
}

void DesktopAppController::setVaultMoveDestinationError(const QString &text)
{
    // Setting the same text again sends no signal, which spares the vault screen a needless
    // update.
    if (m_vaultMoveDestinationError == text)
        return;
    m_vaultMoveDestinationError = text;
    emit vaultStateChanged();
}

// Turns a failed request into the error and idle state of its feature. The branches form one
// chain, so the first match handles the failure and the order matters when several flags are set.
// The signals for a finished settings save or refresh come after the chain, since those requests
// can match a branch as well.
void DesktopAppController::routeAgentFailure(const AgentRequestMatch &match,
    const QString &requestedContextKey, const QString &failure, bool wellFormed)
{
    // An answer that never arrived always reads the same; a refusal falls back per feature.
    const auto message = [&](const QString &featureDefault) {
        // A text that came with the failure is used first. Without one, a refusal gives the
        // feature's own default and a lost answer gives the contact message; a refusal without a
        // default gives an empty text.
        if (!failure.isEmpty())
            return failure;
        if (!wellFormed || featureDefault.isEmpty())
            return wellFormed ? QString() : tr("Could not contact VorlenFile Agent.");
        return featureDefault;
    };
    // The vault screen reads a request lost with the agent link as the agent being out of reach,
    // not in the IPC client's own words.
    const auto vaultMessage = [&](const QString &featureDefault) {
        if (!wellFormed && agent_ipc_link_lost(failure))
            return tr("Could not contact VorlenFile Agent.");
        return message(featureDefault);
    };

    if (match.auth) {
        const QString m = message(tr("Could not update sign-in state."));
        setAuthBusy(false);
        setAuthError(m);
        if (match.signOut) {
            setStatusText(tr("Sign out failed"));
            // Only the key is dropped here: the sign-out was not confirmed, so the remembered
            // password itself is kept.
            m_signOutVaultPasswordKey.clear();
        } else {
            setStatusText(tr("Sign in failed"));
        }
    } else if (match.teams()) {
        const QString m = message(tr("Could not update team workspaces."));
        // Each kind of team request ends only its own loading state, so a failed member list does
        // not stop the indicator of a workspace refresh.
        if (match.teamsMembers) {
            setTeamMembersLoading(false);
            setTeamMembersError(m);
        } else if (match.teamsVaultAccess) {
            setTeamVaultAccessLoading(false);
            setTeamVaultAccessError(m);
        } else if (match.teamsAction) {
            setTeamsActionBusy(false);
            setTeamsActionMessageForSurface(m_teamsActionSurface, m, true);
        } else {
            setTeamsLoading(false);
            setTeamsError(m);
        }
    } else if (match.power) {
        // The setting's busy state already ended.
    } else if (match.vaultSyncReview) {
        m_vaultSyncReviewActionError = message(tr("Could not clear failed Vault Sync transfers."));
        emit vaultSyncReviewActionStateChanged();
    } else if (match.cloudList || match.cloudAction) {
        m_cloudTransfersError = message(tr("Could not manage Cloud transfers."));
        emit cloudTransfersChanged();
    } else if (match.relay()) {
        const QString m = message(tr("Could not update Zazuv transfers."));
        if (match.productContext || match.latestProductContext) {
            // A failure of an older refresh, or of one for another context, changes nothing,
            // because the newer request will report its own result.
            if (match.latestProductContext
                && requestedContextKey == currentRelayProductContextKey()) {
                m_relayContextLoading = false;
                m_relayLimitsLoaded = false;
                scheduleRelayProductContextRetry();
                m_relayContextError = m;
                setRelayFilePassPurchaseRefreshError(m);
                emit relayStateChanged();
                emit vaultStateChanged();
            }
        } else if (match.beginSend) {
            clearRelayTransferFocus();
            setRelayError(m);
        } else if (match.downloadMetadata || match.bundleReceive || match.beginReceive) {
            // Only the metadata step resets the preparation; a failed receive keeps it and just
            // ends the busy state and shows the text.
            if (match.downloadMetadata)
                relayResetDownloadPreparation();
            setRelayDownloadMetadataBusy(false);
            setRelayReceiveError(m);
        } else {
            setRelayError(m);
        }
    } else if (match.moveDestination || match.latestMoveDestination) {
        // An answer for a folder the user has already navigated away from, or for a closed picker,
        // shows nothing. The held-back vault refresh is still released below.
        if (match.latestMoveDestination && vaultMoveMode()) {
            m_vaultMoveDestinationLoading = false;
            m_vaultMoveDestinationError = vaultMessage(tr("Could not load Vault folders."));
            emit vaultStateChanged();
        }
        flushPendingVaultRefresh();
    } else if (match.vault || match.selectWorkspace || match.latestSelectWorkspace) {
        const QString m = vaultMessage(tr("Could not update Vault."));
        // A failed switch goes back to the earlier workspace, with the message shown there,
        // instead of resetting the separate vault indicators.
        if (match.latestSelectWorkspace) {
            restorePreviousVaultWorkspace(m);
        } else {
            // The match does not tell which vault indicator the request had turned on, so all of
            // them are turned off.
            setVaultLoading(false);
            setVaultActionBusy(false);
            setVaultShareLinksLoading(false);
            setVaultAdminLoading(false);
            setVaultError(m);
            if (match.move && vaultMoveMode()) {
                // The move picker shows its own error text, so the message is repeated there
                // beside the general vault error.
                m_vaultMoveDestinationError = m;
                emit vaultStateChanged();
            }
        }
        flushPendingVaultRefresh();
    } else if (match.update()) {
        const QString m = message(tr("Could not update VorlenFile."));
        // All three states end whichever request failed; the status text below then names the
        // step.
        m_updateChecking = false;
        m_updateDownloading = false;
        m_updateInstalling = false;
        m_updateError = m;
        if (match.updateAction && m_updateInstallMethod == QLatin1String("package_manager"))
            m_updateStatusText = tr("System updater launch failed");
        else if (match.updateDownload)
            m_updateStatusText = tr("Update download failed");
        else
            m_updateStatusText = tr("Could not check for updates");
        emit updateStateChanged();
    } else {
        setAgentDisconnected(message(QString()));
    }

    // A failed workspace switch sends neither of the finish signals below.
    if (match.latestSelectWorkspace)
        return;
    // Sent after the error text has been set, so whoever waits for the save finds the reason when
    // told that it failed.
    if (match.settingsSave)
        emit vaultSettingsSaveFinished(false);
    if (match.vaultRefresh)
        emit vaultSettingsRefreshFinished(false);
}

void DesktopAppController::restorePreviousVaultWorkspace(const QString &message)
{
    // Copied because the member is cleared before the workspace is looked up again.
    const QString previous = m_vaultPreviousWorkspaceId;
    // The log gets fingerprints in place of the workspace ids themselves.
    VF_LOG_INFO("desktop_vault workspace_switch_rolled_back workspace_fp={} previous_fp={}",
        vorlen::desktop::diagnostic_fingerprint(m_vaultPendingWorkspaceSelectionId),
        vorlen::desktop::diagnostic_fingerprint(previous));
    // Both ids are cleared before the earlier workspace is applied, so that the switch no longer
    // counts as pending while the screen is rebuilt.
    m_vaultPreviousWorkspaceId.clear();
    m_vaultPendingWorkspaceSelectionId.clear();
    applyVaultWorkspaceShell(m_vaultWorkspaces.workspaceById(previous), false);
    setVaultLoading(false);
    // Set last, after the workspace has been restored and loading has ended, so that the message
    // is what remains on screen.
    setVaultError(message);
}
