/*
 * Checks vault actions against the state the controller holds and passes those that stand to the
 * agent as named requests. Changing actions typically run vaultWriteGuard and then runVaultAction,
 * which raises the busy flag, while transfers go through queueVaultTransfer, which tells the
 * window instead. A sent request only starts the work, so busy and loading flags are left raised
 * and request ids are kept for the reply. A folder upload spans a scan and a confirmation that
 * share the preview fields; a move spans a start, some browsing and a commit that share the
 * m_vaultMove fields.
 */
#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QUuid>

using namespace desktop_app_controller_detail;
using vorlen::desktop::vault::VaultBrowser;
using vorlen::desktop::vault::VaultEntry;
using vorlen::desktop::vault::VaultFolder;
using vorlen::desktop::vault::VaultWorkspace;

namespace {

// Trimmed ids in order, blanks left out.
QJsonArray strings_to_json_array(const QList<QString> &values)
{
    // Duplicates are kept: " a ", "" and "a" give an array of "a" and "a". A list of blanks gives
    // an empty array.
    QJsonArray out;
    for (const QString &value : values) {
        const QString trimmed = value.trimmed();
        if (!trimmed.isEmpty())
            out.append(trimmed);
    }
    return out;
}

// The comparison is exact and case-sensitive, so a folder or an unknown type counts as not a file.
bool is_file(const VaultEntry &entry)
{
    return entry.type == QLatin1String("file");
}

// Gives false for an empty list, so callers have to test for emptiness themselves.
bool any_pending_delete(const std::vector<VaultEntry> &entries)
{
    return std::any_of(entries.begin(), entries.end(),
        [](const VaultEntry &entry) { return entry.is_pending_delete; });
}

} // namespace

// The guard and protocol every changing action shares.

bool DesktopAppController::vaultWriteGuard()
{
    // The tests run from sign-in to unlocking to write permission, so the message names the first
    // thing the user has to put right. Each refusal sets the vault error, which lets callers
    // simply return false.
    if (!m_signedIn) {
        setVaultError(tr("Sign in to use Vault."));
        return false;
    }
    // Both flags have to hold; an unlocked vault without unlocked key material is refused too.
    if (!(m_vaultUnlocked && m_vaultKeyMaterialUnlocked)) {
        setVaultError(tr("Unlock key material first."));
        return false;
    }
    if (!m_vaultActiveCanWrite) {
        setVaultError(tr("This Vault workspace is read-only."));
        return false;
    }
    return true;
}

// The busy flag goes up before the send and comes down here only if the send fails. After a true
// result it is still raised, and whatever handles the reply has to lower it. Callers that must
// recognise the reply later pass requestId to receive its id.
bool DesktopAppController::runVaultAction(
    const QString &method, const QJsonObject &params, QString *requestId)
{
    setVaultActionBusy(true);
    setVaultError(QString());
    if (sendAgentVaultAction(method, params, requestId))
        return true;
    setVaultActionBusy(false);
    setVaultError(tr("Could not contact VorlenFile Agent."));
    return false;
}

// Delete and restore change the listing, so a sent request drops the selection.
bool DesktopAppController::runVaultEntriesAction(const QString &method, const QJsonObject &params)
{
    // A failed send returns before the selection is cleared, so the user can try again with the
    // same items. The ids are already in params, so the clearing cannot change what was sent.
    if (!runVaultAction(method, params))
        return false;
    clearVaultSelectionState(false);
    return true;
}

// A selection an action takes as a whole: refused with emptyText when nothing is selected and
// with pendingText when any of it waits for deletion.
bool DesktopAppController::usableVaultSelection(
    const std::vector<VaultEntry> &selection, const QString &emptyText, const QString &pendingText)
{
    // Emptiness has to be tested first, because any_pending_delete is false for an empty list and
    // would let it pass.
    if (selection.empty()) {
        setVaultError(emptyText);
        return false;
    }
    if (any_pending_delete(selection)) {
        setVaultError(pendingText);
        return false;
    }
    return true;
}

// Sends a transfer to the agent's queue; the window hears of it once the agent has it.
bool DesktopAppController::queueVaultTransfer(const QString &method, const QJsonObject &params)
{
    // Unlike runVaultAction this leaves the busy flag alone, so queuing a transfer does not mark
    // the vault as busy.
    if (!sendAgentVaultAction(method, params)) {
        setVaultError(tr("Could not contact VorlenFile Agent."));
        return false;
    }
    emit vaultTransferQueued();
    return true;
}

// Uploads.

bool DesktopAppController::vaultUploadFile(const QUrl &file_url)
{
    // The guard comes before the path checks, so a locked vault is reported even when the path is
    // bad as well.
    if (!vaultWriteGuard())
        return false;
    const QString path = local_path_from_url(file_url);
    if (path.trimmed().isEmpty()) {
        setVaultError(tr("Drop or select a local file."));
        return false;
    }
    const QFileInfo info(path);
    // QFileInfo follows symbolic links, so a link to a regular file passes, while a folder or a
    // missing path is refused.
    if (!info.exists() || !info.isFile()) {
        setVaultError(tr("Select a regular local file."));
        return false;
    }
    setVaultError(QString());
    // The path is made absolute because the agent is a separate program and would not resolve a
    // relative path against this one's working directory. The parent is the folder open at this
    // moment.
    const QJsonObject params { { QStringLiteral("local_path"), info.absoluteFilePath() },
        { QStringLiteral("parent_object_id"), m_vaultCurrentObjectId } };
    return queueVaultTransfer(QStringLiteral("vault.queueUploadFile"), params);
}

// Sorts the items in a first pass, then either scans a single folder or sends the files one by one
// through vaultUploadFile. For files the result is true once at least one is queued, so true can
// come together with an error text about the others.
bool DesktopAppController::vaultUploadFileUrls(const QVariant &file_urls)
{
    const QList<QUrl> urls = urls_from_variant(file_urls);
    if (urls.isEmpty()) {
        setVaultError(tr("Drop or select local files."));
        return false;
    }
    // An earlier folder preview is discarded, as it could otherwise still be confirmed after a
    // different drop.
    clearVaultFolderUploadPreview();
    int folders = 0;
    int regularFiles = 0;
    QUrl lastFolder;
    for (const QUrl &url : urls) {
        const QString path = local_path_from_url(url);
        if (path.trimmed().isEmpty())
            continue;
        const QFileInfo info(path);
        if (info.isDir()) {
            ++folders;
            lastFolder = QUrl::fromLocalFile(info.absoluteFilePath());
        } else if (info.isFile()) {
            ++regularFiles;
        }
    }
    if (folders > 0) {
        // A folder is accepted only as the sole item. One folder plus one missing path gives
        // folders 1 and regularFiles 0 but urls.size() 2, and is refused.
        if (folders == 1 && regularFiles == 0 && urls.size() == 1)
            return scanVaultFolderUpload(lastFolder, true);
        setVaultError(tr("Upload one folder at a time, or select regular files only."));
        return false;
    }
    QStringList paths;
    int skipped = 0;
    // With no folders left in play, whatever is not a regular file counts as skipped: three URLs
    // of which one has vanished give two paths and skipped 1.
    for (const QUrl &url : urls) {
        const QString path = local_path_from_url(url);
        const QFileInfo info(path);
        if (!path.trimmed().isEmpty() && info.isFile())
            paths.append(info.absoluteFilePath());
        else
            ++skipped;
    }
    const QString skippedText = tr("Skipped %1 unsupported dropped item(s).").arg(skipped);
    if (paths.isEmpty()) {
        if (skipped > 0)
            setVaultError(skippedText);
        return false;
    }
    // A failure does not stop the loop. If the second of three files is refused, the first and
    // third are still queued and the result is true, with the second file's error shown. A failure
    // text takes precedence over the skipped count.
    bool queued = false;
    std::optional<QString> firstFailure;
    for (const QString &path : paths) {
        if (vaultUploadFile(QUrl::fromLocalFile(path)))
            queued = true;
        else if (!firstFailure)
            firstFailure = m_vaultError;
    }
    // A later success clears the error; the first failure is what the user must see.
    if (firstFailure)
        setVaultError(*firstFailure);
    else if (skipped > 0)
        setVaultError(skippedText);
    return queued;
}

// Starts the same scan as the preview method below; vaultConfirmFolderUpload is what sends the
// upload request.
bool DesktopAppController::vaultUploadFolder(const QUrl &folder_url)
{
    return scanVaultFolderUpload(folder_url, true);
}

bool DesktopAppController::vaultPrepareFolderUploadPreview(const QUrl &folder_url)
{
    return scanVaultFolderUpload(folder_url, true);
}

void DesktopAppController::vaultCancelFolderUploadPreview()
{
    // Clear first, then signal, so that listeners read the preview fields after the reset.
    clearVaultFolderUploadPreview();
    emit vaultStateChanged();
}

QString DesktopAppController::vaultFolderUploadPreviewTotalSizeText() const
{
    return human_size_text(m_vaultFolderUploadPreviewTotalBytes);
}

// Sends the scanned folder to the agent, provided the vault still stands where the scan was made,
// and then replaces the preview with the preparing state. A refusal or a failed send returns
// before the preview is cleared, so confirming again is possible.
bool DesktopAppController::vaultConfirmFolderUpload()
{
    if (!vaultFolderUploadPreviewReady()) {
        setVaultError(tr("Choose a folder before confirming upload."));
        return false;
    }
    if (!vaultWriteGuard())
        return false;
    // The preview belongs to one workspace, its vault and one parent folder. If the user scans
    // while folder A is open and then goes to folder B, m_vaultCurrentObjectId no longer matches
    // and the upload is refused, instead of landing in B.
    const VaultWorkspace *workspace
        = m_vaultWorkspaces.workspaceById(m_vaultFolderUploadPreviewWorkspaceId);
    if (!workspace || workspace->vault_id != m_vaultFolderUploadPreviewVaultId
        || m_vaultActiveWorkspaceId != m_vaultFolderUploadPreviewWorkspaceId
        || m_vaultCurrentObjectId != m_vaultFolderUploadPreviewParentObjectId) {
        setVaultError(tr("Return to the original Vault folder before confirming this upload."));
        return false;
    }
    // Each confirmation makes a new id, so a second try after a failed send does not reuse the
    // first one.
    const QString batchId = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    QString requestId;
    if (!sendAgentVaultAction(QStringLiteral("vault.queueFolderUpload"),
            vaultFolderUploadParams(batchId), &requestId)) {
        setVaultError(tr("Could not contact VorlenFile Agent."));
        return false;
    }
    m_vaultFolderUploadRequestId = requestId;
    m_vaultFolderUploadPreparing = true;
    // The name and the counts have to be copied before clearVaultFolderUploadPreview runs, because
    // they come from the preview it clears.
    m_vaultFolderUploadPreparingFolderName = m_vaultFolderUploadPreviewFolderName;
    m_vaultFolderUploadPreparingFileCount = m_vaultFolderUploadPreviewFileCount;
    m_vaultFolderUploadPreparingFolderCount = vaultFolderUploadPreviewDirectoryCount();
    clearVaultFolderUploadPreview();
    m_vaultError.clear();
    emit vaultStateChanged();
    emit vaultTransferQueued();
    return true;
}

// Downloads and verification export.

bool DesktopAppController::vaultRequestDownload(const QString &object_id)
{
    // This is the first half of a download: it only asks the window for a place to save.
    // vaultBeginDownload sends the request once the user has chosen one.
    if (!ensureVaultUnlockedForDownload())
        return false;
    const VaultEntry *entry = m_vaultEntries.entryById(object_id.trimmed());
    if (!entry || !is_file(*entry)) {
        setVaultError(tr("Select a Vault file to download."));
        return false;
    }
    if (entry->is_pending_delete) {
        setVaultError(tr("Restore this file before downloading it."));
        return false;
    }
    // The id and name are copied because entry points into the list model, and the selection
    // change and the signal below run other code that could replace its entries.
    const QString objectId = entry->object_id;
    const QString fileName = safe_relay_download_file_name(entry->name);
    setVaultSelectedObjectId(objectId);
    // Both begin methods remember the folder they were given, and it is offered again here.
    const QUrl folderUrl = suggested_download_folder_url(m_lastVaultDownloadFolderUrl);
    const QUrl fileUrl = suggested_download_file_url(fileName, folderUrl);
    emit vaultDownloadSaveRequested(objectId, fileUrl, folderUrl, fileName);
    setVaultError(QString());
    return true;
}

// Repeats the checks of vaultRequestDownload, because the vault may be locked or the file deleted
// while the save dialog is open.
bool DesktopAppController::vaultBeginDownload(const QString &object_id, const QUrl &output_file_url)
{
    if (!ensureVaultUnlockedForDownload())
        return false;
    const QString path = local_path_from_url(output_file_url);
    if (path.trimmed().isEmpty()) {
        setVaultError(tr("Choose where to save the Vault download."));
        return false;
    }
    const VaultEntry *entry = m_vaultEntries.entryById(object_id.trimmed());
    if (!entry || !is_file(*entry)) {
        setVaultError(tr("Select a Vault file to download."));
        return false;
    }
    if (entry->is_pending_delete) {
        setVaultError(tr("Restore this file before downloading it."));
        return false;
    }
    // The folder is remembered, not the file: saving to /home/u/docs/a.pdf makes /home/u/docs the
    // next suggestion. It is kept even if the send then fails.
    const QString folder = QFileInfo(path).absolutePath();
    if (!folder.isEmpty())
        m_lastVaultDownloadFolderUrl = QUrl::fromLocalFile(folder);
    setVaultError(QString());
    const QJsonObject params { { QStringLiteral("object_id"), entry->object_id },
        { QStringLiteral("output_path"), path } };
    return queueVaultTransfer(QStringLiteral("vault.queueDownloadFile"), params);
}

bool DesktopAppController::vaultRequestSelectedDownload()
{
    if (!ensureVaultUnlockedForDownload())
        return false;
    const std::vector<VaultEntry> selection = effectiveVaultSelection();
    if (!usableVaultSelection(selection, tr("Select Vault items to download."),
            tr("Restore selected items before downloading them.")))
        return false;
    // A single file only needs a file name, so it takes the save dialog of vaultRequestDownload. A
    // single folder or several items need a directory and take the signal below.
    if (selection.size() == 1 && is_file(selection.front()))
        return vaultRequestDownload(selection.front().object_id);
    emit vaultSelectedDownloadDirectoryRequested(
        suggested_download_folder_url(m_lastVaultDownloadFolderUrl));
    setVaultError(QString());
    return true;
}

// The selection is read afresh here and not carried over from the request, so what is selected
// once the directory is chosen is what gets downloaded. That is why the empty and pending-delete
// tests are made again.
bool DesktopAppController::vaultBeginSelectedDirectoryDownload(
    const QUrl &destination_directory_url)
{
    if (!ensureVaultUnlockedForDownload())
        return false;
    const QString path = local_path_from_url(destination_directory_url);
    if (path.trimmed().isEmpty()) {
        setVaultError(tr("Choose a folder for the Vault download."));
        return false;
    }
    const std::vector<VaultEntry> selection = effectiveVaultSelection();
    if (!usableVaultSelection(selection, tr("Select Vault items to download."),
            tr("Restore selected items before downloading them.")))
        return false;
    m_lastVaultDownloadFolderUrl = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
    setVaultError(QString());
    const QJsonObject params { { QStringLiteral("object_ids"),
                                   strings_to_json_array(effectiveVaultSelectedObjectIds()) },
        { QStringLiteral("destination_directory"), path } };
    return queueVaultTransfer(QStringLiteral("vault.queueSelectedDownloadDirectory"), params);
}

// The same as vaultWriteGuard without the write permission, so files can be downloaded from a
// read-only workspace.
bool DesktopAppController::ensureVaultUnlockedForDownload()
{
    if (!m_signedIn) {
        setVaultError(tr("Sign in to use Vault."));
        return false;
    }
    if (!(m_vaultUnlocked && m_vaultKeyMaterialUnlocked)) {
        setVaultError(tr("Unlock key material first."));
        return false;
    }
    return true;
}

QString DesktopAppController::vaultVerificationExportUnavailableReason() const
{
    // This build cannot export for verification at all; the setting only changes the reason.
    return m_verificationExportsEnabled ? tr("Verification exports are unavailable in this build.")
                                        : tr("Enable verification exports in Settings > Advanced.");
}

bool DesktopAppController::vaultRequestVerificationExport()
{
    setVaultError(vaultVerificationExportUnavailableReason());
    return false;
}

// Refuses whatever it is given, with a text that sends the user back to the start; no request is
// made and no file written.
bool DesktopAppController::vaultBeginVerificationExport(
    const QString & /*object_id*/, int /*object_version*/, const QUrl & /*directory*/)
{
    setVaultError(
        tr("The selected export changed. Refresh the file and review the export warning again."));
    return false;
}

void DesktopAppController::vaultCancelVerificationExport()
{
    sendAgentVaultAction(QStringLiteral("vault.cancelVerificationExport"), {});
}

// Folders, rename and move.

bool DesktopAppController::vaultCreateFolder(const QString &folder_name)
{
    if (!vaultWriteGuard())
        return false;
    const QString name = folder_name.trimmed();
    if (name.isEmpty()) {
        setVaultError(tr("Enter a folder name."));
        return false;
    }
    // The request carries the name but no parent id, unlike an upload, so where the folder goes is
    // left to the agent.
    return runVaultAction(
        QStringLiteral("vault.createFolder"), { { QStringLiteral("folder_name"), name } });
}

// An id that m_vaultEntries does not hold is refused, so only listed items can be renamed. The
// name is sent trimmed, and one made of blanks alone is refused.
bool DesktopAppController::vaultRenameEntry(const QString &object_id, const QString &new_name)
{
    if (!vaultWriteGuard())
        return false;
    const VaultEntry *entry = m_vaultEntries.entryById(object_id.trimmed());
    if (!entry) {
        setVaultError(tr("Select a Vault item to rename."));
        return false;
    }
    if (entry->is_pending_delete) {
        setVaultError(tr("Restore this item before renaming it."));
        return false;
    }
    const QString name = new_name.trimmed();
    if (name.isEmpty()) {
        setVaultError(tr("Enter a new name."));
        return false;
    }
    return runVaultAction(QStringLiteral("vault.renameEntry"),
        { { QStringLiteral("object_id"), entry->object_id },
            { QStringLiteral("new_name"), name } });
}

// Records a single entry as the thing to move and opens the destination browser; nothing is moved
// until vaultCommitMoveDestination. Batch mode and the checked items are dropped, so that the
// selection shows just this entry.
bool DesktopAppController::vaultBeginMove(const QString &object_id)
{
    if (!vaultWriteGuard())
        return false;
    if (m_vaultActiveSharedScope) {
        setVaultError(tr("Moving items is unavailable in shared folders."));
        return false;
    }
    const VaultEntry *found = m_vaultEntries.entryById(object_id.trimmed());
    if (!found) {
        setVaultError(tr("Select a Vault item to move."));
        return false;
    }
    if (found->is_pending_delete) {
        setVaultError(tr("Restore this item before moving it."));
        return false;
    }
    // Taken by value because the selection changes below could cause the model to refresh, which
    // would leave found pointing at nothing.
    const VaultEntry entry = *found;
    m_vaultMoveEntries = { entry };
    m_vaultMoveObjectId = entry.object_id;
    m_vaultMoveObjectName = entry.name;
    m_vaultBatchSelectionMode = false;
    setVaultCheckedObjectIds({});
    setVaultSelectedObjectId(entry.object_id);
    return openVaultMoveDestinationBrowser();
}

bool DesktopAppController::vaultBeginMoveSelected()
{
    if (!vaultWriteGuard())
        return false;
    if (m_vaultActiveSharedScope) {
        setVaultError(tr("Moving items is unavailable in shared folders."));
        return false;
    }
    if (m_vaultSearchActive) {
        setVaultError(tr("Open a folder before moving Vault items."));
        return false;
    }
    const std::vector<VaultEntry> selection = effectiveVaultSelection();
    if (!usableVaultSelection(selection, tr("Select Vault items to move."),
            tr("Restore selected items before moving them.")))
        return false;
    // The selection is known to be non-empty here, so front() is valid. One item is shown under
    // its own name, three as "3 items".
    m_vaultMoveEntries = selection;
    m_vaultMoveObjectId = selection.front().object_id;
    m_vaultMoveObjectName = selection.size() == 1
        ? selection.front().name
        : tr("%1 items").arg(static_cast<int>(selection.size()));
    return openVaultMoveDestinationBrowser();
}

// Expects m_vaultMoveEntries to be filled already. Browsing starts in the folder now open, and if
// that first request cannot be made the whole move is cancelled.
bool DesktopAppController::openVaultMoveDestinationBrowser()
{
    clearVaultMoveDestinationState(false);
    // Has to be set before the first load, which refuses when this id differs from the active
    // workspace. The same comparison later catches a workspace switch during browsing.
    m_vaultMoveWorkspaceId = m_vaultActiveWorkspaceId;
    m_vaultError.clear();
    emit vaultStateChanged();
    if (loadVaultMoveDestinationFolder(m_vaultCurrentObjectId))
        return true;
    // The reason is saved before the cancel, so the text survives whatever the cancel resets.
    const QString reason = m_vaultMoveDestinationError.trimmed();
    vaultCancelMove();
    setVaultError(reason.isEmpty() ? tr("Could not load Vault folders.") : reason);
    return false;
}

bool DesktopAppController::vaultBrowseMoveDestination(const QString &object_id)
{
    return loadVaultMoveDestinationFolder(object_id);
}

// Opening, browsing and going up all come through here. True means only that the request was sent;
// the folder's content arrives later through applyVaultMoveDestinationBrowser, which also ends the
// loading state.
bool DesktopAppController::loadVaultMoveDestinationFolder(const QString &folderObjectId)
{
    // This refusal goes to the general vault error, while the ones below go to the destination
    // error that belongs to a move in progress.
    if (!vaultMoveMode()) {
        setVaultError(tr("Choose Vault items to move first."));
        return false;
    }
    const QString folderId = folderObjectId.trimmed();
    QString refusal;
    if (!m_signedIn)
        refusal = tr("Sign in to use Vault.");
    else if (!(m_vaultUnlocked && m_vaultKeyMaterialUnlocked))
        refusal = tr("Unlock key material first.");
    else if (m_vaultActiveSharedScope)
        refusal = tr("Moving items is unavailable in shared folders.");
    else if (m_vaultMoveWorkspaceId != m_vaultActiveWorkspaceId)
        refusal = tr("Vault workspace changed while choosing a destination.");
    else if (folderId.isEmpty())
        refusal = tr("Open a destination folder first.");
    if (!refusal.isEmpty()) {
        setVaultMoveDestinationError(refusal);
        return false;
    }
    m_vaultMoveDestinationLoading = true;
    m_vaultMoveDestinationError.clear();
    QString requestId;
    const bool sent = sendAgentVaultAction(QStringLiteral("vault.browseMoveDestination"),
        { { QStringLiteral("object_id"), folderId } }, &requestId);
    if (sent) {
        // The set collects every id sent, and the single field holds the newest, so the reply to
        // an earlier click can be told from the one the user is waiting for.
        m_vaultMoveDestinationRequestIds.insert(requestId);
        m_vaultMoveDestinationRequestId = requestId;
    } else {
        m_vaultMoveDestinationLoading = false;
        m_vaultMoveDestinationError = tr("Could not contact VorlenFile Agent.");
    }
    emit vaultStateChanged();
    return sent;
}

// The parent is the second-last element of the path. For Root, Docs, Reports the size is 3, so
// index 1, Docs, is loaded. At the top the size is 1 and the call is refused, which also keeps the
// index from going below zero.
bool DesktopAppController::vaultMoveDestinationUp()
{
    if (!vaultMoveMode() || m_vaultMoveDestinationLoading
        || m_vaultMoveDestinationFolderPath.size() < 2)
        return false;
    return loadVaultMoveDestinationFolder(
        m_vaultMoveDestinationFolderPath[m_vaultMoveDestinationFolderPath.size() - 2].object_id);
}

// Takes a browse result as the new destination view. Only folders are kept, because a file cannot
// receive the moved items.
void DesktopAppController::applyVaultMoveDestinationBrowser(const VaultBrowser &browser)
{
    std::vector<VaultEntry> folders;
    for (const VaultEntry &entry : browser.entries)
        if (entry.type == QLatin1String("folder"))
            folders.push_back(entry);
    m_vaultMoveDestinationObjectId = browser.current_object_id.trimmed();
    const QString path = browser.path.trimmed();
    m_vaultMoveDestinationPath = path.isEmpty() ? QStringLiteral("/") : path;
    m_vaultMoveDestinationFolderPath = browser.folder_tree;
    m_vaultMoveDestinationLoading = false;
    m_vaultMoveDestinationError.clear();
    // The list is replaced after the id, path and loading flag are set, so code that reacts to the
    // list change already sees the new destination.
    m_vaultMoveDestinationFolders.setEntries(std::move(folders));
    emit vaultStateChanged();
}

// Empty outside move mode, so a path left from an earlier move is not shown.
QVariantList DesktopAppController::vaultMoveDestinationBreadcrumbItems() const
{
    if (!vaultMoveMode())
        return {};
    return vaultFolderPathItems(m_vaultMoveDestinationFolderPath, m_vaultMoveDestinationObjectId);
}

// Writes the text to both the general and the destination error, so that it shows wherever the
// user is looking. It returns false so a caller can refuse in one statement.
bool DesktopAppController::refuseVaultMoveCommit(const QString &text)
{
    setVaultError(text);
    setVaultMoveDestinationError(text);
    return false;
}

// Checks the state again in full, because sign-in, locking or write permission can change while
// the user browses. After a sent move the entries stay recorded, and the request id is kept to
// recognise the reply.
bool DesktopAppController::vaultCommitMoveDestination()
{
    if (!m_signedIn)
        return refuseVaultMoveCommit(tr("Sign in to use Vault."));
    if (!(m_vaultUnlocked && m_vaultKeyMaterialUnlocked))
        return refuseVaultMoveCommit(tr("Unlock key material first."));
    if (!m_vaultActiveCanWrite)
        return refuseVaultMoveCommit(tr("This Vault workspace is read-only."));
    if (m_vaultActiveSharedScope)
        return refuseVaultMoveCommit(tr("Moving items is unavailable in shared folders."));
    // During loading m_vaultMoveDestinationObjectId does not yet name the folder being opened, so
    // a commit now could move the items to the folder shown before.
    if (m_vaultMoveDestinationLoading)
        return refuseVaultMoveCommit(tr("Wait for the destination folder to finish loading."));
    if (m_vaultMoveEntries.empty())
        return refuseVaultMoveCommit(tr("Choose an item to move first."));
    const QString destination = m_vaultMoveDestinationObjectId.trimmed();
    if (destination.isEmpty())
        return refuseVaultMoveCommit(tr("Choose a destination folder."));
    for (const VaultEntry &entry : m_vaultMoveEntries) {
        // An entry cannot go into itself, and moving it to its present parent would change
        // nothing. One such entry refuses the whole batch: with five selected and one already
        // there, none is moved.
        if (entry.parent_object_id == m_vaultMoveDestinationObjectId
            || entry.object_id == m_vaultMoveDestinationObjectId)
            return refuseVaultMoveCommit(m_vaultMoveEntries.size() == 1
                    ? tr("That item is already in this folder.")
                    : tr("One or more selected items cannot move here."));
    }
    QStringList ids;
    for (const VaultEntry &entry : m_vaultMoveEntries)
        ids.append(entry.object_id);
    QString requestId;
    if (!runVaultAction(QStringLiteral("vault.moveEntries"),
            { { QStringLiteral("object_ids"), strings_to_json_array(ids) },
                { QStringLiteral("parent_object_id"), destination } },
            &requestId)) {
        // runVaultAction has just set the vault error; it is repeated here for the destination
        // view.
        setVaultMoveDestinationError(m_vaultError);
        return false;
    }
    m_vaultMoveRequestId = requestId;
    return true;
}

bool DesktopAppController::vaultCommitMoveHere()
{
    return vaultCommitMoveDestination();
}

// Delete and restore.

bool DesktopAppController::vaultDeleteEntry(const QString &object_id, bool delete_now)
{
    if (!vaultWriteGuard())
        return false;
    const VaultEntry *entry = m_vaultEntries.entryById(object_id.trimmed());
    if (!entry) {
        setVaultError(tr("Select a Vault item to delete."));
        return false;
    }
    // A single id travels as an array of one, so the agent gets the same form of request as for a
    // batch.
    return runVaultEntriesAction(QStringLiteral("vault.deleteEntries"),
            { { QStringLiteral("object_ids"), QJsonArray { entry->object_id } },
                { QStringLiteral("delete_now"), delete_now } });
}

// One pending-delete item decides for the whole selection: with delete_now false, one among four
// refuses all four, while with delete_now true the same four are sent.
bool DesktopAppController::vaultDeleteSelected(bool delete_now)
{
    if (!vaultWriteGuard())
        return false;
    const std::vector<VaultEntry> selection = effectiveVaultSelection();
    if (selection.empty()) {
        setVaultError(tr("Select Vault items to delete."));
        return false;
    }
    // Deleting now is how pending-delete items go for good, so only the grace period refuses.
    if (!delete_now && any_pending_delete(selection)) {
        setVaultError(tr("Restore selected items before deleting them again."));
        return false;
    }
    return runVaultEntriesAction(QStringLiteral("vault.deleteEntries"),
            { { QStringLiteral("object_ids"),
                  strings_to_json_array(effectiveVaultSelectedObjectIds()) },
                { QStringLiteral("delete_now"), delete_now } });
}

bool DesktopAppController::vaultRestoreEntry(const QString &object_id)
{
    if (!vaultWriteGuard())
        return false;
    const VaultEntry *entry = m_vaultEntries.entryById(object_id.trimmed());
    if (!entry) {
        setVaultError(tr("Select a Vault item to restore."));
        return false;
    }
    return runVaultEntriesAction(QStringLiteral("vault.restoreEntries"),
            { { QStringLiteral("object_ids"), QJsonArray { entry->object_id } } });
}

// Every selected item has to be waiting for deletion, so two pending items and one ordinary one
// send nothing.
bool DesktopAppController::vaultRestoreSelected()
{
    if (!vaultWriteGuard())
        return false;
    const std::vector<VaultEntry> selection = effectiveVaultSelection();
    // Emptiness is tested separately because all_of is true for an empty list.
    if (selection.empty()) {
        setVaultError(tr("Select Vault items to restore."));
        return false;
    }
    if (!std::all_of(selection.begin(), selection.end(),
            [](const VaultEntry &entry) { return entry.is_pending_delete; })) {
        setVaultError(tr("Only pending-delete items can be restored."));
        return false;
    }
    return runVaultEntriesAction(QStringLiteral("vault.restoreEntries"),
            { { QStringLiteral("object_ids"),
                strings_to_json_array(effectiveVaultSelectedObjectIds()) } });
}

// Share links and activity.

bool DesktopAppController::vaultRefreshShareLinks()
{
    // Loading the list needs a session but neither unlocked keys nor write permission. The loading
    // flag is lowered here only on a failed send; otherwise it stays up for the reply.
    if (!m_signedIn) {
        setVaultError(tr("Sign in to load Vault share links."));
        return false;
    }
    setVaultShareLinksLoading(true);
    setVaultError(QString());
    if (sendAgentVaultAction(QStringLiteral("vault.refreshShareLinks"), {}))
        return true;
    setVaultShareLinksLoading(false);
    setVaultError(tr("Could not contact VorlenFile Agent."));
    return false;
}

bool DesktopAppController::vaultCreateShareLink(
    const QString &object_id, int expires_in_days, int max_downloads)
{
    if (!vaultWriteGuard())
        return false;
    const VaultEntry *entry = m_vaultEntries.entryById(object_id.trimmed());
    if (!entry) {
        setVaultError(tr("Select a Vault file or folder to share."));
        return false;
    }
    if (entry->is_pending_delete) {
        setVaultError(tr("Restore this item before sharing it."));
        return false;
    }
    // Negative limits are raised to 0: -5 days with 3 downloads is sent as 0 and 3.
    return runVaultAction(QStringLiteral("vault.createShareLink"),
        { { QStringLiteral("object_id"), entry->object_id },
            { QStringLiteral("expires_in_days"), std::max(0, expires_in_days) },
            { QStringLiteral("max_downloads"), std::max(0, max_downloads) } });
}

// The id is only trimmed and tested for blanks, not looked up in m_vaultShareLinks, so a link that
// is not in the list can still be named to the agent.
bool DesktopAppController::vaultRevokeShareLink(const QString &share_link_id)
{
    const QString id = share_link_id.trimmed();
    if (id.isEmpty()) {
        setVaultError(tr("Select a share link to revoke."));
        return false;
    }
    if (!vaultWriteGuard())
        return false;
    return runVaultAction(
        QStringLiteral("vault.revokeShareLink"), { { QStringLiteral("share_link_id"), id } });
}

bool DesktopAppController::vaultCopyShareLink(const QString &share_link_id)
{
    return resolveVaultShareLink(share_link_id, false);
}

bool DesktopAppController::vaultOpenShareLink(const QString &share_link_id)
{
    return resolveVaultShareLink(share_link_id, true);
}

// Copying and opening differ only in what happens once the agent has answered, so the open flag is
// stored under the request id for the reply to pick up.
bool DesktopAppController::resolveVaultShareLink(const QString &shareLinkId, bool open)
{
    const auto *link = m_vaultShareLinks.shareLinkById(shareLinkId);
    if (!link) {
        setVaultError(tr("That share link is not available."));
        return false;
    }
    // Copied at once because link points into the share link list, and the calls below may run
    // code that changes that list.
    const QString id = link->id;
    if (!vaultWriteGuard())
        return false;
    // Refused without a message while another action runs. Going on would let a failed send here
    // lower the busy flag that belongs to the other action.
    if (m_vaultActionBusy)
        return false;
    setVaultActionBusy(true);
    setVaultError(QString());
    QString requestId;
    if (sendAgentVaultAction(QStringLiteral("vault.resolveShareLink"),
            { { QStringLiteral("share_link_id"), id } }, &requestId)) {
        m_vaultShareLinkResolutions.insert(requestId, open);
        return true;
    }
    setVaultActionBusy(false);
    setVaultError(
        open ? tr("Could not open the share link.") : tr("Could not copy the share link."));
    return false;
}

// Only a direction is sent and no page number, so the current position has to be known on the
// agent's side. Progress and failure go to the admin fields, not to the vault error.
bool DesktopAppController::sendVaultActivityPage(const QString &direction)
{
    setVaultAdminLoading(true);
    setVaultAdminError(QString());
    if (sendAgentVaultAction(QStringLiteral("vault.refreshActivity"),
            { { QStringLiteral("direction"), direction } }))
        return true;
    setVaultAdminLoading(false);
    setVaultAdminError(tr("Could not contact VorlenFile Agent."));
    return false;
}

bool DesktopAppController::vaultRefreshActivity()
{
    if (!m_signedIn) {
        setVaultAdminError(tr("Sign in to load Vault activity."));
        return false;
    }
    return sendVaultActivityPage(QStringLiteral("refresh"));
}

// Without an earlier page the call ends quietly, with no request and no error text;
// vaultActivityNextPage does the same at the other end.
bool DesktopAppController::vaultActivityPreviousPage()
{
    if (!m_vaultActivityHasPreviousPage)
        return false;
    return sendVaultActivityPage(QStringLiteral("previous"));
}

bool DesktopAppController::vaultActivityNextPage()
{
    if (!m_vaultActivityHasNextPage)
        return false;
    return sendVaultActivityPage(QStringLiteral("next"));
}

// Public Vault Intake.

QString DesktopAppController::vaultPublicVaultIntakeDetail() const
{
    // A status of "open" with a sender note and an access code required gives "open - Sender note
    // - Access code". Without a status or requirements the text is empty.
    QStringList parts;
    const QString status = m_publicVaultIntake.status.trimmed();
    if (!status.isEmpty())
        parts.append(status);
    const auto &settings = m_publicVaultIntake.settings;
    if (settings.require_sender_note)
        parts.append(tr("Sender note"));
    if (settings.require_access_code)
        parts.append(tr("Access code"));
    if (settings.require_human_verification)
        parts.append(tr("Verification"));
    return parts.join(QStringLiteral(" - "));
}

// False for a loopback API address, even when the intake asks for human verification.
bool DesktopAppController::vaultPublicVaultIntakeNeedsBrowserVerification() const
{
    return m_publicVaultIntake.settings.require_human_verification
        && !url_is_loopback(m_vaultPublicVaultIntakeApiBaseUrl);
}

void DesktopAppController::setVaultPublicVaultIntakeError(const QString &text)
{
    m_vaultPublicVaultIntakeError = text;
    emit vaultStateChanged();
}

// The timer, prompt, pending record and flag are reset together, so no part of an earlier
// verification outlives the rest.
void DesktopAppController::clearPublicVaultIntakeVerification()
{
    m_publicIntakeVerificationTimer.stop();
    hideBrowserInteractionPrompt();
    m_pendingPublicVaultIntakeVerification = {};
    m_vaultPublicVaultIntakeVerificationPending = false;
}

void DesktopAppController::pollPublicVaultIntakeVerification()
{
    // The agent follows the verification itself; nothing in the window polls.
    m_publicIntakeVerificationTimer.stop();
}

bool DesktopAppController::vaultLoadPublicVaultIntake(const QString &vault_intake_link)
{
    // The verification of an earlier link is dropped first, so it is gone even when the agent is
    // not ready and nothing is sent.
    clearPublicVaultIntakeVerification();
    if (!m_agentReady) {
        setVaultPublicVaultIntakeError(tr("Could not contact VorlenFile Agent."));
        return false;
    }
    return sendAgentVaultAction(QStringLiteral("vault.loadPublicVaultIntake"),
        { { QStringLiteral("vault_intake_link"), vault_intake_link } });
}

// One request form serves files and folders: callers fill either fileUrls or folderUrl and leave
// the other empty. A ready agent is required, but neither sign-in nor an unlocked vault is
// checked.
bool DesktopAppController::queuePublicVaultIntakeUploadBatch(const QList<QUrl> &fileUrls,
    const QUrl &folderUrl, const QString &senderNote, const QString &accessCode)
{
    if (!m_agentReady) {
        setVaultPublicVaultIntakeError(tr("Could not contact VorlenFile Agent."));
        return false;
    }
    QJsonArray paths;
    for (const QUrl &url : fileUrls) {
        const QString path = local_path_from_url(url).trimmed();
        if (!path.isEmpty())
            paths.append(path);
    }
    // Both path fields are present in every request; for a file upload folder_path is an empty
    // string.
    const QJsonObject params { { QStringLiteral("file_paths"), paths },
        { QStringLiteral("folder_path"),
            folderUrl.isEmpty() ? QString() : local_path_from_url(folderUrl) },
        { QStringLiteral("sender_note"), senderNote },
        { QStringLiteral("access_code"), accessCode } };
    if (!sendAgentVaultAction(QStringLiteral("vault.queuePublicVaultIntakeUpload"), params))
        return false;
    emit vaultTransferQueued();
    return true;
}

bool DesktopAppController::vaultUploadPublicVaultIntakeFile(
    const QUrl &file_url, const QString &sender_note, const QString &access_code)
{
    return queuePublicVaultIntakeUploadBatch({ file_url }, QUrl(), sender_note, access_code);
}

bool DesktopAppController::vaultUploadPublicVaultIntakeFileUrls(
    const QVariant &file_urls, const QString &sender_note, const QString &access_code)
{
    return queuePublicVaultIntakeUploadBatch(
        urls_from_variant(file_urls), QUrl(), sender_note, access_code);
}

bool DesktopAppController::vaultUploadPublicVaultIntakeFolder(
    const QUrl &folder_url, const QString &sender_note, const QString &access_code)
{
    return queuePublicVaultIntakeUploadBatch({}, folder_url, sender_note, access_code);
}

bool DesktopAppController::vaultReopenPublicVaultIntakeVerification()
{
    if (!m_agentReady) {
        setVaultPublicVaultIntakeError(tr("Could not contact VorlenFile Agent."));
        return false;
    }
    return sendAgentVaultAction(QStringLiteral("vault.reopenPublicVaultIntakeVerification"), {});
}

// Makes no agent request: the stored address is opened directly, so it must have been set
// beforehand.
bool DesktopAppController::vaultOpenPublicVaultIntake()
{
    if (m_vaultPublicVaultIntakeUrl.isEmpty()) {
        setVaultPublicVaultIntakeError(tr("Load a Vault Intake link first."));
        return false;
    }
    if (!openExternalUrl(m_vaultPublicVaultIntakeUrl)) {
        setVaultPublicVaultIntakeError(tr("Could not open the Vault Intake link."));
        return false;
    }
    m_vaultPublicVaultIntakeError.clear();
    emit vaultStateChanged();
    return true;
}
