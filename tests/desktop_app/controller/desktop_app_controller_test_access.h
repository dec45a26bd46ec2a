/*
 * Drives a DesktopAppController from tests by forwarding to its senders, handlers, timers and
 * fields through one stored reference. A typical test plants state or sends a request here, passes
 * the answer to deliver() or an event to event(), and then reads the resulting fields back. Some
 * helpers call the controller's own functions and so run its logic, while others assign fields
 * directly and run none of it, so the choice of helper decides what a test covers. The accessor
 * keeps no state of its own: two of them over one controller see the same data.
 */
#pragma once

#include "desktop_app/controller/desktop_app_controller.h"

#include "desktop_ipc/local_rpc_async_client.h"

// The tests' way into the controller's senders, request fields and timers.
class DesktopAppControllerTestAccess
{
public:
    // Keeps a reference and not a copy, so the controller has to outlive this object. Being
    // explicit, it can't be built by accident where a controller is passed.
    explicit DesktopAppControllerTestAccess(DesktopAppController &controller)
        : c(controller)
    {
    }

    // Shortens the timers; production keeps its intervals.
    void set_grace_ms(int ms) { c.m_agentReconnectGraceTimer.setInterval(ms); }
    // Qt restarts a running timer when its interval changes, so a call made mid-wait begins a full
    // new wait of ms. Set the interval before the step that starts the timer if the test measures
    // the whole delay.
    void set_start_deadline_ms(int ms) { c.m_agentStartDeadlineTimer.setInterval(ms); }
    void set_prompt_ms(int ms) { c.m_browserPromptTimer.setInterval(ms); }
    [[nodiscard]] bool grace_running() const { return c.m_agentReconnectGraceTimer.isActive(); }
    // Qt gives -1 for a timer that isn't running and 0 for one that is already due, so a test has
    // to tell those apart from a real remaining time. grace_running() answers the first question
    // directly.
    [[nodiscard]] int grace_remaining_ms() const
    {
        return c.m_agentReconnectGraceTimer.remainingTime();
    }
    [[nodiscard]] bool prompt_timer_running() const { return c.m_browserPromptTimer.isActive(); }
    // Follows the same Qt rule as the grace timer: -1 means the prompt timer is idle, not that it
    // is overdue.
    [[nodiscard]] int prompt_remaining_ms() const { return c.m_browserPromptTimer.remainingTime(); }

    // The pointer is borrowed. The controller's smart pointer keeps ownership, so the result is
    // null while it holds no client and must not be deleted, or used after the controller replaces
    // the client.
    [[nodiscard]] vorlen::desktop::ipc::LocalRpcAsyncClient *client() const
    {
        return c.m_agentClient.get();
    }
    [[nodiscard]] bool starting() const { return c.m_agentStarting; }
    [[nodiscard]] QString subscribe_id() const { return c.m_subscribeRequestId; }

    // Senders.
    bool auth(const QString &method, const QJsonObject &params = {}, QString *id = nullptr)
    {
        return c.sendAgentAuthAction(method, params, id);
    }
    // id is required here, unlike in auth(), because it is dereferenced after a successful send.
    bool sign_out(QString *id)
    {
        // A refused send returns before either sign-out field is written, so the id and key of an
        // earlier sign-out stay as they were.
        if (!c.sendAgentAuthAction(QStringLiteral("auth.signOut"), {}, id))
            return false;
        // Must follow the send, since the sender is what fills in *id. Recording it is what makes
        // sign_out_id() report this request.
        c.m_signOutRequestId = *id;
        // A fixed key, so a test can compare sign_out_key() with "vault-key" after the answer and
        // see whether the controller kept or dropped it.
        c.m_signOutVaultPasswordKey = QStringLiteral("vault-key");
        return true;
    }
    bool teams_refresh() { return c.sendAgentTeamsRefreshWorkspaces(); }
    bool teams_select(const QString &id) { return c.sendAgentTeamsSelectWorkspace(id); }
    bool teams_members() { return c.sendAgentTeamsRefreshMembers(); }
    bool teams_vault_access() { return c.sendAgentTeamsRefreshVaultAccess(); }
    // Callers that don't care where the result is shown get the Members surface. Tests about
    // another surface have to name it, and can check the outcome through teams_surface().
    bool teams_action(const QString &method, const QJsonObject &params,
        DesktopAppController::TeamsActionSurface surface
        = DesktopAppController::TeamsActionSurface::Members)
    {
        return c.sendAgentTeamsAction(method, params, surface);
    }
    bool relay(const QString &method, const QJsonObject &params)
    {
        return c.sendAgentRelayAction(method, params);
    }
    bool relay_context(const QString &key, const QString &workspace, bool force)
    {
        return c.sendAgentRelayProductContextRefresh(key, workspace, force);
    }
    bool relay_begin_send(const QJsonObject &params) { return c.sendAgentRelayBeginSend(params); }
    bool vault(const QString &method, const QJsonObject &params = {}, QString *id = nullptr)
    {
        return c.sendAgentVaultAction(method, params, id);
    }
    // Passes nullptr for the id, so the caller learns only whether the request was sent. A test
    // that has to answer a request by id needs a sender that hands the id out, such as vault() or
    // auth().
    bool transfer_queue(const QString &method, const QJsonObject &params = {})
    {
        return c.sendAgentTransferQueueAction(method, params, nullptr);
    }
    bool update(const QString &method, const QJsonObject &params = {})
    {
        return c.sendAgentUpdateAction(method, params);
    }
    // A pending bundle receive, as the receive feature records it.
    void set_bundle_receive(const QString &id) { c.m_relayBundleReceiveRequestId = id; }
    // A Cloud list request the Cloud screen abandoned.
    bool cloud_list_abandoned(QString *id)
    {
        *id = c.sendAgentRequest(QStringLiteral("cloudTransfers.list"), {});
        // The id goes into the ignored set and not into m_cloudTransfersListRequestId, so this
        // request is found through cloud_ignored() and is not planted as the pending list. Marking
        // comes after the send because the id doesn't exist before it.
        c.m_cloudIgnoredRequestIds.insert(*id);
        return !id->isEmpty();
    }
    [[nodiscard]] bool cloud_ignored(const QString &id) const
    {
        return c.m_cloudIgnoredRequestIds.contains(id);
    }
    // Forgets which requests were abandoned, so cloud_ignored() is false for every id until
    // another one is inserted.
    void clear_cloud_ignored() { c.m_cloudIgnoredRequestIds.clear(); }

    [[nodiscard]] QString teams_refresh_id() const { return c.m_teamsRefreshWorkspacesRequestId; }
    [[nodiscard]] QString teams_members_id() const { return c.m_teamsRefreshMembersRequestId; }
    [[nodiscard]] QString power_id() const { return c.m_powerRequestId; }
    [[nodiscard]] QString relay_context_id() const { return c.m_relayContextRequestId; }
    [[nodiscard]] int vault_request_count() const { return c.m_vaultRequestIds.size(); }
    [[nodiscard]] int auth_request_count() const { return c.m_authRequestIds.size(); }
    [[nodiscard]] QString sign_out_key() const { return c.m_signOutVaultPasswordKey; }
    [[nodiscard]] QString relay_context_error() const { return c.m_relayContextError; }

    // Calls the finish handler directly, so it has run by the time this returns and no socket or
    // event loop is needed. Checks can follow on the next line, except for work that the handler
    // itself defers.
    void deliver(const vorlen::desktop::ipc::RpcResponse &response)
    {
        c.handleAgentRequestFinished(response);
    }
    void event(const vorlen::desktop::ipc::RpcEvent &event) { c.handleAgentEvent(event); }
    // Runs the handler for a gained or lost connection without touching the client. A test can
    // therefore report a loss while the client object is still there.
    void connection_changed(bool connected) { c.handleAgentConnectionChanged(connected); }

    // Browser actions.
    void refresh_router(bool signed_in) { c.refreshBrowserRouterFromResolver(signed_in); }
    [[nodiscard]] QUrl web_base() const { return c.m_browserRouter.web_base_url(); }
    void set_web_base(const QUrl &url) { c.m_browserRouter.set_web_base_url(url); }
    void open_action(vorlen::desktop::BrowserAction action, const QString &failure,
        const QString &title, const QString &message)
    {
        c.openBrowserAction(action, failure, title, message);
    }
    bool open_with_prompt(const QUrl &url, const QString &title, const QString &message)
    {
        return c.openBrowserUrlForInteraction(url, title, message);
    }
    void hide_prompt() { c.hideBrowserInteractionPrompt(); }

    // The sign-in state the agent's auth and session sections would leave.
    void set_auth(bool busy, bool mfa_required, const QUrl &challenge, bool signed_in)
    {
        // Plain assignments, so none of the work done by setSignedIn() happens. Use
        // set_signed_in_through_setter() when a test is about what a change of the sign-in state
        // triggers.
        c.m_authBusy = busy;
        c.m_mfaRequired = mfa_required;
        c.m_challengeUrl = challenge;
        c.m_signedIn = signed_in;
    }
    [[nodiscard]] QString sign_out_id() const { return c.m_signOutRequestId; }
    void set_status(const QString &text) { c.m_statusText = text; }

    // The workspace rows and active workspace a teams snapshot would leave.
    void set_team_rows(std::vector<vorlen::desktop::teams::TeamWorkspace> rows)
    {
        // The rows are taken by value and moved on, so a caller can build them in place or pass a
        // vector it wants to keep.
        c.m_teamWorkspaces.setWorkspaces(std::move(rows));
    }
    void set_active_team(const QString &id, bool can_create_team)
    {
        // The id and the permission are written together because they describe the same workspace.
        // set_workspace() writes the same id but leaves the permission alone, so a test using both
        // should set the permission for the workspace it ends on.
        c.m_activeWorkspaceId = id;
        c.m_activeWorkspaceCanCreateTeam = can_create_team;
    }
    void teams_line(DesktopAppController::TeamsActionSurface surface, const QString &message,
        bool error)
    {
        c.setTeamsActionMessageForSurface(surface, message, error);
    }
    // Changes only the busy flag. teams_action_id() keeps its value, so a test can have busy set
    // with no request recorded.
    void set_teams_action_busy(bool busy) { c.m_teamsActionBusy = busy; }

    // Fields the features set, for the computed getters.
    void set_update_bytes(qint64 received, qint64 total)
    {
        c.m_updateBytesReceived = received;
        c.m_updateBytesTotal = total;
    }
    void set_agent_flags(bool reconnecting, bool connected, bool starting, const QString &error)
    {
        // The flags are independent and nothing here keeps them consistent: reconnecting and
        // connected can both be true. That lets a test check which one a computed getter puts
        // first.
        c.m_agentReconnecting = reconnecting;
        c.m_agentConnected = connected;
        c.m_agentStarting = starting;
        c.m_agentErrorText = error;
    }
    void set_workspace(bool signed_in, bool is_private, const QString &id, const QString &name,
        const QString &owner)
    {
        // Shares m_signedIn with set_auth() and set_signed_in(), so the last of these calls wins.
        // A test that signs in first and then calls this with signed_in false ends up signed out.
        c.m_signedIn = signed_in;
        c.m_activeWorkspacePrivate = is_private;
        c.m_activeWorkspaceId = id;
        c.m_activeWorkspaceName = name;
        c.m_activeWorkspaceOwnerEmail = owner;
    }

    // The embedded records the vault and relay properties read.
    vorlen::desktop::vault::VaultSettings &vault_settings() { return c.m_vaultSettings; }
    // This and the neighbouring accessors return mutable references into the controller. A write
    // through one takes effect at once and bypasses the controller's own apply functions. The
    // reference is valid only while the controller lives.
    vorlen::desktop::vault::VaultIntakeManifest &public_intake() { return c.m_publicVaultIntake; }
    // Exposes the optional itself, so a test can reset it to mean no sync root or assign one.
    // Check has_value() before dereferencing it.
    std::optional<vorlen::desktop::DesktopVaultSyncRoot> &sync_root() { return c.m_vaultSyncRoot; }
    vorlen::desktop::DesktopVaultSyncSafetyEvent &safety_event()
    {
        return c.m_vaultSyncSafetyEvent;
    }
    // The same record is replaced whole by set_relay_account_settings() and partly changed by
    // plant_relay_limits(), so a reference taken earlier shows their effects too.
    vorlen::native::WorkspaceAccountSettings &relay_account_settings()
    {
        return c.m_relayAccountSettings;
    }

    // Snapshots, events and the mirrors they feed.
    void snapshot(const QJsonObject &snapshot, qint64 sequence = 0)
    {
        c.applyAgentSnapshot(snapshot, sequence);
    }
    // Walks the order list and keeps just the keys that still have a transfer, so list order
    // survives. With order a, b, c and transfers for a and c, this gives a, c while relay_order()
    // gives all three. Comparing the two shows an order entry whose transfer is gone.
    [[nodiscard]] QStringList relay_keys() const
    {
        QStringList keys;
        for (const QString &key : c.m_relayTransferOrder)
            if (c.m_relayTransfersByKey.contains(key))
                keys.append(key);
        return keys;
    }
    [[nodiscard]] QList<QString> relay_order() const { return c.m_relayTransferOrder; }
    // An unknown key gives a default-constructed snapshot and adds nothing to the map. Check
    // relay_keys() first when a test has to tell a missing transfer from a blank one.
    [[nodiscard]] vorlen::desktop::relay::RelayTransferSnapshot relay_transfer(
        const QString &key) const
    {
        return c.m_relayTransfersByKey.value(key);
    }
    // Sorted, so the expected list in a test doesn't depend on how the container orders its keys.
    // Don't read display order into it.
    [[nodiscard]] QStringList vault_transfer_ids() const
    {
        QStringList ids = c.m_vaultTransfersById.keys();
        ids.sort();
        return ids;
    }
    // Gives a default-constructed snapshot for an unknown id, so absence has to be checked through
    // vault_transfer_ids().
    [[nodiscard]] vorlen::desktop::vault::VaultTransferSnapshot vault_transfer(
        const QString &id) const
    {
        return c.m_vaultTransfersById.value(id);
    }
    // The newest sequence of a whole snapshot the window applied; older events are stale.
    [[nodiscard]] qint64 applied_sequence() const { return c.m_agentConnectionSequence; }
    [[nodiscard]] QList<QString> queue_order() const { return c.m_transferQueueOrder; }
    // Lists the ids in sorted order and says nothing of the order of rows. queue_order() and
    // queue_newest_first() are the ones to use for that.
    [[nodiscard]] QStringList queue_ids() const
    {
        QStringList ids = c.m_transferQueueById.keys();
        ids.sort();
        return ids;
    }
    // An unknown id yields a default record and not a failure, so a test for removal should look
    // at queue_ids().
    [[nodiscard]] vorlen::desktop::DesktopTransferQueueRecord queue_record(const QString &id) const
    {
        return c.m_transferQueueById.value(id);
    }
    // Maps a relay transfer id to its queue id. The result is empty when the transfer has no
    // entry.
    [[nodiscard]] QString relay_queue_id_by_transfer(const QString &id) const
    {
        return c.m_relayQueueIdsByTransferId.value(id);
    }
    [[nodiscard]] QString queue_id_for_resume(
        vorlen::desktop::relay::RelayTransferDirection direction, const QString &id) const
    {
        return c.queueIdForRelayResume(direction, id);
    }
    void upsert_queue(const vorlen::desktop::DesktopTransferQueueRecord &record)
    {
        c.upsertTransferQueueRecord(record, false);
    }
    void begin_batch() { c.beginTransferUiBatch(); }
    void end_batch() { c.endTransferUiBatch(); }
    [[nodiscard]] bool refresh_pending() const { return c.m_transferQueueRefreshPending; }
    [[nodiscard]] bool refresh_timer_running() const
    {
        return c.m_transferQueueRefreshTimer.isActive();
    }
    // The configured interval and not the time left, so it can be read while the timer is idle.
    // refresh_timer_running() tells whether a refresh is actually due.
    [[nodiscard]] int refresh_interval() const { return c.m_transferQueueRefreshTimer.interval(); }
    [[nodiscard]] QString transfer_resources_id() const { return c.m_transferResourcesRequestId; }
    // Writes the two values without sending a request, so transfer_resources_id() is unaffected.
    // It gives a test a known starting point to compare with after an answer.
    void set_transfer_limits_shown(int workers, int percent)
    {
        c.m_transferCpuWorkers = workers;
        c.m_transferMemoryPercent = percent;
    }
    void set_auth_busy(bool busy) { c.m_authBusy = busy; }
    [[nodiscard]] QString auth_flow() const { return c.m_authFlow; }
    [[nodiscard]] bool session_restore_checked() const { return c.m_sessionRestoreChecked; }
    [[nodiscard]] QString staged_file_name() const { return c.m_updateStagedFileName; }
    [[nodiscard]] bool update_downloading() const { return c.m_updateDownloading; }
    [[nodiscard]] bool update_installing() const { return c.m_updateInstalling; }
    void set_update_installing(bool installing) { c.m_updateInstalling = installing; }
    // Puts a default-constructed asset in the optional. Its contents are blank, which is enough
    // for update_asset_kept() because that looks only at whether an asset is present.
    void set_update_asset() { c.m_updateAsset = vorlen::desktop::DesktopUpdateAsset {}; }
    [[nodiscard]] bool update_asset_kept() const { return c.m_updateAsset.has_value(); }

    // The update routes' seams: the quit is recorded, the package kind and launcher replaced.
    void record_quits(int *count)
    {
        // The lambda holds the caller's pointer, so the counter has to live as long as the
        // controller may ask to quit. Counting goes on from the value already there: start it at 0
        // to expect 1 after a single quit.
        c.m_quitApplicationOverride = [count] { ++*count; };
    }
    [[nodiscard]] bool update_action_pending() const
    {
        return !c.m_updateActionRequestId.isEmpty();
    }
    // Covers the action, check and download requests. With just a check in flight this is true
    // while update_action_pending() is false, so pick the one that matches what the test waits
    // for.
    [[nodiscard]] bool update_requests_pending() const
    {
        return !c.m_updateActionRequestId.isEmpty() || !c.m_updateCheckRequestId.isEmpty()
            || !c.m_updateDownloadRequestId.isEmpty();
    }
    void set_package_kind(const QString &kind) { c.m_updatePackageKindOverride = kind; }
    // Hands over a plain pointer without ownership. The test has to keep the launcher alive for as
    // long as the controller may launch an update.
    void set_launcher(vorlen::desktop::DesktopUpdateLauncher *launcher)
    {
        c.m_updateLauncherOverride = launcher;
    }

    // Requests of features built elsewhere, planted as their senders record them.
    bool cloud_list(bool loadMore)
    {
        // Stores the id in the slot for the current list request, so a second call replaces the
        // first and an answer to the older id no longer matches the slot.
        c.m_cloudTransfersListRequestId = c.sendAgentRequest(QStringLiteral("cloudTransfers.list"), {});
        // Whether this is a further page is kept beside the id and not in the request, whose
        // params are empty. It has to be set before the answer is delivered.
        c.m_cloudTransfersLoadMore = loadMore;
        return !c.m_cloudTransfersListRequestId.isEmpty();
    }
    [[nodiscard]] bool cloud_list_pending() const
    {
        return !c.m_cloudTransfersListRequestId.isEmpty();
    }
    // Yields one string per row in row order. A row without an id gives an empty string and is not
    // skipped, so the length of the list is also the number of rows.
    [[nodiscard]] QStringList cloud_transfer_ids() const
    {
        QStringList ids;
        for (const QVariant &entry : c.m_cloudTransfers)
            ids.append(entry.toMap().value(QStringLiteral("id")).toString());
        return ids;
    }
    // i has to be at least 0 and below the number of rows. QVariantList::at() doesn't recover from
    // a bad index, so check cloud_transfer_ids() first when the count is in doubt.
    [[nodiscard]] QVariantMap cloud_transfer(int i) const { return c.m_cloudTransfers.at(i).toMap(); }
    bool cloud_options()
    {
        c.m_cloudOptionsRequestId
            = c.sendAgentRequest(QStringLiteral("cloudTransfers.options"), {});
        return !c.m_cloudOptionsRequestId.isEmpty();
    }
    [[nodiscard]] bool cloud_options_pending() const { return !c.m_cloudOptionsRequestId.isEmpty(); }
    // Makes the controller look as if one file were staged, with a name but no paths or sizes. The
    // selection generation stays the same; call change_selection() as well when the test needs the
    // selection to count as a new one.
    void stage_selection(const QString &name)
    {
        c.m_relayHasStagedFile = true;
        c.m_relayStagedFileCount = 1;
        c.m_relayStagedFileName = name;
    }
    // Advances the generation and leaves the staged fields alone, so a test can make earlier work
    // outdated without staging another file.
    void change_selection() { ++c.m_relaySelectionGeneration; }
    void set_relay_errors(const QString &error, const QString &receiveError)
    {
        c.m_relayError = error;
        c.m_relayReceiveError = receiveError;
    }
    // Looks at the begin-send, begin-receive and bundle-receive ids. A download metadata request
    // is not counted here and has download_metadata_pending().
    [[nodiscard]] bool relay_pending() const
    {
        return !c.m_relayBeginSendRequestId.isEmpty() || !c.m_relayBeginReceiveRequestId.isEmpty()
            || !c.m_relayBundleReceiveRequestId.isEmpty();
    }
    bool bundle_receive(const QString &link)
    {
        // The link travels in the request and is also kept in the controller below, so it is still
        // at hand when the answer arrives. Both have to be the same link.
        c.m_relayBundleReceiveRequestId = c.sendAgentRequest(
            QStringLiteral("relay.beginBundleReceive"), { { QStringLiteral("link"), link } });
        c.m_relayBundleReceiveLink = link;
        return !c.m_relayBundleReceiveRequestId.isEmpty();
    }

    // Takes the method from the caller because the review requests share one id slot. A second
    // call overwrites the first id, whichever methods were used.
    bool vault_sync_review(const QString &method)
    {
        c.m_vaultSyncReviewRequestId = c.sendAgentRequest(method, {});
        return !c.m_vaultSyncReviewRequestId.isEmpty();
    }
    bool vault_settings_save()
    {
        c.m_vaultSettingsSaveRequestId = c.sendAgentRequest(QStringLiteral("vault.saveSettings"), {});
        return !c.m_vaultSettingsSaveRequestId.isEmpty();
    }

    bool download_metadata(const QString &link, const QString &submittedPassword)
    {
        // The params are empty: the link and the submitted password are kept only in the fields
        // below. A test has to deliver the answer itself if it depends on either of them.
        c.m_relayDownloadMetadataRequestId
            = c.sendAgentRequest(QStringLiteral("relay.fetchDownloadMetadata"), {});
        c.m_relayDownloadMetadataLink = link;
        c.m_relayDownloadSubmittedPassword = submittedPassword;
        // Clears the folder of an earlier download, so a folder seen after the answer must have
        // been set since this call.
        c.m_relayLastDownloadFolder = QUrl();
        return !c.m_relayDownloadMetadataRequestId.isEmpty();
    }
    [[nodiscard]] bool download_metadata_pending() const
    {
        return !c.m_relayDownloadMetadataRequestId.isEmpty();
    }

    void invalidate_cloud(bool resetAvailability)
    {
        c.invalidateCloudTransferManagementState(resetAvailability);
    }
    void plant_cloud_state(const QString &statusId, const QString &actionId)
    {
        // Nothing is sent: the ids are made up so that a reset can be checked with no answers
        // outstanding. Transfer t1 gets a status request, a used mark and the only row, while t2
        // gets an action request and an unavailable mark, so each container has something to lose.
        c.m_cloudTransferStatusRequests.insert(statusId, QStringLiteral("t1"));
        c.m_cloudTransferActionRequests.insert(actionId, QStringLiteral("t2"));
        c.m_cloudLinksListRequestId = QStringLiteral("links");
        c.m_cloudDownloadsUsed.insert(QStringLiteral("t1"));
        c.m_cloudLinksUnavailable.insert(QStringLiteral("t2"));
        c.m_cloudTransfers = { QVariantMap { { QStringLiteral("id"), QStringLiteral("t1") } } };
        c.m_relayCloudOptionsVerified = true;
    }
    // Adds the sizes of two sets, so an id found in both counts twice. From empty sets,
    // plant_cloud_state() gives 1 + 1 = 2, and set_cloud_link_state() with used true also gives 2
    // for a single id.
    [[nodiscard]] int cloud_availability_entries() const
    {
        return static_cast<int>(c.m_cloudDownloadsUsed.size() + c.m_cloudLinksUnavailable.size());
    }

    // The teams state beside the properties, its resets, and the relay state a change of the
    // active workspace retargets.
    void set_signed_in(bool signed_in) { c.m_signedIn = signed_in; }
    void clear_teams() { c.clearTeamsState(); }
    void clear_unlock() { c.clearTeamVaultAccessUnlock(); }
    void refresh_teams_after_auth() { c.refreshTeamsAfterAuth(); }
    [[nodiscard]] DesktopAppController::TeamsActionSurface teams_surface() const
    {
        return c.m_teamsActionSurface;
    }
    [[nodiscard]] QString teams_action_id() const { return c.m_teamsActionRequestId; }
    [[nodiscard]] bool unlock_pending() const { return c.m_teamVaultAccessUnlockPending; }
    void set_unlock_pending(bool pending) { c.m_teamVaultAccessUnlockPending = pending; }
    [[nodiscard]] QString unlocked_team_id() const { return c.m_teamVaultAccessUnlockedTeamId; }
    [[nodiscard]] QString vault_access_team_id() const { return c.m_teamVaultAccessTeamId; }
    [[nodiscard]] QString applied_workspace_key() const { return c.m_appliedWorkspaceKey; }
    // Sets both waits at once, so pass the current value for the one that should stay. Unlike
    // await_begin(), it records no key or generation for the waiting send.
    void set_relay_waits(bool begin_after_limits, bool purchase_refresh)
    {
        c.m_relayBeginSendAfterLimits = begin_after_limits;
        c.m_relayFilePassPurchaseRefreshPending = purchase_refresh;
    }
    [[nodiscard]] bool relay_begin_after_limits() const { return c.m_relayBeginSendAfterLimits; }
    // The visible flag and the pass id belong together: the id says which pass the shown
    // confirmation is about. pending_file_pass_id() reads it back.
    void show_file_pass_confirmation(const QString &pass_id)
    {
        c.m_relayFilePassConfirmationVisible = true;
        c.m_relayPendingFilePassId = pass_id;
    }
    [[nodiscard]] bool relay_purchase_refresh() const
    {
        return c.m_relayFilePassPurchaseRefreshPending;
    }
    // Limits loaded for one key with a request in flight for another and the retry armed.
    void plant_relay_limits()
    {
        // Moves nearly all the fields that relay_limits_not_loaded() checks away from their reset
        // values, so a reset that forgets one of them fails that check. The exceptions are
        // client-side encryption and the list of passes, which keep what they had.
        c.m_relayLimitsLoaded = true;
        c.m_relayLimitsForceRefresh = true;
        c.m_relayContextLoading = true;
        // The request is recorded in the map with its key and, just below, as the current id. A
        // reset has to drop both for relay_limits_not_loaded() to hold.
        c.m_relayContextRequests.insert(QStringLiteral("ctx-1"), QStringLiteral("g:t1"));
        c.m_relayContextRequestId = QStringLiteral("ctx-1");
        // This is the real timer and it can fire if the test runs the event loop. Call
        // stop_context_retry() when only the planted fields matter.
        c.m_relayContextRetryTimer.start();
        c.m_relayContextError = QStringLiteral("old error");
        c.m_relayLimitsKey = QStringLiteral("g:t1");
        c.m_relayAccountSettings.loaded = true;
        c.m_relayAccountSettings.store_file_names_enabled = true;
        c.m_relayFilePassesLoaded = true;
    }
    // True only when every part of the relay limits is back to its reset value. Client-side
    // encryption is the one flag expected to be true, so a record with all flags false does not
    // pass. A new field that the reset must clear should be added here and in
    // plant_relay_limits().
    [[nodiscard]] bool relay_limits_not_loaded() const
    {
        return !c.m_relayLimitsLoaded && !c.m_relayLimitsForceRefresh && !c.m_relayContextLoading
            && c.m_relayContextRequests.isEmpty() && c.m_relayContextRequestId.isEmpty()
            && !c.m_relayContextRetryTimer.isActive() && c.m_relayContextError.isEmpty()
            && c.m_relayLimitsKey.isEmpty() && !c.m_relayAccountSettings.loaded
            && !c.m_relayAccountSettings.store_file_names_enabled
            && c.m_relayAccountSettings.client_side_encryption_enabled
            && !c.m_relayFilePassesLoaded && c.m_relayFilePasses.isEmpty();
    }

    // The relay list, its focus on a new send row, and the queue rows.
    [[nodiscard]] QString relay_list_update() { return c.refreshRelayTransfersFromMirror(); }
    void arm_relay_focus() { c.armRelayTransferFocus(); }
    void acknowledge_start(const QString &direction, const QString &link)
    {
        c.acknowledgeRelayTransferStart(direction, link);
    }
    [[nodiscard]] QStringList queue_newest_first() const { return c.transferQueueIdsNewestFirst(); }
    void rebuild_queue() { c.refreshTransferQueueModelNow(); }

    // h102-queuewin: the Vault Sync state the transfer list and the progress bar read.
    void set_sync_progress(const QString &root, bool running, double fraction = 0.0,
        bool indeterminate = true, const QString &phase = {}, const QString &detail = {},
        bool waiting = false)
    {
        // Writes into the existing record field by field. The defaults describe a running sync of
        // unknown length: set_sync_progress(root, true, 0.5) stores the fraction 0.5 but is still
        // indeterminate, so a test of a measured bar has to pass false for that argument.
        c.m_vaultSyncProgress.syncRootId = root;
        c.m_vaultSyncProgress.active = running;
        c.m_vaultSyncProgress.fraction = fraction;
        c.m_vaultSyncProgress.indeterminate = indeterminate;
        c.m_vaultSyncProgress.phaseText = phase;
        c.m_vaultSyncProgress.detailText = detail;
        c.m_vaultSyncProgress.waitingForTransferMemory = waiting;
    }
    // Background work is held apart from the progress record, so a root can be busy here while
    // set_sync_progress() says it isn't running, or the other way round.
    void set_sync_background(bool busy, const QString &root)
    {
        c.m_vaultSyncBackgroundBusy = busy;
        c.m_vaultSyncBackgroundRootId = root;
    }
    void set_sync_agent_status(const QString &text) { c.m_vaultSyncAgentStatusText = text; }
    void set_vault_transfers(const std::vector<vorlen::desktop::vault::VaultTransferSnapshot> &rows)
    {
        // Cleared first so that the map ends up holding just the given rows. Without this,
        // transfers from an earlier call would remain.
        c.m_vaultTransfersById.clear();
        // Rows are keyed by transfer_id, so of two rows with the same id the later one wins and
        // the map is one shorter than the vector.
        for (const auto &row : rows)
            c.m_vaultTransfersById.insert(row.transfer_id, row);
    }
    void set_sync_conditions(std::vector<vorlen::desktop::DesktopVaultSyncCondition> rows)
    {
        c.m_vaultSyncConditions.setConditions(std::move(rows));
    }
    [[nodiscard]] QString sync_list_root() const { return c.transferQueueSyncRootId(); }
    [[nodiscard]] DesktopAppController::VaultSyncQueueSummary sync_summary(const QString &root) const
    {
        return c.vaultSyncQueueSummary(root);
    }
    [[nodiscard]] bool sync_root_paused(const QString &root) const { return c.syncRootPaused(root); }
    [[nodiscard]] bool is_sync_record(
        const vorlen::desktop::DesktopTransferQueueRecord &record, const QString &root) const
    {
        return c.isVaultSyncQueueRecord(record, root);
    }
    [[nodiscard]] bool is_sync_transfer(
        const vorlen::desktop::vault::VaultTransferSnapshot &snapshot, const QString &root) const
    {
        return c.isVaultSyncTransferSnapshot(snapshot, root);
    }
    [[nodiscard]] QString review_request_id() const { return c.m_vaultSyncReviewRequestId; }
    // Limits applied for the current key, as the agent's product context would leave them.
    void set_relay_limits(const vorlen::native::WorkspaceEntitlements &entitlements,
        QList<vorlen::native::WorkspaceFilePass> passes, bool readable)
    {
        c.m_relayEntitlements = entitlements;
        c.m_relayFilePasses = std::move(passes);
        // One argument drives both the loaded and the supported flag. With readable false the
        // passes are still stored and the limits still count as loaded, which gives the case where
        // limits are known but passes are not.
        c.m_relayFilePassesLoaded = readable;
        c.m_relayFilePassesSupported = readable;
        c.m_relayLimitsLoaded = true;
        // Leaves a settled state with no load in progress and no error. The request id and the
        // retry timer are not touched, so a test that planted those has to clear them itself.
        c.m_relayContextLoading = false;
        c.m_relayContextError.clear();
        // The key is worked out at the moment of the call, so sign-in and workspace state should
        // be set first. If the current key changes afterwards, the stored one stays behind and the
        // limits belong to the old key.
        c.m_relayLimitsKey = c.currentRelayProductContextKey();
    }
    void set_relay_account_settings(const vorlen::native::WorkspaceAccountSettings &settings)
    {
        c.m_relayAccountSettings = settings;
    }
    void set_file_pass_release_pending(bool pending) { c.m_relayFilePassReleasePending = pending; }
    [[nodiscard]] QString pending_file_pass_id() const { return c.m_relayPendingFilePassId; }
    [[nodiscard]] bool begin_after_limits() const { return c.m_relayBeginSendAfterLimits; }
    [[nodiscard]] bool context_request_pending() const { return !c.m_relayContextRequestId.isEmpty(); }
    // Changes only the loading flag and the error. Limits that were already loaded stay loaded, so
    // a test can show a failed refresh on top of usable limits.
    void set_relay_limits_state(bool loading, const QString &error)
    {
        c.m_relayContextLoading = loading;
        c.m_relayContextError = error;
    }
    [[nodiscard]] QString staged_fingerprint() const { return c.relayStagedSelectionFingerprint(); }
    [[nodiscard]] quint64 staging_generation() const { return c.m_relaySelectionGeneration; }
    [[nodiscard]] QStringList selection_paths() const { return c.m_relaySelectionPaths; }
    [[nodiscard]] bool relay_transport_chosen() const { return c.m_relayTransportChosen; }
    [[nodiscard]] bool relay_cloud_funding_chosen() const { return c.m_relayCloudFundingChosen; }
    // One reader for two separate marks: used true asks whether the download was used up, and
    // false asks whether the link is unavailable.
    [[nodiscard]] bool cloud_marked(const QString &id, bool used) const
    {
        return used ? c.cloudDownloadUsed(id) : c.cloudLinkUnavailable(id);
    }
    void set_cloud_transfers_visible(bool visible) { c.m_cloudTransfersVisible = visible; }
    // The unavailable mark is added in both cases and used adds a second one. Passing false
    // doesn't take back an earlier used mark: after calls with true and then false for one id,
    // both marks remain.
    void set_cloud_link_state(const QString &id, bool used)
    {
        c.m_cloudLinksUnavailable.insert(id);
        if (used)
            c.m_cloudDownloadsUsed.insert(id);
    }

    // Cloud requests the Cloud screens send, planted as their senders record them.
    QString cloud_status(const QString &transferId)
    {
        const QString id = c.sendAgentRequest(QStringLiteral("cloudTransfers.get"), {});
        // Keyed by request id, so several status requests can be open at once and each answer
        // finds its own transfer.
        c.m_cloudTransferStatusRequests.insert(id, transferId);
        return id;
    }
    [[nodiscard]] int cloud_status_pending() const
    {
        return static_cast<int>(c.m_cloudTransferStatusRequests.size());
    }
    // There is a single focus slot, unlike the map used by cloud_status(). A second call replaces
    // both the request id and the transfer id, so an answer to the first no longer matches.
    QString cloud_focus(const QString &transferId)
    {
        c.m_cloudTransferFocusRequestId
            = c.sendAgentRequest(QStringLiteral("cloudTransfers.get"), {});
        c.m_cloudTransferFocusTransferId = transferId;
        return c.m_cloudTransferFocusRequestId;
    }
    [[nodiscard]] bool cloud_focus_pending() const
    {
        return !c.m_cloudTransferFocusRequestId.isEmpty();
    }
    [[nodiscard]] QVariantMap cloud_focus_metadata() const { return c.m_cloudTransferFocusMetadata; }
    QString cloud_links_list()
    {
        c.m_cloudLinksListRequestId = c.sendAgentRequest(QStringLiteral("cloudLinks.list"), {});
        return c.m_cloudLinksListRequestId;
    }
    QString cloud_links_forget(const QStringList &rest, bool automatic)
    {
        c.m_cloudLinksForgetRequestId = c.sendAgentRequest(QStringLiteral("cloudLinks.forget"), {});
        // Holds the ids still to be forgotten after the request just sent. An empty list means
        // this request is the last one, and cloud_links_forget_queue() shows how the list shrinks.
        c.m_cloudLinksForgetQueue = rest;
        c.m_cloudLinksAutoForgetRunning = automatic;
        return c.m_cloudLinksForgetRequestId;
    }
    // True while either the list or the forget request is open, so it can't tell which of the two
    // a test is waiting for.
    [[nodiscard]] bool cloud_links_pending() const
    {
        return !c.m_cloudLinksListRequestId.isEmpty() || !c.m_cloudLinksForgetRequestId.isEmpty();
    }
    [[nodiscard]] QStringList cloud_links_forget_queue() const { return c.m_cloudLinksForgetQueue; }
    [[nodiscard]] bool cloud_links_auto_forget_running() const
    {
        return c.m_cloudLinksAutoForgetRunning;
    }
    [[nodiscard]] bool cloud_links_auto_forget_suspended() const
    {
        return c.m_cloudLinksAutoForgetSuspended;
    }
    // Sends a rename whichever action the test has in mind, and records the transfer under the
    // request id. Unlike plant_cloud_state(), this goes through the sender, so a failed send shows
    // as false.
    bool cloud_action(const QString &transferId)
    {
        const QString id = c.sendAgentRequest(QStringLiteral("cloudTransfers.rename"), {});
        c.m_cloudTransferActionRequests.insert(id, transferId);
        return !id.isEmpty();
    }
    [[nodiscard]] bool cloud_action_pending() const
    {
        return !c.m_cloudTransferActionRequests.isEmpty();
    }
    void set_cloud_scope(const QJsonObject &query, const QString &focusId)
    {
        c.m_cloudTransfersQuery = query;
        // Replaces the whole metadata map with one that has only the id. Other details from an
        // earlier focus answer are dropped.
        c.m_cloudTransferFocusMetadata = { { QStringLiteral("id"), focusId } };
    }
    void set_cloud_error(const QString &text) { c.m_cloudTransfersError = text; }

    // Vault answers with blocks of their own.
    bool vault_share_link(bool open)
    {
        QString id;
        // A refused send leaves before the fields below are written, so no resolution or busy flag
        // is left behind for a request that isn't open.
        if (!c.sendAgentVaultAction(QStringLiteral("vault.resolveShareLink"), {}, &id))
            return false;
        // Keeps the caller's choice per request id, so two links being resolved at once can have
        // different values of open.
        c.m_vaultShareLinkResolutions.insert(id, open);
        c.m_vaultActionBusy = true;
        return true;
    }
    [[nodiscard]] bool vault_pending() const { return !c.m_vaultRequestIds.isEmpty(); }
    bool vault_move_destination()
    {
        QString id;
        if (!c.sendAgentVaultAction(QStringLiteral("vault.browseMoveDestination"), {}, &id))
            return false;
        c.m_vaultMoveObjectId = QStringLiteral("moving");
        c.m_vaultMoveDestinationLoading = true;
        // The id is kept twice: the set collects the requests made so far and the single field
        // names the newest. After two calls the set has both ids and the field only the second,
        // which is what a test of an outdated answer needs.
        c.m_vaultMoveDestinationRequestIds.insert(id);
        c.m_vaultMoveDestinationRequestId = id;
        return true;
    }
    bool vault_move()
    {
        QString id;
        if (!c.sendAgentVaultAction(QStringLiteral("vault.moveEntries"), {}, &id))
            return false;
        // Uses the same object id as vault_move_destination(), so a test can call the two in turn
        // and stay on one object.
        c.m_vaultMoveObjectId = QStringLiteral("moving");
        c.m_vaultMoveRequestId = id;
        return true;
    }
    void set_vault_error(const QString &text) { c.m_vaultError = text; }

    // The product context and what waits for it.
    void product_context(const QJsonObject &context) { c.applyAgentRelayProductContext(context); }
    [[nodiscard]] QString context_key() const { return c.currentRelayProductContextKey(); }
    [[nodiscard]] bool limits_loaded() const { return c.m_relayLimitsLoaded; }
    [[nodiscard]] bool context_retry_running() const { return c.m_relayContextRetryTimer.isActive(); }
    void stop_context_retry() { c.m_relayContextRetryTimer.stop(); }
    [[nodiscard]] bool force_refresh() const { return c.m_relayLimitsForceRefresh; }
    void set_force_refresh(bool force) { c.m_relayLimitsForceRefresh = force; }
    // Returns a reference to the live record and not a snapshot. Copy it before the next answer if
    // a test compares old and new limits.
    [[nodiscard]] const vorlen::native::WorkspaceEntitlements &relay_entitlements() const
    {
        return c.m_relayEntitlements;
    }
    [[nodiscard]] qsizetype file_pass_count() const { return c.m_relayFilePasses.size(); }
    // Call this after staging, because it captures the current selection generation. If that is 4
    // and change_selection() follows, the wait still holds 4 while the selection is at 5, so the
    // two no longer match.
    void await_begin(const QString &key)
    {
        c.m_relayBeginSendAfterLimits = true;
        c.m_relayBeginAwaitingContextKey = key;
        c.m_relayBeginAwaitingContextGeneration = c.m_relaySelectionGeneration;
    }
    // Reads the same flag as relay_begin_after_limits() and begin_after_limits(). It doesn't look
    // at the key or generation stored by await_begin().
    [[nodiscard]] bool begin_awaiting() const { return c.m_relayBeginSendAfterLimits; }
    void set_purchase_refresh_pending() { c.m_relayFilePassPurchaseRefreshPending = true; }
    [[nodiscard]] bool purchase_refresh_pending() const
    {
        return c.m_relayFilePassPurchaseRefreshPending;
    }
    // Whether a file is staged follows from the count: 0 clears the flag and 1 or more sets it.
    // The sizes are stored as given even for a count of 0, and the file name is left alone.
    void stage_sizes(int count, qint64 fileSize, qint64 rawSize)
    {
        c.m_relayHasStagedFile = count > 0;
        c.m_relayStagedFileCount = count;
        c.m_relayStagedFileSize = fileSize;
        c.m_relayStagedRawSize = rawSize;
    }
    [[nodiscard]] QUrl cloud_origin() const { return c.cloudTransferAvailabilityOrigin(); }
    void set_relay_purchase_refresh(bool pending) { c.m_relayFilePassPurchaseRefreshPending = pending; }
    // Sets only the current id and adds nothing to the map of context requests.
    // plant_relay_limits() fills in both.
    void set_context_request(const QString &id) { c.m_relayContextRequestId = id; }
    [[nodiscard]] bool context_loading() const { return c.m_relayContextLoading; }
    void clear_context_errors()
    {
        c.m_relayContextError.clear();
        c.m_relayError.clear();
    }

    // The vault actions: the folder walk's seams, its params, and the state the agent's
    // snapshot would leave.
    void set_walk_seams(DesktopAppController::VaultFolderWalkSeams seams)
    {
        c.m_vaultFolderWalkSeams = std::move(seams);
    }
    bool scan_folder(const QUrl &url) { return c.scanVaultFolderUpload(url, false); }
    [[nodiscard]] QJsonObject folder_params() const
    {
        return c.vaultFolderUploadParams(QStringLiteral("batch"));
    }
    // Uses the same batch id as folder_params(), so the computed size and the built object
    // describe the same input and a test can compare them.
    [[nodiscard]] qint64 folder_params_size() const
    {
        return c.vaultFolderUploadParamsSize(QStringLiteral("batch"));
    }
    [[nodiscard]] QString folder_upload_request() const { return c.m_vaultFolderUploadRequestId; }
    [[nodiscard]] QString move_request() const { return c.m_vaultMoveRequestId; }
    void set_activity_pages(bool previous, bool next)
    {
        c.m_vaultActivityHasPreviousPage = previous;
        c.m_vaultActivityHasNextPage = next;
    }
    void set_agent_ready(bool ready) { c.m_agentReady = ready; }
    void set_public_intake_urls(const QUrl &page, const QUrl &api)
    {
        c.m_vaultPublicVaultIntakeUrl = page;
        c.m_vaultPublicVaultIntakeApiBaseUrl = api;
    }
    [[nodiscard]] bool intake_timer_running() const
    {
        return c.m_publicIntakeVerificationTimer.isActive();
    }
    void set_vault_busy(bool busy) { c.m_vaultActionBusy = busy; }

    // The window's vault state.
    void vault_snapshot(const QJsonObject &vault) { c.applyAgentVaultSnapshot(vault); }
    // The clock is stored in the controller, so whatever it captures by reference must live as
    // long as the controller. With it a test can move time forward without sleeping.
    void set_vault_clock(std::function<qint64()> clock) { c.m_vaultClock = std::move(clock); }
    // The writer receives the text and returns a bool, so a test can look at what would be copied
    // and also choose the result the controller sees.
    void set_clipboard_writer(std::function<bool(const QString &)> writer)
    {
        c.m_clipboardWriter = std::move(writer);
    }
    // Signs out as the agent's snapshot does: the vault state is cleared by the setter.
    void set_signed_in_through_setter(bool value) { c.setSignedIn(value); }
    // Vault Sync: the alert seam, and the members the snapshot fills that no property shows.
    void set_window_alerter(std::function<void(QWindow *)> alerter)
    {
        c.m_windowAlerter = std::move(alerter);
    }
    [[nodiscard]] QString sync_alerted_fingerprint() const
    {
        return c.m_vaultSyncSafetyAlertedFingerprint;
    }
    // A live view of the record that set_sync_progress() writes, so values read through it change
    // with the next snapshot. Copy it to compare before and after.
    [[nodiscard]] const DesktopAppController::VaultSyncProgressState &sync_progress() const
    {
        return c.m_vaultSyncProgress;
    }
    [[nodiscard]] bool sync_background_busy() const { return c.m_vaultSyncBackgroundBusy; }
    [[nodiscard]] QString sync_background_root() const { return c.m_vaultSyncBackgroundRootId; }
    [[nodiscard]] QString sync_agent_status() const { return c.m_vaultSyncAgentStatusText; }
    [[nodiscard]] QString sync_context_workspace() const { return c.m_vaultSyncContextWorkspaceId; }
    [[nodiscard]] qint64 sync_trash_oldest() const { return c.m_vaultSyncTrashOldestCreatedAt; }
    [[nodiscard]] int sync_unreadable_count() const
    {
        return c.m_vaultSyncUnreadableRemoteMetadataCount;
    }
    [[nodiscard]] QStringList sync_unreadable_fingerprints() const
    {
        return c.m_vaultSyncUnreadableRemoteMetadataFingerprints;
    }
    [[nodiscard]] const vorlen::native::WorkspaceEntitlements &sync_entitlements() const
    {
        return c.m_vaultSyncEntitlements;
    }
    [[nodiscard]] QString sync_review_request() const { return c.m_vaultSyncReviewRequestId; }
    // Plants or clears the id without sending a request, in contrast to vault_sync_review(). An
    // empty id means that no review is pending.
    void set_sync_review_request(const QString &id) { c.m_vaultSyncReviewRequestId = id; }
    void clear_vault_sync_state() { c.clearVaultSyncState(); }
    [[nodiscard]] QString pending_workspace_selection() const
    {
        return c.m_vaultPendingWorkspaceSelectionId;
    }
    [[nodiscard]] QString previous_workspace() const { return c.m_vaultPreviousWorkspaceId; }
    void set_pending_workspace_selection(const QString &id)
    {
        c.m_vaultPendingWorkspaceSelectionId = id;
    }
    [[nodiscard]] QString navigation_request() const { return c.m_vaultBrowserRequestId; }
    [[nodiscard]] QString vault_panel() const { return c.m_vaultPanel; }
    [[nodiscard]] QString selection_id() const { return c.m_vaultSelectionObjectId; }
    [[nodiscard]] QStringList checked_ids() const { return c.m_vaultCheckedObjectIds; }
    [[nodiscard]] QString anchor_id() const { return c.m_vaultSelectionAnchorObjectId; }
    [[nodiscard]] QString sender_note_id() const
    {
        return c.m_vaultSelectedIntakeSenderNoteObjectId;
    }
    [[nodiscard]] QString sender_note() const { return c.m_vaultSelectedIntakeSenderNote; }
    [[nodiscard]] QString current_object() const { return c.m_vaultCurrentObjectId; }
    [[nodiscard]] bool browser_loaded() const { return c.m_vaultBrowserLoaded; }
    [[nodiscard]] std::size_t folder_path_size() const { return c.m_vaultBreadcrumb.size(); }
    [[nodiscard]] QString active_vault_id() const { return c.m_vaultActiveVaultId; }
    [[nodiscard]] QString settings_save_request() const { return c.m_vaultSettingsSaveRequestId; }
    [[nodiscard]] QString settings_refresh_request() const { return c.m_vaultRefreshRequestId; }
    [[nodiscard]] qsizetype share_link_resolutions() const
    {
        return c.m_vaultShareLinkResolutions.size();
    }
    [[nodiscard]] qsizetype queued_refresh_domains() const { return c.m_vaultRefreshDomains.size(); }
    // Gives one "transfer=batch" string per transfer, sorted so that the container's order doesn't
    // matter. Transfer t1 in batch b1 becomes "t1=b1", and a transfer without a batch becomes
    // "t2=", so a lost batch id is visible.
    [[nodiscard]] QStringList vault_transfer_batches() const
    {
        QStringList out;
        for (const auto &snapshot : c.m_vaultTransfersById)
            out.append(snapshot.transfer_id + QLatin1Char('=') + snapshot.batch_id);
        out.sort();
        return out;
    }
    [[nodiscard]] int public_intake_token() const
    {
        return c.m_vaultPublicVaultIntakeBrowserOpenToken;
    }
    // Goes through the controller's own apply function, as clear_vault_settings() does for the
    // reset. Writing through vault_settings() changes the record alone.
    void apply_vault_settings(const vorlen::desktop::vault::VaultSettings &settings)
    {
        c.applyVaultSettingsState(settings);
    }
    void clear_vault_settings() { c.clearVaultSettingsState(); }
    // This is the vault's own workspace id, a different field from the one set_workspace() and
    // set_active_team() write. A test that needs both to agree has to set both.
    void set_active_vault_workspace(const QString &id) { c.m_vaultActiveWorkspaceId = id; }
    [[nodiscard]] QString resolve_public_url(const QString &url) const
    {
        return c.resolveVaultPublicShareUrl(url);
    }
    // The size is optional, so nullopt and 0 are separate inputs: one is an absent size and the
    // other an empty item.
    [[nodiscard]] QString vault_size_text(std::optional<long long> bytes) const
    {
        return c.formatVaultSizeText(bytes);
    }
    void refresh_vault_after_auth() { c.refreshVaultAfterAuth(); }
    void refresh_visible_entries() { c.refreshVaultVisibleEntries(true); }
    [[nodiscard]] QStringList normalized_vault_domains(const QStringList &domains) const
    {
        return c.normalizedVaultRefreshDomains(domains);
    }
    // The time is an argument, so a test can ask about moments before and after a limit without
    // waiting. It is passed on as given and is not taken from the clock set by set_vault_clock().
    [[nodiscard]] bool vault_domains_throttled(const QStringList &domains, qint64 now) const
    {
        return c.vaultRefreshDomainsThrottled(domains, now);
    }
    void set_folder_upload_preparing(bool preparing) { c.m_vaultFolderUploadPreparing = preparing; }

private:
    // A reference member can't be reseated, so an accessor can't be assigned to another
    // controller. It also means that the const methods above only promise not to change the
    // accessor: the language still lets them reach a mutable controller.
    DesktopAppController &c;
};
