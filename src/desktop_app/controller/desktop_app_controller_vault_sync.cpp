/*
 * Forwards the user's Vault Sync commands to the agent and mirrors the agent's answers for the UI.
 * A command only sends a named action. Results come back through applyAgentVaultSyncSnapshot,
 * which overwrites the sync members from one JSON object and emits change signals where values
 * differ. The plan predicates and text builders are const and compute their answers from those
 * members on each call, so they are only as fresh as the last snapshot or clear.
 * clearVaultSyncState drops that mirror, so one workspace's sync state does not show under the
 * next.
 */
#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include "desktop_client/transfers/desktop_agent_record_decoders.h"

#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWindow>

#include <algorithm>
#include <climits>

using namespace desktop_app_controller_detail;

namespace {

// Only a real JSON boolean counts. A missing key, a null, the number 1 or the text "true" all give
// the fallback, so each caller's fallback decides what an incomplete snapshot means.
bool flag_or(const QJsonObject &o, const char *key, bool fallback)
{
    const QJsonValue value = o.value(QLatin1String(key));
    return value.isBool() ? value.toBool() : fallback;
}

// A missing or non-string value becomes an empty string, so callers test for emptiness rather than
// presence.
QString text_of(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).toString();
}

qint64 i64_of(const QJsonObject &o, const char *key)
{
    return json_i64_value(o.value(QLatin1String(key)), 0);
}

// A number outside the int range is replaced by the fallback, not clamped: 3000000000 with
// fallback 0 yields 0. The check runs on the 64-bit value because narrowing first would hide the
// overflow.
int int_or(const QJsonObject &o, const char *key, int fallback)
{
    const qint64 value = json_i64_value(o.value(QLatin1String(key)), fallback);
    return value < INT_MIN || value > INT_MAX ? fallback : int(value);
}

// Keeps retention within 0 to 3650 days, so -1 becomes 0 and 5000 becomes 3650. Clamping happens
// in 64 bits, which makes the cast to int lossless.
int clamp_retention_days(qint64 days)
{
    return int(std::clamp<qint64>(days, 0, 3650));
}

// Builds a complete root even from an empty object: ids and paths are then empty, flags false and
// times 0. Readers therefore can't take the existence of a root as proof that it has a path.
vorlen::desktop::DesktopVaultSyncRoot sync_root_from_json(const QJsonObject &o)
{
    vorlen::desktop::DesktopVaultSyncRoot root;
    root.sync_root_id = text_of(o, "sync_root_id").trimmed();
    root.workspace_id = text_of(o, "workspace_id").trimmed();
    root.vault_id = text_of(o, "vault_id").trimmed();
    root.scope_object_id = text_of(o, "scope_object_id").trimmed();
    // The path is kept exactly as received, unlike the ids, because leading or trailing spaces can
    // be part of a folder name.
    root.local_path = text_of(o, "local_path");
    root.enabled = flag_or(o, "enabled", false);
    root.paused = flag_or(o, "paused", false);
    root.read_only = flag_or(o, "read_only", false);
    root.last_scan_at = i64_of(o, "last_scan_at");
    root.last_error = text_of(o, "last_error");
    root.updated_at = i64_of(o, "updated_at");
    return root;
}

} // namespace

// Commands. Each is one request; the agent's next snapshot shows what it did.

bool DesktopAppController::vaultEnableSync(const QUrl &folder_url)
{
    // A web address names no folder here: only a file URL or a bare path does.
    const QString path = local_path_from_url(folder_url);
    // The refusal is local and nothing is sent. The message goes into the same member that the
    // snapshot fills from "error", so vaultSyncStatusText shows it until a later snapshot or clear
    // replaces it.
    if (path.trimmed().isEmpty()) {
        m_vaultSyncError = tr("Choose a local folder for Vault Sync.");
        emit vaultStateChanged();
        return false;
    }
    // The path is trimmed only for the emptiness test; the agent gets it unchanged.
    return sendAgentVaultAction(
        QStringLiteral("vault.sync.enable"), { { QStringLiteral("local_path"), path } });
}

bool DesktopAppController::vaultDisableSync()
{
    return sendAgentVaultAction(QStringLiteral("vault.sync.disable"), {});
}

bool DesktopAppController::vaultPauseSync()
{
    return sendAgentVaultAction(QStringLiteral("vault.sync.pause"), {});
}

bool DesktopAppController::vaultResumeSync()
{
    return sendAgentVaultAction(QStringLiteral("vault.sync.resume"), {});
}

bool DesktopAppController::vaultCancelSync()
{
    return sendAgentVaultAction(QStringLiteral("vault.sync.cancel"), {});
}

bool DesktopAppController::vaultSyncNow()
{
    return sendAgentVaultAction(QStringLiteral("vault.sync.now"), {});
}

bool DesktopAppController::retryVaultSyncContext()
{
    return sendAgentVaultAction(QStringLiteral("vault.sync.refreshContext"), {});
}

bool DesktopAppController::refreshVaultSyncTrash()
{
    return sendAgentVaultAction(QStringLiteral("vault.sync.trash.refresh"), {});
}

bool DesktopAppController::emptyVaultSyncTrash()
{
    return sendAgentVaultAction(QStringLiteral("vault.sync.trash.empty"), {});
}

// The empty path list is deliberate: it is how a restore of the whole batch is asked for.
// restoreVaultSyncTrashFiles must never send such a list for a selection of files.
bool DesktopAppController::restoreVaultSyncTrashBatch(const QString &batch_id)
{
    return sendAgentVaultAction(QStringLiteral("vault.sync.trash.restore"),
        { { QStringLiteral("batch_id"), batch_id },
            { QStringLiteral("relative_paths"), QJsonArray() } });
}

bool DesktopAppController::restoreVaultSyncTrashFiles(
    const QString &batch_id, const QVariant &relative_paths)
{
    // QML hands a script array or text over wrapped as a script value.
    const QVariant value = relative_paths.metaType() == QMetaType::fromType<QJSValue>()
        ? relative_paths.value<QJSValue>().toVariant()
        : relative_paths;
    QStringList paths;
    const QMetaType type = value.metaType();
    // The list types are tested before the text case because a QStringList also converts to
    // QString, and that conversion keeps content only when the list has exactly one entry.
    if (type == QMetaType::fromType<QStringList>()) {
        paths = value.toStringList();
    } else if (type == QMetaType::fromType<QVariantList>()) {
        // An element that has no text form is appended as an empty string; the check further down
        // decides whether the list as a whole can be sent.
        for (const QVariant &element : value.toList())
            paths.append(element.toString());
    } else if (value.canConvert<QString>()) {
        // Plain text counts as a single path and is trimmed here, whereas list entries are passed
        // on as they came.
        const QString one = value.toString().trimmed();
        if (!one.isEmpty())
            paths.append(one);
    }
    // The agent reads a list with nothing usable in it as the whole batch; chosen files never
    // widen to that.
    const bool usable = std::any_of(paths.cbegin(), paths.cend(),
        [](const QString &path) { return !path.trimmed().isEmpty(); });
    // One non-blank entry is enough. A list of "" and " " is refused without a request or an error
    // text, while "a.txt" and "" goes out with both entries.
    if (!usable)
        return false;
    return sendAgentVaultAction(QStringLiteral("vault.sync.trash.restore"),
        { { QStringLiteral("batch_id"), batch_id },
            { QStringLiteral("relative_paths"), QJsonArray::fromStringList(paths) } });
}

bool DesktopAppController::vaultSyncSafetyApply()
{
    return sendAgentVaultAction(QStringLiteral("vault.sync.safetyApply"), {});
}

bool DesktopAppController::vaultSyncSafetyRevert()
{
    return sendAgentVaultAction(QStringLiteral("vault.sync.safetyRevert"), {});
}

// Plan gate: the entitlements count only for the workspace open in the browser.

bool DesktopAppController::vaultSyncPlanGate() const
{
    // The workspace comparison rejects entitlements that were loaded for a previously open
    // workspace. The emptiness test is needed as well, since two empty ids would otherwise compare
    // equal.
    return m_signedIn && m_vaultUnlocked && !m_vaultActiveWorkspaceId.isEmpty()
        && m_vaultSyncContextWorkspaceId == m_vaultActiveWorkspaceId
        && m_vaultSyncEntitlements.loaded;
}

// This is not the opposite of vaultSyncPlanLocked. While the gate is closed both return false, so
// an unknown plan is shown neither as usable nor as locked; with the gate open exactly one of them
// is true.
bool DesktopAppController::vaultSyncAvailable() const
{
    return vaultSyncPlanGate() && m_vaultSyncEntitlements.vault_sync_enabled;
}

bool DesktopAppController::vaultSyncPlanLocked() const
{
    return vaultSyncPlanGate() && !m_vaultSyncEntitlements.vault_sync_enabled;
}

bool DesktopAppController::vaultSyncUpgradeAvailable() const
{
    return vaultSyncPlanLocked() && m_vaultSyncEntitlements.billing_enabled;
}

// The plan check of the open vault failed or never ran: the status says so and offers it again.
bool DesktopAppController::vaultSyncContextRetryShown() const
{
    // These exclusions follow the order of vaultSyncStatusText: a pending review, an error,
    // running work or a check in progress takes the status line, so a retry offered then would not
    // match the text beside it.
    if (!m_signedIn || !m_vaultUnlocked || m_vaultActiveWorkspaceId.isEmpty()
        || m_vaultSyncSafetyEvent.pending || !m_vaultSyncError.trimmed().isEmpty()
        || m_vaultSyncBusy || m_vaultSyncContextLoading)
        return false;
    // Either a reported context error or entitlements that are not loaded is enough. The second
    // case covers a check that ended without any message.
    return !m_vaultSyncContextError.trimmed().isEmpty() || !m_vaultSyncEntitlements.loaded;
}

// Texts.

QString DesktopAppController::vaultSyncStatusText() const
{
    // The first matching condition wins, so the order of the tests is the priority of the
    // messages. A pending safety review comes before everything, even an error, because it waits
    // for the user's decision.
    const vorlen::desktop::DesktopVaultSyncSafetyEvent &safety = m_vaultSyncSafetyEvent;
    if (safety.pending)
        return safety.message.trimmed().isEmpty() ? tr("Review Vault Sync before continuing")
                                                  : safety.message;
    if (!m_vaultSyncError.trimmed().isEmpty())
        return m_vaultSyncError;
    // Running work is tested before the unlocked state, so a sync in progress is still reported
    // while the Vault is not open.
    if (m_vaultSyncBusy)
        return m_vaultSyncAgentStatusText.trimmed().isEmpty()
            ? tr("Syncing local changes and Vault updates")
            : m_vaultSyncAgentStatusText;
    // Unlocked key material and an open Vault are separate states; the text names the step that is
    // still to be done.
    if (!m_vaultUnlocked)
        return m_vaultKeyMaterialUnlocked ? tr("Open this Vault to configure sync")
                                          : tr("Unlock key material to configure sync");
    if (m_vaultSyncContextLoading)
        return tr("Checking plan availability");
    if (!m_vaultSyncContextError.trimmed().isEmpty())
        return m_vaultSyncContextError;
    if (!m_vaultSyncEntitlements.loaded)
        return tr("Plan availability is not loaded");
    if (!m_vaultSyncEntitlements.vault_sync_enabled)
        return tr("Vault Sync is included with Quenlith or Vault.");
    // This test has to stay ahead of the next one, which dereferences the optional root and relies
    // on sync counting as enabled only when a root is present.
    if (!vaultSyncEnabled())
        return tr("Choose a local folder to sync this Vault");
    // Pause is checked before download-only mode, so a root that is both reports the pause.
    if (m_vaultSyncRoot->paused)
        return tr("Vault Sync is paused");
    if (m_vaultSyncReadOnly)
        return tr("Download-only sync is enabled for this workspace");
    if (!m_vaultSyncAgentStatusText.trimmed().isEmpty())
        return m_vaultSyncAgentStatusText;
    return tr("Vault Sync is enabled");
}

QString DesktopAppController::vaultSyncTrashSummary() const
{
    // A root can exist with a blank path, because sync_root_from_json fills missing fields with
    // empty text. Both cases mean there is no folder whose trash could be described.
    if (!m_vaultSyncRoot || m_vaultSyncRoot->local_path.trimmed().isEmpty())
        return tr("Sync trash unavailable");
    // All three figures must be zero or less to count as empty. With 0 bytes, 2 files and 1 batch
    // the text is "0 B in 2 file(s), 1 batch(es)", so zero-length files still show up.
    if (m_vaultSyncTrashBytes <= 0 && m_vaultSyncTrashFiles <= 0 && m_vaultSyncTrashBatches <= 0)
        return tr("Sync trash empty");
    const QString size
        = m_vaultSyncTrashBytes > 0 ? formatVaultSizeText(m_vaultSyncTrashBytes) : tr("0 B");
    // The three strings go into a single arg call, which substitutes them in one pass; a percent
    // sign inside one value can't be taken for a later placeholder.
    return tr("%1 in %2 file(s), %3 batch(es)")
        .arg(
            size, QString::number(m_vaultSyncTrashFiles), QString::number(m_vaultSyncTrashBatches));
}

// The safety texts are empty unless an event is pending, so bindings need no check of their own.
QString DesktopAppController::vaultSyncSafetyTitle() const
{
    return m_vaultSyncSafetyEvent.pending ? m_vaultSyncSafetyEvent.title : QString();
}

QString DesktopAppController::vaultSyncSafetyMessage() const
{
    return m_vaultSyncSafetyEvent.pending ? m_vaultSyncSafetyEvent.message : QString();
}

QString DesktopAppController::vaultSyncSafetyLocalPath() const
{
    return m_vaultSyncSafetyEvent.pending ? m_vaultSyncSafetyEvent.local_path : QString();
}

QString DesktopAppController::vaultSyncSafetyReasonLabel() const
{
    if (!m_vaultSyncSafetyEvent.pending)
        return {};
    // One reason code has its own label; any other value, including an empty one, gets the general
    // label.
    return m_vaultSyncSafetyEvent.reason == QLatin1String("empty-tracked-local-scan")
        ? tr("Empty local scan")
        : tr("Sync safety review");
}

QString DesktopAppController::vaultSyncSafetySummary() const
{
    if (!m_vaultSyncSafetyEvent.pending)
        return {};
    return tr("%1 affected item(s) - %2 tracked file(s) - %3 remote item(s)")
        .arg(QString::number(m_vaultSyncSafetyEvent.affected_count),
            QString::number(m_vaultSyncSafetyEvent.tracked_file_items),
            QString::number(m_vaultSyncSafetyEvent.remote_items));
}

QString DesktopAppController::vaultSyncSafetyAffectedPathsText() const
{
    if (!m_vaultSyncSafetyEvent.pending)
        return {};
    QStringList lines = m_vaultSyncSafetyEvent.affected_paths;
    // The path list may be only a sample of the affected items. With a count of 12 and 5 paths the
    // last line says 7 more; when the count is not above the number of paths, no such line is
    // added.
    const qsizetype more = qsizetype(m_vaultSyncSafetyEvent.affected_count) - lines.size();
    if (more > 0)
        lines.append(tr("...and %1 more").arg(QString::number(more)));
    // Reached with an empty list only if there are no paths and the count is not positive. A count
    // of 3 without paths already produced a line saying 3 more.
    if (lines.isEmpty())
        return tr("No item sample is available for this review.");
    return lines.join(QLatin1Char('\n'));
}

// Badge and window alert.

void DesktopAppController::updateVaultSyncSafetyBadge()
{
    updateApplicationBadge();
}

void DesktopAppController::requestVaultSyncSafetyAttention()
{
    const QString &fingerprint = m_vaultSyncSafetyEvent.fingerprint;
    // An event without a fingerprint can't be told apart from its own repeats, so it raises no
    // alert rather than one for each snapshot.
    if (!m_vaultSyncSafetyEvent.pending || fingerprint.trimmed().isEmpty())
        return;
    if (fingerprint == m_vaultSyncSafetyAlertedFingerprint)
        return;
    // Remembering the fingerprint makes the alert fire once per event: the agent can repeat the
    // same pending event in many snapshots, and the comparison above stops the later ones.
    m_vaultSyncSafetyAlertedFingerprint = fingerprint;
    if (!m_mainWindow)
        return;
    // An installed alerter replaces the window's own alert. In Qt, a duration of 0 keeps the alert
    // going until the window becomes active.
    if (m_windowAlerter)
        m_windowAlerter(m_mainWindow.data());
    else
        m_mainWindow->alert(0);
}

// The `sync` object of the vault section; the caller skips an absent or empty one.

void DesktopAppController::applyAgentVaultSyncSnapshot(const QJsonObject &sync)
{
    m_vaultSyncContextWorkspaceId = text_of(sync, "context_workspace_id").trimmed();
    m_vaultSyncContextLoading = flag_or(sync, "context_loading", false);
    m_vaultSyncContextError = text_of(sync, "context_error");
    m_vaultSyncEntitlements = {};
    m_vaultSyncEntitlements.loaded = flag_or(sync, "entitlements_loaded", false);
    m_vaultSyncEntitlements.vault_sync_enabled = flag_or(sync, "vault_sync_enabled", false);
    // Billing is the one entitlement flag that defaults to true. If the key is missing, a locked
    // plan still offers the upgrade through vaultSyncUpgradeAvailable.
    m_vaultSyncEntitlements.billing_enabled = flag_or(sync, "billing_enabled", true);

    // A snapshot without root_loaded drops the earlier root, so a folder that is no longer
    // configured does not linger.
    if (flag_or(sync, "root_loaded", false))
        m_vaultSyncRoot = sync_root_from_json(sync.value(QLatin1String("root")).toObject());
    else
        m_vaultSyncRoot.reset();

    m_vaultSyncBusy = flag_or(sync, "busy", false);
    // The fallback is the busy flag assigned just above, so these two lines must keep their order;
    // otherwise the value of the previous snapshot would be used.
    m_vaultSyncBackgroundBusy = flag_or(sync, "background_busy", m_vaultSyncBusy);
    m_vaultSyncBackgroundRootId = text_of(sync, "background_sync_root_id").trimmed();
    m_vaultSyncBackgroundWorkspaceId = text_of(sync, "background_workspace_id").trimmed();
    m_vaultSyncReadOnly = flag_or(sync, "read_only", false);
    m_vaultSyncLocalPath = text_of(sync, "local_path");
    m_vaultSyncAgentStatusText = text_of(sync, "status_text");
    m_vaultSyncError = text_of(sync, "error");
    m_vaultSyncUnreadableRemoteMetadataCount = int_or(sync, "unreadable_remote_metadata_count", 0);
    m_vaultSyncUnreadableRemoteMetadataFingerprints.clear();
    // Blank entries are dropped while order and duplicates stay. The count above is read from its
    // own key, so it need not equal the length of this list.
    for (const QJsonValue &value :
        sync.value(QLatin1String("unreadable_remote_metadata_fingerprints")).toArray()) {
        const QString fingerprint = value.toString().trimmed();
        if (!fingerprint.isEmpty())
            m_vaultSyncUnreadableRemoteMetadataFingerprints.append(fingerprint);
    }

    std::vector<vorlen::desktop::DesktopVaultSyncCondition> conditions
        = vorlen::desktop::desktop_vault_sync_conditions_from_safe_json(
            sync.value(QLatin1String("conditions")).toArray());
    int failures = 0;
    int warnings = 0;
    int skipped = 0;
    // Tallies the received list as a fallback for totals the agent leaves out. Case and
    // surrounding spaces are ignored, so " Warning " counts as a warning; an unknown severity adds
    // to none of the three but still to the overall size.
    for (const vorlen::desktop::DesktopVaultSyncCondition &condition : conditions) {
        const QString severity = condition.severity.trimmed().toLower();
        failures += severity == QLatin1String("failure") ? 1 : 0;
        warnings += severity == QLatin1String("warning") ? 1 : 0;
        skipped += severity == QLatin1String("skipped") ? 1 : 0;
    }
    // Totals sent by the agent win over the local tally and may differ from the list. The size
    // must be read here, before the vector is moved into the model below.
    const int conditionCount = int_or(sync, "condition_count", int(conditions.size()));
    const int failureCount = int_or(sync, "failure_condition_count", failures);
    const int warningCount = int_or(sync, "warning_condition_count", warnings);
    const int skippedCount = int_or(sync, "skipped_condition_count", skipped);
    // Compared before the members are overwritten. The signal follows only after the model and all
    // four counts are updated, so its handlers never see a mix of old and new numbers.
    const bool countsChanged = conditionCount != m_vaultSyncConditionCount
        || failureCount != m_vaultSyncFailureConditionCount
        || warningCount != m_vaultSyncWarningConditionCount
        || skippedCount != m_vaultSyncSkippedConditionCount;
    m_vaultSyncConditions.setConditions(std::move(conditions));
    m_vaultSyncConditionCount = conditionCount;
    m_vaultSyncFailureConditionCount = failureCount;
    m_vaultSyncWarningConditionCount = warningCount;
    m_vaultSyncSkippedConditionCount = skippedCount;
    if (countsChanged)
        emit vaultSyncConditionsChanged();

    m_vaultSyncTrashBytes = i64_of(sync, "trash_bytes");
    m_vaultSyncTrashFiles = int_or(sync, "trash_files", 0);
    m_vaultSyncTrashBatches = int_or(sync, "trash_batches", 0);
    m_vaultSyncTrashOldestCreatedAt = i64_of(sync, "trash_oldest_created_at");
    m_vaultSyncTrashBatchList
        = sync.value(QLatin1String("trash_batch_list")).toArray().toVariantList();
    m_vaultSyncTrashError = text_of(sync, "trash_error");

    // Settings fall back to their current value, unlike the state fields, which fall back to a
    // fixed default. A snapshot that omits a setting therefore leaves it alone, and a change in
    // several settings still emits one signal.
    const bool pauseOnEmptyScan
        = flag_or(sync, "pause_on_empty_scan", m_appSettingVaultSyncPauseOnEmptyScan);
    const bool restoreLocalDeletes
        = flag_or(sync, "restore_local_deletes", m_vaultSyncRestoreLocalDeletes);
    const bool autoPrune
        = flag_or(sync, "trash_auto_prune_enabled", m_vaultSyncTrashAutoPruneEnabled);
    const int retentionDays = clamp_retention_days(json_i64_value(
        sync.value(QLatin1String("trash_retention_days")), m_vaultSyncTrashRetentionDays));
    const bool settingsChanged = pauseOnEmptyScan != m_appSettingVaultSyncPauseOnEmptyScan
        || restoreLocalDeletes != m_vaultSyncRestoreLocalDeletes
        || autoPrune != m_vaultSyncTrashAutoPruneEnabled
        || retentionDays != m_vaultSyncTrashRetentionDays;
    m_appSettingVaultSyncPauseOnEmptyScan = pauseOnEmptyScan;
    m_vaultSyncRestoreLocalDeletes = restoreLocalDeletes;
    m_vaultSyncTrashAutoPruneEnabled = autoPrune;
    m_vaultSyncTrashRetentionDays = retentionDays;
    if (settingsChanged)
        emit appSettingsChanged();

    const QJsonObject progress = sync.value(QLatin1String("progress")).toObject();
    // The reset comes first so that nothing from an earlier job survives. Without a progress
    // object the result is inactive, indeterminate and at fraction 0.
    m_vaultSyncProgress = {};
    m_vaultSyncProgress.active = flag_or(progress, "active", false);
    m_vaultSyncProgress.waitingForTransferMemory
        = flag_or(progress, "waiting_for_transfer_memory", false);
    m_vaultSyncProgress.jobId = text_of(progress, "job_id").trimmed();
    m_vaultSyncProgress.syncRootId = text_of(progress, "sync_root_id").trimmed();
    m_vaultSyncProgress.workspaceId = text_of(progress, "workspace_id").trimmed();
    m_vaultSyncProgress.phaseText = text_of(progress, "phase_text");
    m_vaultSyncProgress.detailText = text_of(progress, "detail_text");
    m_vaultSyncProgress.done = i64_of(progress, "done");
    m_vaultSyncProgress.total = i64_of(progress, "total");
    m_vaultSyncProgress.fraction = progress.value(QLatin1String("progress")).toDouble(0.0);
    m_vaultSyncProgress.indeterminate = flag_or(progress, "indeterminate", true);

    // The old state is saved before the reset, because the comparison at the end needs it to tell
    // a new event from a repeated one.
    const bool wasPending = m_vaultSyncSafetyEvent.pending;
    const QString previousFingerprint = m_vaultSyncSafetyEvent.fingerprint;
    m_vaultSyncSafetyEvent = {};
    // The object is turned back into compact text because the decoder takes JSON text. If decoding
    // yields nothing, the event stays at its default even though the agent set safety_pending.
    if (flag_or(sync, "safety_pending", false)) {
        const QString eventText
            = QString::fromUtf8(QJsonDocument(sync.value(QLatin1String("safety_event")).toObject())
                                    .toJson(QJsonDocument::Compact));
        if (std::optional<vorlen::desktop::DesktopVaultSyncSafetyEvent> event
            = vault_sync_safety_event_from_json(eventText))
            m_vaultSyncSafetyEvent = std::move(*event);
    }
    // The badge is refreshed for every snapshot, since an event may have just ended. The alert
    // filters repeats by fingerprint, and the signal is emitted only when the pending flag or the
    // fingerprint changed.
    updateVaultSyncSafetyBadge();
    if (m_vaultSyncSafetyEvent.pending)
        requestVaultSyncSafetyAttention();
    if (wasPending != m_vaultSyncSafetyEvent.pending
        || previousFingerprint != m_vaultSyncSafetyEvent.fingerprint)
        emit vaultSyncSafetyChanged();
}

// The reset between workspaces and at sign-out; the settings mirrors stay.

void DesktopAppController::clearVaultSyncState()
{
    // Recorded before the two members are cleared, so the signal below is sent only if there was
    // something to drop.
    const bool reviewAction
        = !m_vaultSyncReviewRequestId.isEmpty() || !m_vaultSyncReviewActionError.isEmpty();
    m_vaultSyncReviewRequestId.clear();
    m_vaultSyncReviewActionError.clear();

    m_vaultSyncBusy = false;
    m_vaultSyncBackgroundBusy = false;
    m_vaultSyncBackgroundRootId.clear();
    m_vaultSyncBackgroundWorkspaceId.clear();
    m_vaultSyncProgress = {};

    m_vaultSyncRoot.reset();
    m_vaultSyncLocalPath.clear();
    m_vaultSyncAgentStatusText.clear();
    m_vaultSyncError.clear();

    m_vaultSyncTrashBytes = 0;
    m_vaultSyncTrashFiles = 0;
    m_vaultSyncTrashBatches = 0;
    m_vaultSyncTrashOldestCreatedAt = 0;
    m_vaultSyncTrashBatchList.clear();
    m_vaultSyncTrashError.clear();
    m_vaultSyncReadOnly = false;

    // Must be evaluated before the counts are zeroed; afterwards nothing would show that listeners
    // hold old numbers.
    const bool hadConditions = m_vaultSyncConditionCount > 0 || m_vaultSyncFailureConditionCount > 0
        || m_vaultSyncWarningConditionCount > 0 || m_vaultSyncSkippedConditionCount > 0;
    m_vaultSyncConditions.setConditions({});
    m_vaultSyncConditionCount = 0;
    m_vaultSyncFailureConditionCount = 0;
    m_vaultSyncWarningConditionCount = 0;
    m_vaultSyncSkippedConditionCount = 0;

    m_vaultSyncEntitlements = {};
    // An empty context id closes vaultSyncPlanGate until the next snapshot names the open
    // workspace, so the former plan can't be applied to another Vault.
    m_vaultSyncContextWorkspaceId.clear();
    m_vaultSyncContextError.clear();
    m_vaultSyncContextLoading = false;

    // The signals wait until the condition, review and entitlement fields are all cleared, so a
    // handler that reads them back gets the empty state.
    if (hadConditions)
        emit vaultSyncConditionsChanged();
    if (reviewAction)
        emit vaultSyncReviewActionStateChanged();

    if (m_vaultSyncSafetyEvent.pending) {
        m_vaultSyncSafetyEvent = {};
        // Forgetting the fingerprint lets the same event alert again: if the workspace is reopened
        // and the agent still reports it as pending, the user is notified once more.
        m_vaultSyncSafetyAlertedFingerprint.clear();
        updateVaultSyncSafetyBadge();
        emit vaultSyncSafetyChanged();
    }
    // Requested last, when the progress and busy fields are already cleared.
    requestTransferQueueModelRefresh(true);
}
