/*
 * Sends the Vault's browse, search and intake requests to the agent, and keeps the rows, selection
 * and summary texts that describe the folder on show. Folder moves go through
 * loadVaultBrowserForFolder, which holds one outstanding request id in m_vaultBrowserRequestId and
 * refuses another move until clearVaultNavigationState empties it. refreshVaultVisibleEntries
 * reduces the listing in m_vaultFolderEntries to the rows of m_vaultEntries, and checked ids are
 * filtered against those rows. The selection is either one id or a checked list, and
 * effectiveVaultSelection resolves the two for the read-only queries near the end.
 */
#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include <QDesktopServices>
#include <QUrlQuery>

using vorlen::desktop::vault::VaultEntry;
using vorlen::desktop::vault::VaultFolder;

namespace {

// Asks the agent to fall back to the scope root when the folder is gone.
constexpr int kVaultBrowserFallbackToRoot = 1;
// The navigation calls below pass this value, so their requests carry fallback_to_root as false.
constexpr int kVaultBrowserStayOnFolder = 0;

// Types are matched as exact strings. An entry that is neither "file" nor "folder" still gets a
// row, but counts towards neither total.
bool entry_is_file(const VaultEntry &e)
{
    return e.type == QLatin1String("file");
}
bool is_folder(const VaultEntry &e)
{
    return e.type == QLatin1String("folder");
}

// A blank value is shown as "-". The short and full values are the same text here, which is why
// the row is marked as not expandable.
QVariantMap detail_row(const QString &label, const QString &value, bool wrap = false)
{
    const QString shown = value.trimmed().isEmpty() ? QStringLiteral("-") : value.trimmed();
    return { { QStringLiteral("label"), label }, { QStringLiteral("value"), shown },
        { QStringLiteral("shortValue"), shown }, { QStringLiteral("fullValue"), shown },
        { QStringLiteral("expandable"), false }, { QStringLiteral("monospace"), false },
        { QStringLiteral("wrap"), wrap } };
}

} // namespace

// Navigation and search.

bool DesktopAppController::loadVaultBrowserForFolder(const QString &objectId,
    const QString &scopeObjectId, int missingFolderPolicy, bool clearSearch,
    const QString &displayName)
{
    // A move asked for while another is pending is dropped without an error, so the loading state
    // and the recorded target stay those of the first request.
    if (!m_vaultBrowserRequestId.isEmpty())
        return false;
    // This wipes the folder remembered from before the search, so vaultClearSearch copies that id
    // before it calls here.
    if (clearSearch)
        clearVaultSearchState();
    setVaultLoading(true);
    setVaultError(QString());
    const QString id = objectId.trimmed();
    const QJsonObject params { { QStringLiteral("object_id"), id },
        { QStringLiteral("scope_object_id"), scopeObjectId.trimmed() },
        { QStringLiteral("fallback_to_root"),
            missingFolderPolicy == kVaultBrowserFallbackToRoot } };
    QString requestId;
    if (!sendAgentVaultAction(QStringLiteral("vault.browse"), params, &requestId)) {
        // No answer will come for a request that was not sent, so the loading state has to be
        // taken back here.
        setVaultLoading(false);
        setVaultError(tr("Could not contact VorlenFile Agent."));
        return false;
    }
    // The id is recorded only after a successful send. Recording it earlier would let a failed
    // send block later navigation through the check at the top.
    m_vaultBrowserRequestId = requestId;
    // The target's workspace, id and name describe the pending move, not the current folder, and
    // clearVaultNavigationState drops them together with the request id.
    m_vaultNavigationWorkspaceId = m_vaultActiveWorkspaceId;
    m_vaultNavigationObjectId = id;
    const QString name = displayName.trimmed();
    m_vaultNavigationName = name.isEmpty() ? tr("Folder") : name;
    emit vaultStateChanged();
    return true;
}

// Folders are entered and anything else is passed on as a download. Entering a folder ends an
// active search.
bool DesktopAppController::vaultOpenEntry(const QString &object_id)
{
    const VaultEntry *entry = m_vaultEntries.entryById(object_id);
    if (!entry) {
        setVaultError(tr("That Vault item is no longer visible."));
        return false;
    }
    if (entry->type == QLatin1String("folder")) {
        // The entry is copied because the pointer leads into m_vaultEntries, while the call takes
        // its strings by reference and emits signals. A handler that replaced the rows would
        // otherwise leave those references dangling.
        const VaultEntry folder = *entry;
        return loadVaultBrowserForFolder(
            folder.object_id, m_vaultScopeObjectId, kVaultBrowserStayOnFolder, true, folder.name);
    }
    return vaultRequestDownload(object_id);
}

bool DesktopAppController::vaultNavigateUp()
{
    // The last crumb stands for the current folder, so its parent is the one before it. With Root,
    // A and B the size is 3 and index 1 gives A; with Root alone there is nowhere to go.
    if (m_vaultBreadcrumb.size() < 2)
        return false;
    const VaultFolder parent = m_vaultBreadcrumb[m_vaultBreadcrumb.size() - 2];
    if (parent.object_id.isEmpty())
        return false;
    return loadVaultBrowserForFolder(
        parent.object_id, m_vaultScopeObjectId, kVaultBrowserStayOnFolder, true, parent.label);
}

bool DesktopAppController::vaultNavigateToBreadcrumb(const QString &object_id)
{
    const QString id = object_id.trimmed();
    // These refusals set no error. The breadcrumb is not used for navigation during a search, and
    // a click on the current folder does not reload it.
    if (id.isEmpty() || !m_vaultUnlocked || !m_vaultBrowserLoaded || m_vaultSearchActive
        || !m_vaultBrowserRequestId.isEmpty() || id == m_vaultCurrentObjectId)
        return false;
    // Only ids already in the breadcrumb are accepted; any other id falls out of the loop and
    // returns false.
    for (std::size_t i = 0; i < m_vaultBreadcrumb.size(); ++i) {
        if (m_vaultBreadcrumb[i].object_id.trimmed() != id)
            continue;
        QString name = m_vaultBreadcrumb[i].label.trimmed();
        // An unlabelled crumb is named by its position: index 0 becomes "Root" and later ones
        // "Folder".
        if (name.isEmpty())
            name = i == 0 ? tr("Root") : tr("Folder");
        return loadVaultBrowserForFolder(
            id, m_vaultScopeObjectId, kVaultBrowserStayOnFolder, true, name);
    }
    return false;
}

void DesktopAppController::vaultOpenInBrowser()
{
    // The leading slash makes the path absolute, so resolving replaces the whole path of the base
    // URL: a base path of /app/ gives /vault, not /app/vault.
    QUrl url = m_browserRouter.web_base_url().resolved(QUrl(QStringLiteral("/vault")));
    if (!m_vaultActiveVaultId.isEmpty()) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("vault_id"), m_vaultActiveVaultId);
        url.setQuery(query);
    }
    openExternalUrl(url);
}

// Visibility is judged by the rows on show, so a file version that refreshVaultVisibleEntries left
// out counts as not visible.
bool DesktopAppController::vaultEntryVisible(const QString &object_id) const
{
    return !object_id.trimmed().isEmpty() && m_vaultEntries.entryById(object_id);
}

void DesktopAppController::vaultSetShowVersions(bool enabled)
{
    if (enabled == m_vaultShowVersions)
        return;
    m_vaultShowVersions = enabled;
    // The rows are rebuilt from the listing already held, without a request to the agent. Selected
    // and checked ids survive if their rows are still shown.
    refreshVaultVisibleEntries(true);
    emit vaultStateChanged();
}

// Gate for actions that need an open Vault. The checks run from the broadest condition to the
// narrowest, so the error names the first step the user has to take.
bool DesktopAppController::ensureVaultUnlockedForAction()
{
    if (!m_signedIn) {
        setVaultError(tr("Sign in to use Vault."));
        return false;
    }
    if (m_vaultUnlocked && m_vaultKeyMaterialUnlocked) {
        if (!m_vaultActiveVaultId.trimmed().isEmpty()
            && !m_vaultCurrentObjectId.trimmed().isEmpty())
            return true;
        setVaultError(tr("Open a Vault workspace first."));
        return false;
    }
    // At least one of the two unlock flags is false here. If the key material is unlocked, the
    // Vault itself must be the closed part; otherwise the key material is asked for first, even
    // when both are locked.
    setVaultError(m_vaultKeyMaterialUnlocked ? tr("Open this Vault first.")
                                             : tr("Unlock key material first."));
    return false;
}

bool DesktopAppController::vaultSearch(const QString &query)
{
    const QString q = query.trimmed();
    // A blank query means leaving the search, so it takes the route back to the folder and skips
    // the unlock check.
    if (q.isEmpty())
        return vaultClearSearch();
    if (!ensureVaultUnlockedForAction())
        return false;
    setVaultLoading(true);
    setVaultError(QString());
    // No request id is taken back here, so a running search does not block folder navigation as a
    // pending browse does. Loading stays on after a successful send.
    if (sendAgentVaultAction(QStringLiteral("vault.search"), { { QStringLiteral("query"), q } }))
        return true;
    setVaultLoading(false);
    setVaultError(tr("Could not contact VorlenFile Agent."));
    return false;
}

bool DesktopAppController::vaultClearSearch()
{
    // With no search to clear there is nothing to reload, and that counts as success.
    if (!m_vaultSearchActive && m_vaultSearchQuery.isEmpty())
        return true;
    const QString previous = m_vaultSearchPreviousObjectId.trimmed();
    // The way back leads to the folder remembered when the search state was set, or to the current
    // folder if none was remembered.
    const QString target = previous.isEmpty() ? m_vaultCurrentObjectId : previous;
    // The name stays empty when the target is not in the breadcrumb, and loadVaultBrowserForFolder
    // then uses "Folder".
    QString name;
    for (const VaultFolder &folder : m_vaultBreadcrumb) {
        if (folder.object_id == target) {
            name = folder.label;
            break;
        }
    }
    return loadVaultBrowserForFolder(
        target, m_vaultScopeObjectId, kVaultBrowserStayOnFolder, true, name);
}

void DesktopAppController::setVaultSearchState(
    bool active, const QString &query, const QString &previousObjectId)
{
    // An inactive search has no query and no previous folder, whatever the caller passed. The
    // comparison below therefore sees repeated clearing as no change and emits nothing.
    const QString q = active ? query : QString();
    const QString previous = active ? previousObjectId.trimmed() : QString();
    if (active == m_vaultSearchActive && q == m_vaultSearchQuery
        && previous == m_vaultSearchPreviousObjectId)
        return;
    m_vaultSearchActive = active;
    m_vaultSearchQuery = q;
    m_vaultSearchPreviousObjectId = previous;
    emit vaultSearchStateChanged();
}

void DesktopAppController::clearVaultSearchState()
{
    setVaultSearchState(false, QString(), QString());
}

void DesktopAppController::clearVaultNavigationState(bool notify, bool forgetRequest)
{
    // This has to be worked out before the members are cleared, since afterwards they would all be
    // empty and no change could be detected.
    const bool changed = !m_vaultBrowserRequestId.isEmpty()
        || !m_vaultNavigationWorkspaceId.isEmpty() || !m_vaultNavigationObjectId.isEmpty()
        || !m_vaultNavigationName.isEmpty();
    // A forgotten request's answer is then treated as unknown.
    if (!m_vaultBrowserRequestId.isEmpty() && forgetRequest)
        m_vaultRequestIds.remove(m_vaultBrowserRequestId);
    // Emptying this id is what lets loadVaultBrowserForFolder accept the next move.
    m_vaultBrowserRequestId.clear();
    m_vaultNavigationWorkspaceId.clear();
    m_vaultNavigationObjectId.clear();
    m_vaultNavigationName.clear();
    if (notify && changed)
        emit vaultStateChanged();
}

bool DesktopAppController::finishVaultNavigationRequest(const QString &requestId)
{
    // Only the answer to the pending request ends the navigation. If "r2" is pending, a late
    // answer to "r1" returns false and leaves the state for "r2" untouched.
    if (requestId.isEmpty() || requestId != m_vaultBrowserRequestId)
        return false;
    clearVaultNavigationState(true, true);
    return true;
}

// Rebuilds the rows, prunes the selection to them and updates the contents text. It does not emit
// vaultStateChanged, so the caller has to, as vaultSetShowVersions does.
void DesktopAppController::refreshVaultVisibleEntries(bool preserveSelection)
{
    QString selected = preserveSelection ? m_vaultSelectionObjectId : QString();
    const QStringList checked = preserveSelection ? m_vaultCheckedObjectIds : QStringList();
    QString anchor = preserveSelection ? m_vaultSelectionAnchorObjectId : QString();

    // Rows as positions in the listing, so an unchanged result copies no entry.
    const std::vector<VaultEntry> &listing = m_vaultFolderEntries;
    std::vector<std::size_t> rows;
    rows.reserve(listing.size());
    if (m_vaultShowVersions) {
        for (std::size_t i = 0; i < listing.size(); ++i)
            rows.push_back(i);
    } else {
        // One row per file: the highest version, the latest among equals.
        QHash<QString, std::size_t> rowOfKey;
        rowOfKey.reserve(qsizetype(listing.size()));
        const QString current = m_vaultCurrentObjectId.trimmed();
        for (std::size_t i = 0; i < listing.size(); ++i) {
            const VaultEntry &entry = listing[i];
            // Folders and other non-files are not grouped; each keeps its own row.
            if (!entry_is_file(entry)) {
                rows.push_back(i);
                continue;
            }
            // Versions not marked as current are dropped before the comparison, so a higher
            // version number cannot win without that mark.
            if (!entry.is_current_version)
                continue;
            // The place keeps files of the same name in different folders apart, for example among
            // search results. It is the path, then the parent id, then the current folder,
            // whichever is first not blank.
            QString place = entry.path.trimmed();
            if (place.isEmpty())
                place = entry.parent_object_id.trimmed();
            if (place.isEmpty())
                place = current;
            QString name = entry.name.trimmed();
            if (name.isEmpty())
                name = entry.object_id.trimmed();
            // The line breaks keep the parts apart. Without them place "a" with name "bc" and
            // place "ab" with name "c" would give the same key and merge into one row.
            const QString key = entry.type + QLatin1Char('\n') + place + QLatin1Char('\n') + name;
            const auto found = rowOfKey.constFind(key);
            if (found == rowOfKey.constEnd()) {
                // The map holds a position in rows, not in the listing, so a better version can
                // replace the held one in place.
                rowOfKey.insert(key, rows.size());
                rows.push_back(i);
                continue;
            }
            std::size_t &held = rows[found.value()];
            const VaultEntry &kept = listing[held];
            // The winner takes the row of the first version seen. With version 1 at listing index
            // 0, a folder at 1 and version 3 at 2, rows goes from [0, 1] to [2, 1]. On equal
            // version and time the later listing entry wins.
            if (entry.version > kept.version
                || (entry.version == kept.version
                    && entry.updated_at_epoch >= kept.updated_at_epoch))
                held = i;
        }
    }

    int folders = 0;
    int files = 0;
    // With nothing to keep, the set of visible ids is not filled. The pruning below still works,
    // because the selection, the checked list and the anchor are then all empty.
    const bool pruning = !selected.isEmpty() || !checked.isEmpty() || !anchor.isEmpty();
    QSet<QString> visible;
    for (const std::size_t index : rows) {
        const VaultEntry &row = listing[index];
        folders += is_folder(row) ? 1 : 0;
        files += entry_is_file(row) ? 1 : 0;
        if (pruning)
            visible.insert(row.object_id);
    }
    if (!visible.contains(selected))
        selected.clear();
    QStringList kept;
    QSet<QString> keptSet;
    for (const QString &id : checked) {
        const QString trimmed = id.trimmed();
        // The surviving checked ids keep their order, without blanks or duplicates.
        if (!trimmed.isEmpty() && visible.contains(trimmed) && !keptSet.contains(trimmed)) {
            keptSet.insert(trimmed);
            kept.append(trimmed);
        }
    }
    // A lost anchor moves to the first checked id, or else to the single selection. Both were
    // pruned above, so the anchor is either a visible row or empty.
    if (anchor.isEmpty() || !visible.contains(anchor))
        anchor = kept.isEmpty() ? selected : kept.first();
    m_vaultSelectionObjectId = selected;
    m_vaultCheckedObjectIds = kept;
    m_vaultSelectionAnchorObjectId = anchor;

    m_vaultEntries.setEntriesFrom(listing, rows);
    m_vaultEntries.setSelectedObjectId(selected);
    m_vaultEntries.setCheckedObjectIds(keptSet);
    m_vaultEntryCount = m_vaultEntries.rowCount();
    // Search results are counted as one total, such as "7 results", while a folder splits its
    // count, such as "2 folders - 5 files".
    m_vaultBrowserContentsText = m_vaultSearchActive
        ? tr("%1 results").arg(QString::number(m_vaultEntryCount))
        : tr("%1 folders - %2 files").arg(QString::number(folders), QString::number(files));
}

// Selection.

void DesktopAppController::sendVaultIntakeSenderNoteRequest(const QString &objectId)
{
    // Not awaited: the note, or none, arrives with the snapshot.
    sendAgentVaultAction(QStringLiteral("vault.loadIntakeSenderNote"),
        { { QStringLiteral("object_id"), objectId } });
}

// Keeps the caller's order but drops blank, repeated and hidden ids: with rows A and B, the input
// B, X, B becomes just B.
void DesktopAppController::setVaultCheckedObjectIds(const QStringList &ids)
{
    // Sets, so selecting every row of a large folder stays linear.
    QSet<QString> visible;
    if (!ids.isEmpty()) {
        visible.reserve(m_vaultEntries.rowCount());
        for (const VaultEntry &row : m_vaultEntries.entries())
            visible.insert(row.object_id);
    }
    QStringList kept;
    QSet<QString> seen;
    for (const QString &id : ids) {
        const QString trimmed = id.trimmed();
        if (!trimmed.isEmpty() && visible.contains(trimmed) && !seen.contains(trimmed)) {
            seen.insert(trimmed);
            kept.append(trimmed);
        }
    }
    // The comparison includes the order, so the same ids in another order count as a change.
    if (kept == m_vaultCheckedObjectIds)
        return;
    m_vaultCheckedObjectIds = kept;
    m_vaultEntries.setCheckedObjectIds(seen);
    // An emptied list also forgets the range anchor. A caller that empties the list and wants an
    // anchor must set it after this call, as vaultSelectEntry does.
    if (kept.isEmpty())
        m_vaultSelectionAnchorObjectId.clear();
    emit vaultStateChanged();
}

void DesktopAppController::setVaultSelectedObjectId(const QString &value)
{
    const QString id = value.trimmed();
    if (id == m_vaultSelectionObjectId)
        return;
    const bool wasSelected = !m_vaultSelectionObjectId.isEmpty();
    m_vaultSelectionObjectId = id;
    // Only going from a selection to none drops the sender note and sends the agent an empty id.
    // When one id replaces another the note is left alone, so vaultSelectEntry clears it itself.
    if (id.isEmpty() && wasSelected) {
        m_vaultSelectedIntakeSenderNoteObjectId.clear();
        m_vaultSelectedIntakeSenderNote.clear();
        sendVaultIntakeSenderNoteRequest(QString());
    }
    m_vaultEntries.setSelectedObjectId(id);
    emit vaultStateChanged();
}

void DesktopAppController::clearVaultSelectionState(bool keepBatchMode)
{
    // Both flags are taken before the members are cleared. A leftover sender note alone is reason
    // to tell the agent, but not to emit vaultStateChanged.
    const bool selected = !m_vaultSelectionObjectId.isEmpty() || !m_vaultCheckedObjectIds.isEmpty()
        || !m_vaultSelectionAnchorObjectId.isEmpty()
        || (!keepBatchMode && m_vaultBatchSelectionMode);
    const bool notifyAgent = selected || !m_vaultSelectedIntakeSenderNoteObjectId.isEmpty()
        || !m_vaultSelectedIntakeSenderNote.isEmpty();
    m_vaultSelectionObjectId.clear();
    m_vaultSelectedIntakeSenderNoteObjectId.clear();
    m_vaultSelectedIntakeSenderNote.clear();
    m_vaultCheckedObjectIds.clear();
    m_vaultSelectionAnchorObjectId.clear();
    if (!keepBatchMode)
        m_vaultBatchSelectionMode = false;
    m_vaultEntries.setSelectedObjectId(QString());
    m_vaultEntries.setCheckedObjectIds({});
    if (notifyAgent)
        sendVaultIntakeSenderNoteRequest(QString());
    if (selected)
        emit vaultStateChanged();
}

bool DesktopAppController::vaultSelectEntry(const QString &object_id)
{
    const QString id = object_id.trimmed();
    if (id.isEmpty()) {
        clearVaultSelectionState(false);
        return true;
    }
    if (const VaultEntry *entry = m_vaultEntries.entryById(id)) {
        // The type is read now because the calls below emit signals, after which the entry pointer
        // may no longer be valid.
        const bool file = entry_is_file(*entry);
        m_vaultBatchSelectionMode = false;
        setVaultCheckedObjectIds({});
        // This follows the clearing of the checked list, which would otherwise wipe the new
        // anchor.
        m_vaultSelectionAnchorObjectId = id;
        // The old note is dropped before the new id is set, so it cannot be shown with the newly
        // selected entry while the agent's answer is awaited.
        m_vaultSelectedIntakeSenderNoteObjectId.clear();
        m_vaultSelectedIntakeSenderNote.clear();
        setVaultSelectedObjectId(id);
        if (file)
            sendVaultIntakeSenderNoteRequest(id);
        setVaultError(QString());
        return true;
    }
    // The current folder is not one of its own rows. Selecting it means that nothing inside it is
    // selected, so this clears the selection and succeeds.
    if (id == m_vaultCurrentObjectId) {
        clearVaultSelectionState(false);
        setVaultError(QString());
        return true;
    }
    setVaultError(tr("That Vault item is no longer visible."));
    return false;
}

void DesktopAppController::vaultSetBatchSelectionMode(bool enabled)
{
    if (enabled == m_vaultBatchSelectionMode)
        return;
    m_vaultBatchSelectionMode = enabled;
    if (!enabled) {
        setVaultCheckedObjectIds({});
        // Clearing the checked list emits only if something was checked, so this signal makes sure
        // the mode change itself is announced.
        emit vaultStateChanged();
        return;
    }
    // Turning the mode on carries a single selected row over as the first checked one, so the
    // effective selection stays the same. The id is copied because the member is emptied below.
    const QString single = m_vaultSelectionObjectId;
    if (!single.isEmpty() && m_vaultEntries.rowOf(single) >= 0) {
        setVaultCheckedObjectIds({ single });
        m_vaultSelectionAnchorObjectId = single;
        // The selection was not empty, so this call emits vaultStateChanged and the branch needs
        // no signal of its own.
        setVaultSelectedObjectId(QString());
        return;
    }
    emit vaultStateChanged();
}

bool DesktopAppController::vaultToggleEntrySelection(const QString &object_id)
{
    const QString id = object_id.trimmed();
    if (id.isEmpty() || m_vaultEntries.rowOf(id) < 0) {
        setVaultError(tr("That Vault item is no longer visible."));
        return false;
    }
    m_vaultBatchSelectionMode = true;
    QStringList list = m_vaultCheckedObjectIds;
    if (list.contains(id)) {
        list.removeAll(id);
    } else {
        list.append(id);
        // A newly checked row becomes the start of the next range. Unchecking leaves the anchor
        // alone, unless the list becomes empty.
        m_vaultSelectionAnchorObjectId = id;
    }
    // The single selection is emptied because checked rows and a single selected row are two
    // exclusive ways to select.
    setVaultSelectedObjectId(QString());
    setVaultCheckedObjectIds(list);
    setVaultError(QString());
    return true;
}

bool DesktopAppController::vaultSetEntryChecked(const QString &object_id, bool checked)
{
    const QString id = object_id.trimmed();
    if (id.isEmpty() || m_vaultEntries.rowOf(id) < 0) {
        setVaultError(tr("That Vault item is no longer visible."));
        return false;
    }
    m_vaultBatchSelectionMode = true;
    QStringList list = m_vaultCheckedObjectIds;
    const bool present = list.contains(id);
    // Unlike the toggle, this asks for a given state, so repeating a call changes neither the list
    // nor the anchor.
    if (checked && !present) {
        list.append(id);
        m_vaultSelectionAnchorObjectId = id;
    } else if (!checked && present) {
        list.removeAll(id);
    }
    setVaultSelectedObjectId(QString());
    setVaultCheckedObjectIds(list);
    setVaultError(QString());
    return true;
}

bool DesktopAppController::vaultSelectEntryRange(const QString &object_id)
{
    const QString id = object_id.trimmed();
    const int i = id.isEmpty() ? -1 : m_vaultEntries.rowOf(id);
    if (i < 0) {
        setVaultError(tr("That Vault item is no longer visible."));
        return false;
    }
    // Without an anchor the single selection serves as one, so selecting one row and then asking
    // for a range covers both ends.
    const QString anchor = m_vaultSelectionAnchorObjectId.isEmpty()
        ? m_vaultSelectionObjectId
        : m_vaultSelectionAnchorObjectId;
    const int j = anchor.isEmpty() ? -1 : m_vaultEntries.rowOf(anchor);
    // If there is no starting row, or it is no longer shown, the request shrinks to checking the
    // one row.
    if (j < 0)
        return vaultSetEntryChecked(id, true);
    m_vaultBatchSelectionMode = true;
    QStringList list = m_vaultCheckedObjectIds;
    QSet<QString> held(list.begin(), list.end());
    const std::vector<VaultEntry> &rows = m_vaultEntries.entries();
    // Both ends are included and the direction does not matter: anchor row 5 and target row 2 add
    // rows 2 to 5, in row order.
    for (int row = std::min(i, j); row <= std::max(i, j); ++row) {
        const QString &rowId = rows[std::size_t(row)].object_id;
        if (!held.contains(rowId)) {
            held.insert(rowId);
            list.append(rowId);
        }
    }
    // The anchor stays where it was, so further ranges start from the same row. Ranges only add:
    // from anchor row 2, going to row 5 and then to row 3 leaves rows 4 and 5 checked.
    m_vaultSelectionAnchorObjectId = anchor;
    setVaultSelectedObjectId(QString());
    setVaultCheckedObjectIds(list);
    setVaultError(QString());
    return true;
}

// Batch mode stays on, unlike when vaultSelectEntry gets a blank id, which also ends the mode.
void DesktopAppController::vaultClearSelection()
{
    clearVaultSelectionState(true);
}

void DesktopAppController::vaultSelectAllVisibleEntries()
{
    QStringList list;
    for (const VaultEntry &row : m_vaultEntries.entries())
        list.append(row.object_id);
    m_vaultBatchSelectionMode = true;
    setVaultSelectedObjectId(QString());
    setVaultCheckedObjectIds(list);
    // The first row becomes the anchor, so a later range runs from the top of the list.
    if (!list.isEmpty())
        m_vaultSelectionAnchorObjectId = list.first();
}

// Checked rows take precedence over the single selection, which is not consulted while the checked
// list holds any id. Rows come in display order, so checking C and then A returns A, C. The
// entries are copies and outlive a change of the rows.
std::vector<VaultEntry> DesktopAppController::effectiveVaultSelection() const
{
    std::vector<VaultEntry> out;
    if (!m_vaultCheckedObjectIds.isEmpty()) {
        const QSet<QString> checked(m_vaultCheckedObjectIds.begin(), m_vaultCheckedObjectIds.end());
        for (const VaultEntry &row : m_vaultEntries.entries()) {
            if (checked.contains(row.object_id))
                out.push_back(row);
        }
        return out;
    }
    if (!m_vaultSelectionObjectId.isEmpty()) {
        if (const VaultEntry *entry = m_vaultEntries.entryById(m_vaultSelectionObjectId))
            out.push_back(*entry);
    }
    return out;
}

QStringList DesktopAppController::effectiveVaultSelectedObjectIds() const
{
    QStringList ids;
    for (const VaultEntry &entry : effectiveVaultSelection())
        ids.append(entry.object_id);
    return ids;
}

QString DesktopAppController::vaultSelectedObjectId() const
{
    // The single selection is returned without looking up its row. Otherwise a lone checked row
    // supplies the id, and with none or several checked the result is empty.
    if (!m_vaultSelectionObjectId.isEmpty())
        return m_vaultSelectionObjectId;
    const std::vector<VaultEntry> selection = effectiveVaultSelection();
    return selection.size() == 1 ? selection.front().object_id : QString();
}

QString DesktopAppController::vaultSelectedObjectName() const
{
    const std::vector<VaultEntry> selection = effectiveVaultSelection();
    return selection.size() == 1 ? selection.front().name : QString();
}

bool DesktopAppController::vaultSelectedFile() const
{
    const std::vector<VaultEntry> selection = effectiveVaultSelection();
    // Two checked files give false: this and the similar queries below describe exactly one entry.
    // vaultSelectedHasFile is the test that accepts several.
    return selection.size() == 1 && entry_is_file(selection.front());
}

bool DesktopAppController::vaultSelectedFolder() const
{
    const std::vector<VaultEntry> selection = effectiveVaultSelection();
    return selection.size() == 1 && is_folder(selection.front());
}

bool DesktopAppController::vaultSelectedPendingDelete() const
{
    const std::vector<VaultEntry> selection = effectiveVaultSelection();
    return selection.size() == 1 && selection.front().is_pending_delete;
}

int DesktopAppController::vaultSelectedEntryIndex() const
{
    const std::vector<VaultEntry> selection = effectiveVaultSelection();
    // The value -1 stands for no single row, whether nothing or several entries are selected.
    return selection.size() == 1 ? m_vaultEntries.rowOf(selection.front().object_id) : -1;
}

int DesktopAppController::vaultSelectedObjectCount() const
{
    return int(effectiveVaultSelection().size());
}

QString DesktopAppController::vaultSelectedObjectsSummary() const
{
    const std::vector<VaultEntry> selection = effectiveVaultSelection();
    if (selection.empty())
        return {};
    if (selection.size() == 1)
        return selection.front().name;
    const auto files = std::count_if(selection.begin(), selection.end(), entry_is_file);
    const auto folders = std::count_if(selection.begin(), selection.end(), is_folder);
    // A mixed selection is counted as items: two files and one folder give "3 items selected".
    if (files > 0 && folders > 0)
        return tr("%1 items selected").arg(QString::number(selection.size()));
    if (folders == 0)
        return tr("%1 files selected").arg(QString::number(files));
    return tr("%1 folders selected").arg(QString::number(folders));
}

bool DesktopAppController::vaultSelectedHasFile() const
{
    const std::vector<VaultEntry> selection = effectiveVaultSelection();
    return std::any_of(selection.begin(), selection.end(), entry_is_file);
}

bool DesktopAppController::vaultSelectedHasFolder() const
{
    const std::vector<VaultEntry> selection = effectiveVaultSelection();
    return std::any_of(selection.begin(), selection.end(), is_folder);
}

bool DesktopAppController::vaultSelectedAnyPendingDelete() const
{
    const std::vector<VaultEntry> selection = effectiveVaultSelection();
    return std::any_of(selection.begin(), selection.end(),
        [](const VaultEntry &e) { return e.is_pending_delete; });
}

bool DesktopAppController::vaultSelectedAllPendingDelete() const
{
    const std::vector<VaultEntry> selection = effectiveVaultSelection();
    // The emptiness check is needed because std::all_of is true for an empty range, which would
    // report an empty selection as pending delete.
    return !selection.empty()
        && std::all_of(selection.begin(), selection.end(),
            [](const VaultEntry &e) { return e.is_pending_delete; });
}

bool DesktopAppController::vaultSelectedMixedDeleteState() const
{
    const std::vector<VaultEntry> selection = effectiveVaultSelection();
    // A mix needs at least one pending and one other entry, so a single entry never counts as
    // mixed.
    return selection.size() > 1 && vaultSelectedAnyPendingDelete()
        && !vaultSelectedAllPendingDelete();
}

QVariantList DesktopAppController::vaultSelectedObjectDetailRows() const
{
    const std::vector<VaultEntry> selection = effectiveVaultSelection();
    QVariantList rows;
    if (selection.empty())
        return rows;
    // Several entries share no single version, size or hash, so they get three summary rows in
    // place of the full details.
    if (selection.size() > 1) {
        const auto files = std::count_if(selection.begin(), selection.end(), entry_is_file);
        const auto folders = std::count_if(selection.begin(), selection.end(), is_folder);
        const auto pending = std::count_if(selection.begin(), selection.end(),
            [](const VaultEntry &e) { return e.is_pending_delete; });
        rows.append(
            detail_row(tr("Selected"), tr("%1 items").arg(QString::number(selection.size()))));
        rows.append(detail_row(tr("Types"),
            tr("%1 files, %2 folders").arg(QString::number(files), QString::number(folders))));
        // With three entries selected, three pending gives "Pending delete", none gives "Active"
        // and one or two give "Mixed".
        rows.append(detail_row(tr("Delete status"),
            pending == qsizetype(selection.size()) ? tr("Pending delete")
                : pending == 0                     ? tr("Active")
                                                   : tr("Mixed")));
        return rows;
    }
    const VaultEntry &e = selection.front();
    rows.append(detail_row(tr("Type"), e.type_label));
    // A version of 3 is shown as "v3". At zero or below the entry's own label is used, and
    // detail_row turns a blank one into "-".
    rows.append(detail_row(
        tr("Version"), e.version > 0 ? QStringLiteral("v%1").arg(e.version) : e.version_label));
    // A status text on the entry takes precedence; the flag only decides when that text is blank.
    QString status = e.delete_status.trimmed();
    if (status.isEmpty())
        status = e.is_pending_delete ? tr("Pending delete") : tr("Active");
    rows.append(detail_row(tr("Delete status"), status));
    rows.append(detail_row(tr("Fully deleted"), e.fully_deleted_at));
    rows.append(detail_row(tr("Size"), e.size_label));
    rows.append(detail_row(tr("Updated"), e.updated_label));
    const QString mime = e.mime_type.trimmed();
    rows.append(detail_row(tr("Mime type"), mime.isEmpty() ? e.mime_hint : mime));
    // The note is stored with the id it belongs to, so the row appears only when that id is this
    // entry. Before the note is loaded there is no row, rather than a claim that no note exists.
    if (m_vaultSelectedIntakeSenderNoteObjectId == e.object_id) {
        const bool note = !m_vaultSelectedIntakeSenderNote.isEmpty();
        rows.append(detail_row(tr("Sender note"),
            note ? m_vaultSelectedIntakeSenderNote : tr("No sender note"), note));
    }
    const QString h = e.plaintext_sha256_hex.trimmed();
    if (h.isEmpty()) {
        rows.append(detail_row(tr("SHA-256"), QString()));
    } else {
        // The short form has 14 + 3 + 10 = 27 characters, so hashes of up to 28 are shown whole
        // and shortening starts at 29. A 64-character digest becomes its first 14 and last 10
        // characters.
        const QString shortForm
            = h.size() < 29 ? h : QStringLiteral("%1...%2").arg(h.left(14), h.right(10));
        // Built by hand because detail_row gives the short and full values the same text. The full
        // hash stays in fullValue, and the row is expandable only if something was cut.
        rows.append(QVariantMap { { QStringLiteral("label"), tr("SHA-256") },
            { QStringLiteral("value"), shortForm }, { QStringLiteral("shortValue"), shortForm },
            { QStringLiteral("fullValue"), h }, { QStringLiteral("expandable"), shortForm != h },
            { QStringLiteral("monospace"), true }, { QStringLiteral("wrap"), false } });
    }
    return rows;
}

// The Vault Intake list.

bool DesktopAppController::vaultRefreshVaultIntakees()
{
    if (!m_signedIn) {
        setVaultAdminError(tr("Sign in to load Vault Intake settings."));
        return false;
    }
    setVaultAdminLoading(true);
    setVaultAdminError(QString());
    // After a successful send the loading state stays on; only the failure path below takes it
    // back.
    if (sendAgentVaultAction(QStringLiteral("vault.refreshVaultIntakees"), {}))
        return true;
    setVaultAdminLoading(false);
    setVaultAdminError(tr("Could not contact VorlenFile Agent."));
    return false;
}

bool DesktopAppController::vaultCopyVaultIntakeLink(const QString &vault_intake_id)
{
    const vorlen::desktop::vault::VaultIntakeSummary *row
        = m_vaultIntakes.vaultIntakeById(vault_intake_id);
    // An unknown id and an entry with a blank link give the same error, and the null check must
    // come first because the link is read through the pointer.
    if (!row || row->public_url.trimmed().isEmpty()) {
        setVaultAdminError(tr("That Vault Intake link is not available."));
        return false;
    }
    if (!copyTextThroughClipboardWriter(row->public_url)) {
        setVaultAdminError(tr("Could not copy the Vault Intake link."));
        return false;
    }
    // Success also clears the error left by an earlier attempt.
    setVaultAdminError(QString());
    return true;
}

bool DesktopAppController::vaultOpenVaultIntake(const QString &vault_intake_id)
{
    const vorlen::desktop::vault::VaultIntakeSummary *row
        = m_vaultIntakes.vaultIntakeById(vault_intake_id);
    if (!row || row->public_url.trimmed().isEmpty()) {
        setVaultAdminError(tr("That Vault Intake link is not available."));
        return false;
    }
    // Tolerant parsing lets QUrl correct small faults in the stored text, such as encoding a space
    // as %20, where strict parsing would reject it.
    if (!openExternalUrl(QUrl(row->public_url, QUrl::TolerantMode))) {
        setVaultAdminError(tr("Could not open the Vault Intake link."));
        return false;
    }
    setVaultAdminError(QString());
    return true;
}
