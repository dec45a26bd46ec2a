/*
 * Turns a sync problem, given as a severity and a reason code, into a condition row with
 * normalized fields and a message for the user. The row builder cleans its inputs first and asks
 * the message lookup for a text only when the caller brought none. The lookup goes from the reason
 * to a table of source texts and translates the match at that moment, so a row keeps the language
 * in force when it was built. Nothing here stores the row or keeps state between calls.
 */
#include "desktop_agent/vault_sync/pass/vault_sync_worker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHash>

namespace vorlen::desktop::vault_sync {

namespace {

// Pairs a reason code with its untranslated English text. Both point to string literals, which
// live as long as the program, so the table can be constexpr and owns nothing.
struct VaultSyncConditionText
{
    // Must be lower case without outer spaces, because the lookup trims and lowers the reason it
    // is given before an exact comparison.
    const char *reason;
    // Marked for extraction under the context "QObject"; the lookup has to pass that same context,
    // or the translation is not found and the English text is shown.
    const char *message;
};

// Source texts of the translations; the reason is the key.
constexpr VaultSyncConditionText kVaultSyncConditionTexts[] = {
    {"empty-file", QT_TRANSLATE_NOOP("QObject", "Empty files are not synced.")},
    {"content-compare-failed",
        QT_TRANSLATE_NOOP("QObject", "Vault Sync could not compare this file safely.")},
    {"read-only-local-change",
        QT_TRANSLATE_NOOP("QObject",
            "Local changes are not uploaded because this Vault location is read only.")},
    {"remote-deleted-local-changed",
        QT_TRANSLATE_NOOP("QObject", "The remote file was deleted, but the local copy changed.")},
    {"missing-remote-parent-folder",
        QT_TRANSLATE_NOOP("QObject", "Vault Sync could not find the parent Vault folder.")},
    {"remote-deleted-untracked-local",
        QT_TRANSLATE_NOOP("QObject",
            "This local item was not uploaded because it is inside a folder removed from Vault.")},
    {"local-file-blocks-remote-folder",
        QT_TRANSLATE_NOOP("QObject", "A local file is blocking a remote folder with the same path.")},
    {"remote-folder-tombstone-unmatched",
        QT_TRANSLATE_NOOP("QObject",
            "Vault Sync could not prove this local folder belongs to the folder removed from "
            "Vault. The local tree was kept and re-upload is blocked. Rename it to upload it "
            "intentionally, or recover its contents manually.")},
    {"remote-missing-reconcile-disabled",
        QT_TRANSLATE_NOOP("QObject", "This item was skipped while active sync work finishes.")},
    {"duplicate-remote-name-local-source",
        QT_TRANSLATE_NOOP("QObject", "A duplicate remote name matches a local source file.")},
    {"create-remote-folder-failed",
        QT_TRANSLATE_NOOP("QObject", "Vault Sync could not create the Vault folder.")},
    {"create-local-directory-failed",
        QT_TRANSLATE_NOOP("QObject", "Vault Sync could not create the local folder.")},
    {"trash-local-tree-failed",
        QT_TRANSLATE_NOOP("QObject",
            "Vault Sync could not atomically move this local folder tree to sync trash.")},
    {"trash-local-failed",
        QT_TRANSLATE_NOOP("QObject", "Vault Sync could not move this local item to sync trash.")},
    {"unsafe-local-download-path",
        QT_TRANSLATE_NOOP("QObject",
            "Vault Sync refused to download through an unsafe local folder path.")},
    {"remote-authoritative-local-changed",
        QT_TRANSLATE_NOOP("QObject",
            "The local file changed after it was scanned, so the Vault copy was not downloaded.")},
    {"vault-name-collision",
        QT_TRANSLATE_NOOP("QObject",
            "The vault holds this name and another in this folder as one name, so it is not "
            "uploaded. Rename one of them to sync both.")},
    {"local-name-too-long",
        QT_TRANSLATE_NOOP("QObject", "This name is too long for the local file system.")},
    {"local-rename-unsupported",
        QT_TRANSLATE_NOOP("QObject", "This folder's file system cannot place files safely.")},
    {"remote-authoritative-local-preserve-failed",
        QT_TRANSLATE_NOOP("QObject",
            "Vault Sync could not preserve the local file in sync trash before downloading the "
            "Vault copy.")},
};

} // namespace

// The reason is matched without regard to case or outer spaces, but the severity is compared
// exactly as passed: "Warning" would miss the metadata text and get the general one. The row
// builder passes a severity it has already lowered.
QString vault_sync_condition_message(const QString &severity, const QString &reason)
{
    const QString key = reason.trimmed().toLower();
    // Only a warning says what went wrong with the metadata; a skip of it says no more.
    if (severity == QLatin1String("warning") && key == QLatin1String("unreadable-remote-metadata"))
        return QCoreApplication::translate("QObject",
            "Vault Sync could not read this item's encrypted metadata. The item was skipped.");
    // A linear search in which the first match wins, so a second entry with the same reason would
    // never be reached.
    for (const VaultSyncConditionText &text : kVaultSyncConditionTexts) {
        if (key == QLatin1String(text.reason))
            return QCoreApplication::translate("QObject", text.message);
    }
    // Reached for an empty reason, for one without an entry, and for unreadable metadata with a
    // severity other than warning.
    return QCoreApplication::translate("QObject", "Vault Sync skipped this item.");
}

// Blank inputs fall back step by step, so the order of the assignments matters: later fields read
// earlier ones from the row, already cleaned.
DesktopVaultSyncCondition make_vault_sync_condition(const DesktopVaultSyncRoot &root,
    const vault::VaultWorkspace &workspace, const QString &severity, const QString &category,
    const QString &reason, const QString &relative_path, const QString &local_relative_path,
    const QString &local_path, const QString &display_name, const QString &message,
    const QString &queue_id, const QString &transfer_id, const QString &object_fingerprint)
{
    DesktopVaultSyncCondition row;
    row.sync_root_id = root.sync_root_id.trimmed();
    // The root's own id wins; one that is empty or only spaces counts as absent and gives way to
    // the workspace's.
    row.workspace_id = root.workspace_id.trimmed().isEmpty() ? workspace.workspace_id.trimmed()
                                                            : root.workspace_id.trimmed();
    row.vault_id = root.vault_id.trimmed().isEmpty() ? workspace.vault_id.trimmed()
                                                    : root.vault_id.trimmed();
    row.severity = severity.trimmed().toLower();
    row.category = category.trimmed().toLower();
    // Keeps its case, unlike severity and category; the message lookup lowers its own copy.
    row.reason = reason.trimmed();
    row.relative_path = normalize_relative_path(relative_path);
    // Without a separate local path the item is taken to lie at its vault path, which is why that
    // one is set first.
    row.local_relative_path = local_relative_path.trimmed().isEmpty()
        ? row.relative_path
        : normalize_relative_path(local_relative_path);
    // Kept exactly as given, since spaces at either end can be part of a file name.
    row.local_path = local_path;
    const QString fingerprint = object_fingerprint.trimmed();
    row.display_name = display_name.trimmed();
    if (row.display_name.isEmpty())
        row.display_name = file_name(row.relative_path);
    // Last resort for an item with neither a name nor a usable path. Without a fingerprint as
    // well, the name stays empty.
    if (row.display_name.isEmpty() && !fingerprint.isEmpty())
        row.display_name = QCoreApplication::translate("QObject", "Vault item %1").arg(fingerprint);
    row.message = message.trimmed();
    if (row.message.isEmpty())
        row.message = vault_sync_condition_message(row.severity, row.reason);
    row.queue_id = queue_id.trimmed();
    row.transfer_id = transfer_id.trimmed();
    row.object_fingerprint = fingerprint;
    row.created_at = QDateTime::currentSecsSinceEpoch();
    // Copied rather than read from the clock again, so both times agree even when a second ends in
    // between.
    row.updated_at = row.created_at;
    row.resolved_at = 0;
    // Computed from the row itself, so it comes after the other fields have their final values.
    row.condition_id = desktop_vault_sync_condition_id(row);
    return row;
}

} // namespace vorlen::desktop::vault_sync
