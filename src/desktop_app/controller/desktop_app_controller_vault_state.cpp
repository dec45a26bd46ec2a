/*
 * Turns the agent's vault snapshots into the state the window shows and decides when to ask for
 * fresh data. applyAgentVaultSnapshot takes over flags, workspace, listing, settings, intakes and
 * transfers in a fixed order, since later steps read what earlier ones stored, and announces the
 * result at its end. Refreshes are named by domain; while requests are outstanding they gather in
 * a pending set that flushPendingVaultRefresh sends later. A workspace switch first shows an
 * emptied shell and remembers the pending id, which keeps snapshots of the old workspace from
 * filling it again. The clear functions are shared by these paths, and some take a notify argument
 * so that a larger reset can signal once.
 */
#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "core/fmt_qt.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/vault/vault_record_decoders.h"
#include "desktop_client/vault/vault_transfer_snapshot_decoder.h"

#include <QDateTime>
#include <QJsonArray>

using namespace desktop_app_controller_detail;
using vorlen::desktop::vault::VaultEntry;
using vorlen::desktop::vault::VaultFolder;
using vorlen::desktop::vault::VaultWorkspace;

namespace {

// Counted per workspace and domain, and applied only to unforced refreshes whose reason is
// "panel".
constexpr qint64 kVaultRefreshThrottleMs = 30000;

const QStringList &vault_refresh_domain_names()
{
    // The complete set of accepted names: normalizedVaultRefreshDomains drops a name that is not
    // listed here, so a new domain has to be added first.
    static const QStringList names = { QStringLiteral("workspaces"), QStringLiteral("browser"),
        QStringLiteral("links"), QStringLiteral("activity"), QStringLiteral("settings"),
        QStringLiteral("sync_trash"), QStringLiteral("vault_intake") };
    return names;
}

bool is_admin_domain(const QString &domain)
{
    // These domains share one loading flag and the admin error, whichever of them is being
    // refreshed.
    return domain == QLatin1String("activity") || domain == QLatin1String("settings")
        || domain == QLatin1String("vault_intake") || domain == QLatin1String("sync_trash");
}

QString vault_refresh_domain_key(const QString &workspaceId, const QString &domain)
{
    // The line break keeps the two parts apart, as in "ws1\nlinks". Trimming makes the write in
    // markVaultRefreshDomainsRequested and the lookup in vaultRefreshDomainsThrottled meet on the
    // same key.
    return QStringLiteral("%1\n%2").arg(workspaceId.trimmed(), domain.trimmed());
}

QString account_storage_label_or_fallback(
    const QString &primary, const QString &secondary, const QString &fallback, bool billing)
{
    // The callers pass the text now on display as the fallback. With primary "2 GB", secondary "2
    // GB" and fallback "5 GB", the result is "2 GB" when billing is set and "5 GB" when it is not.
    // If the primary is blank, the fallback is used, and the secondary only if the fallback is
    // blank too.
    const QString p = primary.trimmed();
    const QString s = secondary.trimmed();
    const QString f = fallback.trimmed();
    if (p.isEmpty())
        return f.isEmpty() ? s : f;
    if (billing)
        return p;
    // Without billing details, equal labels add nothing new, so the text already shown is kept.
    if (!f.isEmpty() && p == s)
        return f;
    return p;
}

bool flag(const QJsonObject &o, const char *key)
{
    // A missing key or a value that is not a JSON boolean reads as false, the string "true"
    // included.
    return o.value(QLatin1String(key)).toBool(false);
}

QString text(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).toString();
}

int integer(const QJsonObject &o, const char *key, int fallback)
{
    // Read as 64 bits first so that a number too large for int can be noticed: 3000000000 returns
    // the fallback instead of a wrapped negative value.
    const qint64 value = json_i64_value(o.value(QLatin1String(key)), fallback);
    return value < INT_MIN || value > INT_MAX ? fallback : int(value);
}

// A record the agent could not open still carries the service's name; the window never shows
// it, so the name role and every composed text read the record as unnamed.
bool sealed_record(bool hasEncryptedMetadata, bool metadataDecrypted)
{
    // A record without encrypted metadata is not sealed, whatever the second flag says, and keeps
    // its name.
    return hasEncryptedMetadata && !metadataDecrypted;
}

} // namespace

QString DesktopAppController::formatVaultSizeText(std::optional<long long> bytes) const
{
    // No value, zero and negative numbers all become empty text, so callers need no test of their
    // own.
    return bytes && *bytes > 0 ? format_human_bytes(*bytes) : QString();
}

QString DesktopAppController::resolveVaultPublicShareUrl(const QString &url) const
{
    const QString trimmed = url.trimmed();
    if (trimmed.isEmpty())
        return {};
    // An absolute link is returned as parsed. A relative one such as "/s/abc" takes its scheme and
    // host from the web base URL.
    const QUrl parsed(trimmed, QUrl::TolerantMode);
    if (parsed.isValid() && !parsed.isRelative())
        return parsed.toString();
    return m_browserRouter.web_base_url().resolved(parsed).toString();
}

void DesktopAppController::refreshVaultAfterAuth()
{
    // Needs the account id as well as the signed-in flag; if either is missing, nothing is
    // requested and no error is shown.
    if (m_signedIn && !activeGlobalAccountGuid().isEmpty())
        vaultRefresh();
}

bool DesktopAppController::copyTextThroughClipboardWriter(const QString &text)
{
    // A writer that has been set replaces the system clipboard entirely; the system one is used
    // only when none is set.
    return m_clipboardWriter ? m_clipboardWriter(text) : copy_text_to_system_clipboard(text);
}

qint64 DesktopAppController::vaultNowMs() const
{
    // Milliseconds since the epoch, unless a clock has been set. Refresh times are stored and
    // compared on this one scale, so both sides have to read the time here.
    return m_vaultClock ? m_vaultClock() : QDateTime::currentMSecsSinceEpoch();
}

void DesktopAppController::setVaultAdminError(const QString &text)
{
    // An unchanged text sends no signal. Code that changes other state along with the error must
    // emit vaultStateChanged itself.
    if (m_vaultAdminError == text)
        return;
    m_vaultAdminError = text;
    emit vaultStateChanged();
}

void DesktopAppController::setVaultUnlockError(const QString &text)
{
    if (m_vaultUnlockError == text)
        return;
    m_vaultUnlockError = text;
    emit vaultStateChanged();
}

void DesktopAppController::resetVaultActivityState()
{
    // Sends no signal; both callers in this file emit vaultStateChanged once their whole reset is
    // done.
    m_vaultActivity.setItems({});
    m_vaultActivityPage = 0;
    m_vaultActivityHasPreviousPage = false;
    m_vaultActivityHasNextPage = false;
}

// Computed properties.

bool DesktopAppController::vaultNavigationPending() const
{
    // A listing still on its way for a workspace that is no longer active does not count as
    // navigation here.
    return !m_vaultBrowserRequestId.isEmpty()
        && m_vaultNavigationWorkspaceId == m_vaultActiveWorkspaceId;
}

QString DesktopAppController::vaultPendingNavigationObjectId() const
{
    // The stored id may outlast its request, so it is handed out only while navigation is pending.
    return vaultNavigationPending() ? m_vaultNavigationObjectId : QString();
}

QString DesktopAppController::vaultPendingNavigationName() const
{
    return vaultNavigationPending() ? m_vaultNavigationName : QString();
}

QString DesktopAppController::vaultFolderUploadPreparingText() const
{
    if (!m_vaultFolderUploadPreparing)
        return {};
    // A name made of blanks is replaced by a generic phrase, while a real name is shown untrimmed.
    const QString name = m_vaultFolderUploadPreparingFolderName.trimmed().isEmpty()
        ? tr("selected folder")
        : m_vaultFolderUploadPreparingFolderName;
    // The three values go in with one arg call, which fills the places in a single pass. With
    // chained calls, a folder named "%3" could have its own name taken for a placeholder.
    return tr("Preparing %1 file(s) and %2 folder(s) from %3 for upload…")
        .arg(QString::number(m_vaultFolderUploadPreparingFileCount),
            QString::number(m_vaultFolderUploadPreparingFolderCount), name);
}

bool DesktopAppController::vaultRememberPasswordAvailable() const
{
    return m_secureStore && m_signedIn && !activeGlobalAccountGuid().isEmpty();
}

QVariantList DesktopAppController::vaultBreadcrumbItems() const
{
    // Search results do not lie on one folder path, so none is shown. m_vaultBreadcrumb itself is
    // kept while a search is active.
    if (!m_vaultUnlocked || !m_vaultBrowserLoaded || m_vaultSearchActive)
        return {};
    return vaultFolderPathItems(m_vaultBreadcrumb, m_vaultCurrentObjectId);
}

QVariantList DesktopAppController::vaultFolderPathItems(
    const std::vector<vorlen::desktop::vault::VaultFolder> &path, const QString &currentId)
{
    QVariantList items;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // A folder without an id is skipped, as there is nothing to navigate to, but i still
        // advances: only the first element of the path can be labelled Root.
        const QString id = path[i].object_id.trimmed();
        if (id.isEmpty())
            continue;
        QString label = path[i].label.trimmed();
        // Covers sealed folders as well, whose labels the snapshot intake has emptied. An unnamed
        // first element reads "Root", an unnamed later one "Folder".
        if (label.isEmpty())
            label = i == 0 ? tr("Root") : tr("Folder");
        items.append(
            QVariantMap { { QStringLiteral("objectId"), id }, { QStringLiteral("label"), label },
                { QStringLiteral("current"), id == currentId } });
    }
    return items;
}

// Snapshot intake.

void DesktopAppController::applyAgentVaultSnapshot(const QJsonObject &vault, qint64 sequence)
{
    using namespace vorlen::desktop::vault;
    // Kept because the active id is overwritten further down, and the change is needed to decide
    // about pending share links.
    const QString previousActive = m_vaultActiveWorkspaceId;
    std::vector<VaultWorkspace> workspaces
        = vault_workspaces_from_json(vault.value(QLatin1String("workspaces")).toArray());
    // Taken before the vector is moved away. It stands in only when the agent sends no usable
    // workspace_count; otherwise the agent's number wins, even if it differs from the decoded
    // list.
    const int decodedCount = int(workspaces.size());
    const int workspaceCount = integer(vault, "workspace_count", decodedCount);
    const QString selected = text(vault, "selected_workspace_id").trimmed();

    // A switch in flight: the snapshot still describes the workspace being left. Re-selecting
    // the open workspace closes and reopens it, so until the answer its name proves nothing.
    if (!m_vaultPendingWorkspaceSelectionId.isEmpty()
        && (m_vaultPendingWorkspaceSelectionId != selected
            || !m_vaultSelectWorkspaceRequestId.isEmpty())) {
        // Only the workspace list and its count are taken over, with the pending workspace kept
        // selected. If "B" is pending and the snapshot still names "A", its flags, listing,
        // settings, sync and transfers are all passed over, so the shell of "B" is not filled with
        // content of "A".
        m_vaultWorkspaceCount = workspaceCount;
        m_vaultWorkspaces.setWorkspaces(std::move(workspaces));
        m_vaultWorkspaces.setSelectedWorkspaceId(m_vaultPendingWorkspaceSelectionId);
        emit vaultStateChanged();
        return;
    }
    m_vaultWorkspaceCount = workspaceCount;

    m_vaultLoading = flag(vault, "loading");
    m_vaultActionBusy = flag(vault, "action_busy");
    m_vaultVerificationExportObject = vault.value(QLatin1String("verification_export")).toObject();
    m_vaultShareLinksLoading = flag(vault, "share_links_loading");
    m_vaultAdminLoading = flag(vault, "admin_loading");
    m_vaultDeleteActionRequiresMfa = flag(vault, "delete_action_requires_mfa");
    m_vaultError = text(vault, "error");
    m_vaultUnlockError = text(vault, "unlock_error");
    m_vaultAdminError = text(vault, "admin_error");
    m_vaultKeyMaterialUnlocked = flag(vault, "key_material_unlocked");
    m_vaultUnlocked = flag(vault, "unlocked");

    // Comes before the listing is handled, because the steps below branch on m_vaultSearchActive.
    setVaultSearchState(flag(vault, "search_active"), text(vault, "search_query"),
        text(vault, "search_previous_object_id"));

    m_vaultWorkspaces.setWorkspaces(std::move(workspaces));
    m_vaultWorkspaces.setSelectedWorkspaceId(selected);
    // Looked up only after the list was replaced. The pointer is used again below for the contents
    // text, so the list must not be replaced in between.
    const VaultWorkspace *active = m_vaultWorkspaces.workspaceById(selected);
    if (active) {
        m_vaultActiveWorkspaceId = active->workspace_id;
        m_vaultActiveVaultId = active->vault_id;
        m_vaultActiveWorkspaceName = active->name;
        // A scope label "Team" with secondary "Finance" gives "Team - Finance"; without a
        // secondary the label stands alone. If that is blank too, a generic text is used.
        QString detail = active->secondary.isEmpty()
            ? active->scope_label
            : QStringLiteral("%1 - %2").arg(active->scope_label, active->secondary);
        if (detail.trimmed().isEmpty())
            detail = active->is_shared_scope ? tr("Shared folder") : tr("Vault workspace");
        m_vaultActiveWorkspaceDetail = detail;
        m_vaultActiveSharedScope = active->is_shared_scope;
        m_vaultActiveCanWrite = active->can_write;
        m_vaultStorageText = account_storage_label_or_fallback(active->storage_current_size_label,
            active->storage_workspace_current_size_label, m_vaultStorageText,
            active->storage_billing_details_visible);
    } else {
        // The selected id is empty or not in the list. Clearing the write permission with the
        // identity keeps the previous workspace's rights from lingering.
        m_vaultActiveWorkspaceId.clear();
        m_vaultActiveVaultId.clear();
        m_vaultActiveWorkspaceName.clear();
        m_vaultActiveWorkspaceDetail.clear();
        m_vaultStorageText.clear();
        m_vaultActiveSharedScope = false;
        m_vaultActiveCanWrite = false;
    }

    // Share links still being resolved belong to the workspace and the unlocked state they were
    // asked in, so a lock or a change of workspace drops them. Going from no workspace to a first
    // one is not treated as a change.
    if (!m_vaultUnlocked
        || (!previousActive.isEmpty() && previousActive != m_vaultActiveWorkspaceId))
        clearPendingVaultShareLinkResolutions();

    // Provisional values: outside a search, a decoded browser below replaces both with its own
    // ids.
    m_vaultCurrentObjectId = text(vault, "current_object_id").trimmed();
    m_vaultScopeObjectId = text(vault, "scope_object_id").trimmed();

    // If the snapshot says the overview is loaded but it cannot be decoded, none of the branches
    // below applies and the figures shown so far stay.
    const std::optional<VaultOverview> overview = flag(vault, "overview_loaded")
        ? vault_overview_from_json(vault.value(QLatin1String("overview")).toObject())
        : std::nullopt;
    if (overview) {
        m_vaultStorageText = account_storage_label_or_fallback(overview->storage_current_size_label,
            overview->storage_workspace_current_size_label, m_vaultStorageText,
            overview->storage_billing_details_visible);
        m_vaultFolderCount = overview->folder_count;
        m_vaultFileCount = overview->file_count;
        m_vaultContentsText
            = tr("%1 folders - %2 files")
                  .arg(QString::number(m_vaultFolderCount), QString::number(m_vaultFileCount));
    } else if (!flag(vault, "overview_loaded") && !m_vaultUnlocked) {
        // Locked and without an overview: old counts are dropped, and the text says what is needed
        // next, depending on whether key material is already unlocked.
        m_vaultFolderCount = 0;
        m_vaultFileCount = 0;
        if (active && active->is_shared_scope)
            m_vaultContentsText = tr("Shared folder");
        else if (m_vaultKeyMaterialUnlocked)
            m_vaultContentsText = tr("Open this Vault to browse");
        else
            m_vaultContentsText = tr("Unlock key material to browse");
    } else if (!flag(vault, "overview_loaded")
        && (m_vaultContentsText == tr("Open this Vault to browse")
            || m_vaultContentsText == tr("Unlock key material to browse"))) {
        // Open, its figures not in yet: counts from before stay, a closed vault's hint goes.
        m_vaultContentsText = m_vaultLoading ? tr("Loading Vault") : QString();
    }

    const QString noteId = text(vault, "intake_sender_note_object_id").trimmed();
    // The note is kept only if it belongs to the entry selected now. An answer that arrives after
    // the selection moved on would otherwise show one file's note beside another.
    if (noteId == m_vaultSelectionObjectId) {
        m_vaultSelectedIntakeSenderNoteObjectId = noteId;
        m_vaultSelectedIntakeSenderNote = text(vault, "intake_sender_note");
    } else {
        m_vaultSelectedIntakeSenderNoteObjectId.clear();
        m_vaultSelectedIntakeSenderNote.clear();
    }

    // The listing is decoded apart from the rest of the browser, reusing unchanged elements.
    std::optional<VaultBrowser> browser;
    if (flag(vault, "browser_loaded")) {
        QJsonObject browserJson = vault.value(QLatin1String("browser")).toObject();
        // take removes the entries from the object, so vault_browser_from_json does not decode the
        // listing that decodeVaultEntries handles next.
        const QJsonArray entriesJson = browserJson.take(QLatin1String("entries")).toArray();
        browser = vault_browser_from_json(browserJson);
        if (browser)
            browser->entries = decodeVaultEntries(entriesJson);
    }
    if (!browser) {
        // Also reached when the agent reports a browser that cannot be decoded. The breadcrumb
        // list is not emptied here; vaultBreadcrumbItems hides it by testing this flag.
        m_vaultBrowserLoaded = false;
        m_vaultFolderEntries.clear();
        m_vaultEntries.setEntries({});
        m_vaultEntryCount = 0;
        m_vaultCanNavigateUp = false;
        m_vaultBreadcrumbText = m_vaultUnlocked ? tr("Root") : tr("Locked");
        m_vaultBrowserContentsText = m_vaultContentsText;
    } else {
        // Sealed names are blanked before anything is stored, so the breadcrumb text and the entry
        // list built below cannot pick them up.
        for (VaultFolder &folder : browser->folder_tree) {
            if (sealed_record(folder.has_encrypted_metadata, folder.metadata_decrypted))
                folder.label.clear();
        }
        for (VaultEntry &entry : browser->entries) {
            if (sealed_record(entry.has_encrypted_metadata, entry.metadata_decrypted))
                entry.name.clear();
        }
        // In a search the browser's ids and folder tree are not adopted, so the path held from
        // before stays in m_vaultBreadcrumb.
        if (!m_vaultSearchActive) {
            m_vaultCurrentObjectId = browser->current_object_id;
            m_vaultScopeObjectId = browser->scope_object_id;
            m_vaultBreadcrumb = std::move(browser->folder_tree);
        }
        // The full listing and the loaded flag are in place before refreshVaultVisibleEntries
        // runs, as that call is not handed the entries.
        m_vaultFolderEntries = std::move(browser->entries);
        m_vaultBrowserLoaded = true;
        refreshVaultVisibleEntries(true);
        if (m_vaultSearchActive) {
            m_vaultCanNavigateUp = false;
            m_vaultBreadcrumbText = tr("Search: %1").arg(m_vaultSearchQuery);
        } else {
            // The first element is the top of the path, so going up needs at least two: Root alone
            // gives false, Root and Photos give true.
            m_vaultCanNavigateUp = m_vaultBreadcrumb.size() > 1;
            QStringList labels;
            for (std::size_t i = 0; i < m_vaultBreadcrumb.size(); ++i) {
                const QString label = m_vaultBreadcrumb[i].label.trimmed();
                // The same labelling rule as in vaultFolderPathItems: a path of an unnamed top,
                // "Photos" and an unnamed folder reads "Root / Photos / Folder".
                labels.append(label.isEmpty() ? (i == 0 ? tr("Root") : tr("Folder")) : label);
            }
            m_vaultBreadcrumbText
                = labels.isEmpty() ? tr("Root") : labels.join(QStringLiteral(" / "));
        }
    }

    // A missing array reads as an empty one, so a snapshot without share links or activity empties
    // the list instead of keeping the old rows.
    m_vaultShareLinks.setShareLinks(
        vault_share_links_from_json(vault.value(QLatin1String("share_links")).toArray()));
    m_vaultActivity.setItems(
        vault_activity_items_from_json(vault.value(QLatin1String("activity")).toArray()));
    m_vaultActivityPage = integer(vault, "activity_page", 0);
    m_vaultActivityHasPreviousPage = flag(vault, "activity_has_previous_page");
    m_vaultActivityHasNextPage = flag(vault, "activity_has_next_page");

    // There are three outcomes: settings not loaded clears them, loaded and decoded applies them,
    // and loaded but undecodable keeps what is held. This has to follow the workspace assignment
    // above, because applyVaultSettingsState stamps the settings with the active id.
    if (!flag(vault, "settings_loaded")) {
        clearVaultSettingsState();
    } else if (const std::optional<VaultSettings> settings
        = vault_settings_from_json(vault.value(QLatin1String("settings")).toObject())) {
        applyVaultSettingsState(*settings);
    }

    // Without a resolver this is false, so the rule below judges links with local HTTP not
    // allowed.
    const bool allowLocalHttp = m_resolver && m_resolver->config().allow_local_http;
    std::vector<VaultIntakeSummary> intakes
        = vault_intake_summaries_from_json(vault.value(QLatin1String("vault_intakes")).toArray());
    // Links are made absolute before the URL rule sees them, since a relative one has no scheme or
    // host to judge.
    for (VaultIntakeSummary &intake : intakes) {
        const QString resolved = resolveVaultPublicShareUrl(intake.public_url);
        // A link the URL rule refuses is held as no link at all.
        intake.public_url = !resolved.isEmpty()
                && vorlen::desktop::desktop_url_is_allowed(QUrl(resolved), allowLocalHttp)
            ? resolved
            : QString();
    }
    m_vaultIntakes.setItems(std::move(intakes));

    // Saved before the flag is overwritten, because the browser prompt is hidden only at the
    // moment verification stops being pending.
    const bool verificationWasPending = m_vaultPublicVaultIntakeVerificationPending;
    m_vaultPublicVaultIntakeLoading = flag(vault, "public_vault_intake_loading");
    m_vaultPublicVaultIntakeVerificationPending
        = flag(vault, "public_vault_intake_verification_pending");
    m_vaultPublicVaultIntakeUrl = QUrl(text(vault, "public_vault_intake_url").trimmed());
    m_vaultPublicVaultIntakeApiBaseUrl
        = QUrl(text(vault, "public_vault_intake_api_base_url").trimmed());
    m_vaultPublicVaultIntakeError = text(vault, "public_vault_intake_error");
    // A manifest that is not loaded or cannot be decoded becomes a default one, so the details of
    // an earlier intake do not remain.
    m_publicVaultIntake = flag(vault, "public_vault_intake_manifest_loaded")
        ? vault_intake_manifest_from_json(
            vault.value(QLatin1String("public_vault_intake_manifest")).toObject())
              .value_or(VaultIntakeManifest {})
        : VaultIntakeManifest {};
    const QUrl challenge(text(vault, "public_vault_intake_challenge_url").trimmed());
    const int token = integer(vault, "public_vault_intake_browser_open_token", 0);
    // The token makes each request to open the browser count once, although snapshots repeat it.
    // If 3 is held, another 3 does nothing and 4 opens the page; 0 or a missing token means there
    // is nothing to open.
    if (token > 0 && token != m_vaultPublicVaultIntakeBrowserOpenToken && challenge.isValid()
        && !challenge.isEmpty()) {
        // Stored before the attempt, so a browser that fails to open is reported once and not
        // tried again with the next snapshot carrying the same token.
        m_vaultPublicVaultIntakeBrowserOpenToken = token;
        if (!openBrowserUrlForInteraction(challenge, tr("Continue in your browser"),
                tr("Complete browser verification in the browser window that just opened.")))
            m_vaultPublicVaultIntakeError
                = tr("Could not open your browser. Use Reopen Verification to continue.");
    }
    if (verificationWasPending && !m_vaultPublicVaultIntakeVerificationPending)
        hideBrowserInteractionPrompt();

    // An absent or empty `sync` object leaves Vault Sync as it was.
    const QJsonObject sync = vault.value(QLatin1String("sync")).toObject();
    if (!sync.isEmpty())
        applyAgentVaultSyncSnapshot(sync);

    // The sequence goes along because a transfer delta newer than this list may already have been
    // applied.
    replaceVaultTransfers(vault.value(QLatin1String("transfers")).toArray(), sequence);

    emit vaultStateChanged();
    requestTransferQueueModelRefresh(true);
}

// A whole list older than a vault-transfer delta keeps the window's word on the transfers the
// delta named; see DesktopTransferListSequences.
void DesktopAppController::replaceVaultTransfers(const QJsonArray &listed, qint64 sequence)
{
    using vorlen::desktop::vault::VaultTransferSnapshot;
    // Keyed by transfer id, so if the list names one transfer twice, the later record wins.
    QHash<QString, VaultTransferSnapshot> next;
    for (VaultTransferSnapshot &snapshot :
        vorlen::desktop::vault::vault_transfer_snapshots_from_json(listed))
        next.insert(snapshot.transfer_id, std::move(snapshot));
    m_vaultTransferSequences.replace(m_vaultTransfersById, std::move(next), sequence);
}

std::vector<VaultEntry> DesktopAppController::decodeVaultEntries(const QJsonArray &entries)
{
    // Runs parallel to the JSON array: an element that cannot be decoded holds its place as an
    // empty optional, so one index fits both.
    std::vector<std::optional<VaultEntry>> decoded;
    decoded.reserve(std::size_t(entries.size()));
    // The smaller of the two sizes bounds the reuse, so neither cache is read past its end.
    const qsizetype held
        = std::min(m_vaultEntriesJson.size(), qsizetype(m_vaultEntriesDecoded.size()));
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonValue value = entries.at(i);
        // Reuse goes by position. If one of 500 entries changes in place, only that one is decoded
        // again; one inserted at the top shifts the rest, so neighbours that differ are decoded
        // anew.
        if (i < held && value == m_vaultEntriesJson.at(i))
            decoded.push_back(m_vaultEntriesDecoded[std::size_t(i)]);
        else
            decoded.push_back(value.isObject()
                    ? vorlen::desktop::vault::vault_entry_from_json(value.toObject())
                    : std::nullopt);
    }
    // Failed elements are left out of the result but stay in the cache. The caller gets copies, so
    // blanking sealed names there does not alter the cached entries.
    std::vector<VaultEntry> out;
    out.reserve(decoded.size());
    for (const std::optional<VaultEntry> &entry : decoded) {
        if (entry)
            out.push_back(*entry);
    }
    // Replaced only now because the loop above still compares against the previous listing.
    m_vaultEntriesJson = entries;
    m_vaultEntriesDecoded = std::move(decoded);
    return out;
}

void DesktopAppController::clearVaultState()
{
    clearVaultNavigationState(false, true);
    // The helpers that take a notify argument are told to stay quiet, as one vaultStateChanged at
    // the end covers the whole reset.
    clearVaultFolderUploadPreparing(false);
    m_vaultWorkspaces.setWorkspaces({});
    m_vaultWorkspaces.setSelectedWorkspaceId(QString());
    m_vaultEntries.setEntries({});
    clearVaultMoveDestinationState(false);
    m_vaultMoveDestinationRequestIds.clear();
    m_vaultMoveRequestId.clear();
    m_vaultShareLinks.setShareLinks({});
    resetVaultActivityState();
    m_vaultIntakes.setItems({});
    m_vaultBreadcrumb.clear();
    m_vaultFolderEntries.clear();
    // Both halves of the decoding cache go together with the entries; otherwise decoded names
    // would stay in memory after the reset.
    m_vaultEntriesJson = QJsonArray();
    m_vaultEntriesDecoded.clear();
    m_vaultBrowserLoaded = false;
    m_vaultLoading = false;
    m_vaultActionBusy = false;
    m_vaultVerificationExportObject = QJsonObject();
    m_vaultShareLinksLoading = false;
    m_vaultAdminLoading = false;
    m_vaultUnlocked = false;
    m_vaultError.clear();
    m_vaultUnlockError.clear();
    m_vaultAdminError.clear();
    clearVaultSearchState();
    m_vaultActiveWorkspaceId.clear();
    m_vaultActiveVaultId.clear();
    m_vaultActiveWorkspaceName.clear();
    m_vaultActiveWorkspaceDetail.clear();
    m_vaultCurrentObjectId.clear();
    m_vaultScopeObjectId.clear();
    m_vaultBreadcrumbText.clear();
    m_vaultStorageText.clear();
    m_vaultContentsText.clear();
    m_vaultBrowserContentsText.clear();
    m_vaultSelectionObjectId.clear();
    m_vaultCheckedObjectIds.clear();
    m_vaultSelectionAnchorObjectId.clear();
    m_vaultEntries.setSelectedObjectId(QString());
    m_vaultEntries.setCheckedObjectIds({});
    m_vaultBatchSelectionMode = false;
    m_vaultShowVersions = false;
    m_vaultMoveObjectId.clear();
    m_vaultMoveObjectName.clear();
    m_vaultMoveEntries.clear();
    m_vaultActiveSharedScope = false;
    m_vaultActiveCanWrite = false;
    m_vaultCanNavigateUp = false;
    m_vaultWorkspaceCount = 0;
    m_vaultEntryCount = 0;
    m_vaultFolderCount = 0;
    m_vaultFileCount = 0;
    // Raises the settings revision if settings were held, so an open form learns that its source
    // is gone.
    clearVaultSettingsState();
    clearVaultSyncState();
    m_vaultTransfersById.clear();
    emit vaultStateChanged();
}

// Refresh scheduling.

QString DesktopAppController::normalizedVaultPanel(const QString &panel) const
{
    // Case and outer blanks do not matter, so " Activity " becomes "activity". Unknown or empty
    // names fall back to the browser panel.
    const QString p = panel.trimmed().toLower();
    if (p == QLatin1String("vault_intake") || p == QLatin1String("activity")
        || p == QLatin1String("settings") || p == QLatin1String("links"))
        return p;
    return QStringLiteral("browser");
}

QStringList DesktopAppController::vaultRefreshDomainsForPanel(const QString &panel) const
{
    const QString p = normalizedVaultPanel(panel);
    // The settings panel is the one that needs two domains; for the others the panel name is also
    // the domain name.
    if (p == QLatin1String("settings"))
        return { QStringLiteral("settings"), QStringLiteral("sync_trash") };
    return { p };
}

QStringList DesktopAppController::normalizedVaultRefreshDomains(const QStringList &domains) const
{
    QStringList out;
    for (const QString &domain : domains) {
        // Names are cleaned before the duplicate test: " Links", "links" and "foo" leave just
        // "links".
        const QString d = domain.trimmed().toLower();
        if (d.isEmpty() || out.contains(d) || !vault_refresh_domain_names().contains(d))
            continue;
        out.append(d);
    }
    // An empty or wholly unknown list turns into a request for workspaces and browser, so the
    // result is never empty.
    if (out.isEmpty())
        return { QStringLiteral("workspaces"), QStringLiteral("browser") };
    return out;
}

bool DesktopAppController::vaultRefreshDomainsThrottled(
    const QStringList &domains, qint64 now) const
{
    // Nothing to ask for counts as throttled.
    if (domains.isEmpty())
        return true;
    for (const QString &domain : domains) {
        const qint64 at = m_vaultRefreshRequestedAt.value(
            vault_refresh_domain_key(m_vaultActiveWorkspaceId, domain), 0);
        // A request at 100000 holds back another at 129999 but not at 130000, and 0 stands for
        // never asked. One domain that is due is enough to let the whole list through.
        if (!(at > 0 && now - at < kVaultRefreshThrottleMs))
            return false;
    }
    return true;
}

void DesktopAppController::markVaultRefreshDomainsRequested(const QStringList &domains, qint64 now)
{
    // The active workspace is part of the key, so after a switch the new workspace is not held
    // back by requests made for the old one.
    for (const QString &domain : domains)
        m_vaultRefreshRequestedAt.insert(
            vault_refresh_domain_key(m_vaultActiveWorkspaceId, domain), now);
}

bool DesktopAppController::requestVaultRefreshDomains(
    const QStringList &domains, const QString &reason, bool force, bool showLoading)
{
    const QStringList list = normalizedVaultRefreshDomains(domains);
    // A throttled refresh returns true: the data is recent enough, and the caller has no failure
    // to handle.
    if (!force && reason == QLatin1String("panel")
        && vaultRefreshDomainsThrottled(list, vaultNowMs()))
        return true;
    // While vault requests are outstanding the refresh is merged into one pending request. True
    // here means queued, not sent.
    if (!m_vaultRequestIds.isEmpty()) {
        for (const QString &domain : list)
            m_vaultRefreshDomains.insert(domain);
        // Merging can only strengthen the pending request: once one caller wants force or a
        // loading display, later ones do not take it back.
        m_vaultRefreshForce = m_vaultRefreshForce || force;
        m_vaultRefreshShowLoading = m_vaultRefreshShowLoading || showLoading;
        // The first reason stays unless a forced request follows. "panel" and then a forced
        // "manual" leaves "manual", which also takes the merged request out of the panel throttle.
        if (force || m_vaultRefreshReason.isEmpty())
            m_vaultRefreshReason = reason;
        return true;
    }
    return sendVaultRefreshDomainsNow(list, reason, force, showLoading);
}

bool DesktopAppController::sendVaultRefreshDomainsNow(
    const QStringList &domains, const QString &reason, bool force, bool showLoading)
{
    if (!m_signedIn) {
        setVaultError(tr("Sign in to load Vault."));
        return false;
    }
    // Normalizing a list twice changes nothing, so callers may pass raw names or an already
    // cleaned list.
    const QStringList list = normalizedVaultRefreshDomains(domains);
    const bool admin = std::any_of(list.begin(), list.end(), is_admin_domain);
    // A quiet refresh raises no loading flag and leaves the admin error alone, while the general
    // vault error is cleared in both cases.
    if (showLoading) {
        if (list.contains(QLatin1String("links")))
            setVaultShareLinksLoading(true);
        if (admin) {
            setVaultAdminLoading(true);
            setVaultAdminError(QString());
        }
        if (list.contains(QLatin1String("workspaces")) || list.contains(QLatin1String("browser")))
            setVaultLoading(true);
    }
    setVaultError(QString());
    const QString trimmedReason = reason.trimmed();
    const QJsonObject params { { QStringLiteral("domains"), QJsonArray::fromStringList(list) },
        { QStringLiteral("reason"),
            trimmedReason.isEmpty() ? QStringLiteral("manual") : trimmedReason },
        { QStringLiteral("force"), force } };
    QString id;
    if (sendAgentVaultAction(QStringLiteral("vault.refresh"), params, &id)) {
        // The id is kept only for settings, so an answer about other domains cannot be taken for a
        // settings refresh.
        if (list.contains(QLatin1String("settings")))
            m_vaultRefreshRequestId = id;
        // Times are noted only after a successful send; a failed attempt can be repeated at once,
        // without waiting out the throttle.
        markVaultRefreshDomainsRequested(list, vaultNowMs());
        return true;
    }
    // All three flags are lowered, even those this call did not raise.
    setVaultLoading(false);
    setVaultShareLinksLoading(false);
    setVaultAdminLoading(false);
    setVaultError(tr("Could not contact VorlenFile Agent."));
    // Whoever waits for the settings hears of the failure here, since with no request sent no
    // answer will come.
    if (list.contains(QLatin1String("settings")))
        emit vaultSettingsRefreshFinished(false);
    return false;
}

bool DesktopAppController::flushPendingVaultRefresh()
{
    // Does nothing while a request is still outstanding, so it has to be called again once the set
    // of request ids is empty.
    if (!m_vaultRequestIds.isEmpty() || m_vaultRefreshDomains.isEmpty())
        return false;
    // The pending values are copied out and reset before the call below, because that call may
    // write to the same members again. The order of the domains is not fixed, as they come from a
    // set.
    const QStringList domains(m_vaultRefreshDomains.begin(), m_vaultRefreshDomains.end());
    const QString reason
        = m_vaultRefreshReason.isEmpty() ? QStringLiteral("background") : m_vaultRefreshReason;
    const bool force = m_vaultRefreshForce;
    const bool showLoading = m_vaultRefreshShowLoading;
    m_vaultRefreshDomains.clear();
    m_vaultRefreshReason.clear();
    m_vaultRefreshForce = false;
    m_vaultRefreshShowLoading = false;
    // Goes through the full check again: an unforced "panel" refresh whose domains were requested
    // in the meantime is dropped by the throttle.
    return requestVaultRefreshDomains(domains, reason, force, showLoading);
}

bool DesktopAppController::vaultRefresh()
{
    // If the browser panel is open, its domain appears twice here; normalizing removes the second
    // one.
    QStringList domains { QStringLiteral("workspaces"), QStringLiteral("browser") };
    domains += vaultRefreshDomainsForPanel(m_vaultPanel);
    return requestVaultRefreshDomains(domains, QStringLiteral("manual"), true, true);
}

bool DesktopAppController::vaultRefreshPanel(const QString &panel, bool manual)
{
    // Remembered so that a later vaultRefresh also covers the panel that is open.
    m_vaultPanel = normalizedVaultPanel(panel);
    // A manual refresh is forced and shows loading; opening a panel does neither and may be
    // throttled.
    return requestVaultRefreshDomains(vaultRefreshDomainsForPanel(m_vaultPanel),
        manual ? QStringLiteral("manual") : QStringLiteral("panel"), manual, manual);
}

// Workspace shell, switch, unlock and lock.

void DesktopAppController::applyVaultWorkspaceShell(const VaultWorkspace *workspace, bool loading)
{
    // The old workspace's contents are emptied first and the new identity is set afterwards, so
    // the entries of one workspace do not appear under the name of another.
    clearPendingVaultShareLinkResolutions();
    m_vaultUnlocked = false;
    m_vaultEntries.setEntries({});
    m_vaultFolderEntries.clear();
    m_vaultShareLinks.setShareLinks({});
    resetVaultActivityState();
    m_vaultIntakes.setItems({});
    clearVaultSelectionState(false);
    // May emit vaultStateChanged itself if a move was under way, before the new workspace is
    // filled in. The entries, links and activity are already empty by then.
    vaultCancelMove();
    m_vaultBreadcrumb.clear();
    m_vaultBrowserLoaded = false;
    m_vaultEntryCount = 0;
    m_vaultFolderCount = 0;
    m_vaultFileCount = 0;
    m_vaultCanNavigateUp = false;
    m_vaultShareLinksLoading = false;
    m_vaultAdminLoading = false;
    clearVaultSearchState();
    m_vaultUnlockError.clear();
    m_vaultAdminError.clear();
    clearVaultSettingsState();
    clearVaultSyncState();
    if (workspace) {
        // Copied first: the list model's row may be the argument itself.
        const VaultWorkspace w = *workspace;
        m_vaultActiveWorkspaceId = w.workspace_id;
        m_vaultActiveVaultId = w.vault_id;
        m_vaultActiveWorkspaceName = w.name;
        QString detail = w.secondary.isEmpty()
            ? w.scope_label
            : QStringLiteral("%1 - %2").arg(w.scope_label, w.secondary);
        if (detail.trimmed().isEmpty())
            detail = w.is_shared_scope ? tr("Shared folder") : tr("Vault workspace");
        m_vaultActiveWorkspaceDetail = detail;
        m_vaultActiveSharedScope = w.is_shared_scope;
        m_vaultActiveCanWrite = w.can_write;
        // A shared folder opens at its own scope object, which also becomes the upper bound held
        // in m_vaultScopeObjectId. Without a scope object the workspace starts at its root and the
        // scope stays empty.
        const bool scoped = w.is_shared_scope && !w.scope_object_id.isEmpty();
        m_vaultCurrentObjectId = scoped ? w.scope_object_id : w.root_object_id;
        m_vaultScopeObjectId = scoped ? w.scope_object_id : QString();
        m_vaultStorageText = account_storage_label_or_fallback(w.storage_current_size_label,
            w.storage_workspace_current_size_label, m_vaultStorageText,
            w.storage_billing_details_visible);
        m_vaultBreadcrumbText = loading ? tr("Loading") : tr("Locked");
        // Loading takes precedence; otherwise the hint names the next step, depending on whether
        // key material is already unlocked.
        m_vaultContentsText = loading    ? tr("Loading Vault")
            : m_vaultKeyMaterialUnlocked ? tr("Open this Vault to browse")
                                         : tr("Unlock key material to browse");
        m_vaultBrowserContentsText = m_vaultContentsText;
        m_vaultWorkspaces.setSelectedWorkspaceId(w.workspace_id);
        m_vaultLoading = loading;
    } else {
        // The state with no workspace at all, reached for instance when a failed switch has no
        // earlier workspace to go back to.
        m_vaultActiveWorkspaceId.clear();
        m_vaultActiveVaultId.clear();
        m_vaultActiveWorkspaceName.clear();
        m_vaultActiveWorkspaceDetail.clear();
        m_vaultCurrentObjectId.clear();
        m_vaultScopeObjectId.clear();
        m_vaultBreadcrumbText = tr("Locked");
        m_vaultStorageText.clear();
        m_vaultContentsText.clear();
        m_vaultBrowserContentsText.clear();
        m_vaultActiveSharedScope = false;
        m_vaultActiveCanWrite = false;
        m_vaultWorkspaces.setSelectedWorkspaceId(QString());
        m_vaultLoading = false;
    }
    emit vaultStateChanged();
}

bool DesktopAppController::vaultSelectWorkspace(const QString &workspace_id)
{
    const QString id = workspace_id.trimmed();
    const VaultWorkspace *workspace = id.isEmpty() ? nullptr : m_vaultWorkspaces.workspaceById(id);
    if (!workspace) {
        setVaultError(tr("That Vault workspace is no longer available."));
        return false;
    }
    // Tested before anything is emptied, so without a connection the current workspace stays on
    // screen as it is.
    if (!agentClientConnected()) {
        setVaultError(tr("Could not contact VorlenFile Agent."));
        return false;
    }
    // Both ids must be recorded before the shell is applied: it overwrites
    // m_vaultActiveWorkspaceId, and the earlier workspace could then no longer be restored.
    m_vaultPreviousWorkspaceId = m_vaultActiveWorkspaceId;
    m_vaultPendingWorkspaceSelectionId = id;
    applyVaultWorkspaceShell(workspace, true);
    setVaultError(QString());
    const QString requestId = sendAgentRequest(
        QStringLiteral("vault.selectWorkspace"), { { QStringLiteral("workspace_id"), id } });
    if (!requestId.isEmpty()) {
        // Counted among the outstanding vault requests, so refreshes asked for during the switch
        // are queued instead of sent.
        m_vaultRequestIds.insert(requestId);
        m_vaultSelectWorkspaceRequests.insert(requestId, id);
        // While this id is set, applyAgentVaultSnapshot holds back even a snapshot that names the
        // pending workspace, which matters when the open workspace is selected again.
        m_vaultSelectWorkspaceRequestId = requestId;
        clearVaultNavigationState(true, true);
        VF_LOG_INFO("desktop_vault workspace_switch_sent workspace_fp={}",
            vorlen::desktop::diagnostic_fingerprint(id));
        return true;
    }
    // The pending id has to go, or later snapshots would go on being treated as belonging to a
    // switch in flight.
    const QString previous = m_vaultPreviousWorkspaceId;
    m_vaultPreviousWorkspaceId.clear();
    m_vaultPendingWorkspaceSelectionId.clear();
    // Brings back the earlier workspace's identity as a locked, empty shell; its entries were
    // dropped when the switch began and return only with a snapshot.
    applyVaultWorkspaceShell(m_vaultWorkspaces.workspaceById(previous), false);
    setVaultError(tr("Could not contact VorlenFile Agent."));
    return false;
}

bool DesktopAppController::vaultUnlockKeyMaterial(
    const QString &secret, const QString &method, bool remember_password)
{
    if (m_vaultActionBusy)
        return false;
    if (!m_signedIn) {
        setVaultUnlockError(tr("Sign in before unlocking Vault key material."));
        return false;
    }
    // The secret is neither trimmed nor altered, since blanks may belong to a password. Only a
    // completely empty one is refused.
    if (secret.isEmpty()) {
        setVaultUnlockError(tr("Enter your Vault password or recovery phrase."));
        return false;
    }
    setVaultActionBusy(true);
    setVaultUnlockError(QString());
    setVaultError(QString());
    const QJsonObject params { { QStringLiteral("secret"), secret },
        { QStringLiteral("method"), method },
        { QStringLiteral("remember_password"), remember_password } };
    // After a successful send the busy flag stays up, which turns away a second unlock until it is
    // lowered again.
    if (sendAgentVaultAction(QStringLiteral("vault.unlock"), params))
        return true;
    setVaultActionBusy(false);
    setVaultUnlockError(tr("Could not contact VorlenFile Agent."));
    return false;
}

void DesktopAppController::vaultLock()
{
    // Dropped before the request and regardless of whether it can be sent, so a link resolved late
    // is not copied or opened after the user chose to lock.
    clearPendingVaultShareLinkResolutions();
    // Nothing else is emptied here: the window turns to locked when a snapshot reports it, so a
    // lock that could not be sent is not shown as done.
    if (!sendAgentVaultAction(QStringLiteral("vault.lock"), {}))
        setVaultError(tr("Could not contact VorlenFile Agent."));
}

// Clear functions the resets share.

void DesktopAppController::clearPendingVaultShareLinkResolutions()
{
    // Their answers must find nothing: no link is copied or opened after the drop.
    for (auto it = m_vaultShareLinkResolutions.cbegin(); it != m_vaultShareLinkResolutions.cend();
         ++it)
        m_vaultRequestIds.remove(it.key());
    // Emptied after the loop, which needs the keys to remove the same ids from m_vaultRequestIds.
    // Without that removal they would go on counting as outstanding and hold back refreshes.
    m_vaultShareLinkResolutions.clear();
}

void DesktopAppController::clearVaultFolderUploadPreparing(bool notify)
{
    // Worked out before the reset, so clearing an already empty state sends no signal. With notify
    // false the caller takes over the announcement.
    const bool changed = m_vaultFolderUploadPreparing || !m_vaultFolderUploadRequestId.isEmpty()
        || !m_vaultFolderUploadPreparingFolderName.isEmpty()
        || m_vaultFolderUploadPreparingFileCount != 0
        || m_vaultFolderUploadPreparingFolderCount != 0;
    m_vaultFolderUploadPreparing = false;
    m_vaultFolderUploadRequestId.clear();
    m_vaultFolderUploadPreparingFolderName.clear();
    m_vaultFolderUploadPreparingFileCount = 0;
    m_vaultFolderUploadPreparingFolderCount = 0;
    if (notify && changed)
        emit vaultStateChanged();
}

void DesktopAppController::clearVaultMoveDestinationState(bool notify)
{
    // Also looks at leftover errors, the loading flag and listed folders, since each of them can
    // be visible without a request under way.
    const bool changed = !m_vaultMoveDestinationRequestId.isEmpty()
        || !m_vaultMoveWorkspaceId.isEmpty() || !m_vaultMoveDestinationObjectId.isEmpty()
        || !m_vaultMoveDestinationPath.isEmpty() || !m_vaultMoveDestinationFolderPath.empty()
        || m_vaultMoveDestinationLoading || !m_vaultMoveDestinationError.isEmpty()
        || m_vaultMoveDestinationFolders.rowCount() > 0;
    m_vaultMoveDestinationRequestId.clear();
    m_vaultMoveWorkspaceId.clear();
    m_vaultMoveDestinationObjectId.clear();
    m_vaultMoveDestinationPath.clear();
    m_vaultMoveDestinationFolderPath.clear();
    m_vaultMoveDestinationLoading = false;
    m_vaultMoveDestinationError.clear();
    m_vaultMoveDestinationFolders.setEntries({});
    if (notify && changed)
        emit vaultStateChanged();
}

void DesktopAppController::vaultCancelMove()
{
    // Wider than the move mode alone: destination state left behind without an active move still
    // counts. With nothing left the method returns quietly, so resets may call it freely.
    const bool active = vaultMoveMode() || !m_vaultMoveDestinationRequestId.isEmpty()
        || !m_vaultMoveWorkspaceId.isEmpty() || !m_vaultMoveDestinationObjectId.isEmpty()
        || !m_vaultMoveDestinationPath.isEmpty() || !m_vaultMoveDestinationFolderPath.empty()
        || m_vaultMoveDestinationLoading || !m_vaultMoveDestinationError.isEmpty()
        || m_vaultMoveDestinationFolders.rowCount() > 0;
    if (!active)
        return;
    m_vaultMoveObjectId.clear();
    m_vaultMoveObjectName.clear();
    m_vaultMoveEntries.clear();
    // Kept quiet because the signal below covers the move and its destination together.
    clearVaultMoveDestinationState(false);
    emit vaultStateChanged();
}
