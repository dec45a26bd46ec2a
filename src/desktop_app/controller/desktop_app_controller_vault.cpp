/*
 * Answers vault actions by refusing them: apart from the recovery phrase generator, each method
 * passes m_vaultError and the vaultStateChanged signal to reportUnavailable, and those with a bool
 * result return false. Arguments are ignored, and neither the sign-in state nor the lock state is
 * read, so the answer is the same in every situation. The methods do not depend on each other and
 * can be called in any order.
 */
#include "desktop_app/controller/desktop_app_controller.h"

// The vault actions that change content come with their own feature; until then they say so.

bool DesktopAppController::vaultCreateVault(const QString & /*name*/, const QString & /*team_id*/,
    const QString & /*passphrase*/, const QString & /*passphrase_confirm*/,
    const QString & /*recovery_phrase*/, bool /*vault_intake*/,
    const QString & /*vault_intake_instructions*/, bool /*require_sender_note*/,
    bool /*require_access_code*/, const QString & /*access_code*/,
    bool /*require_human_verification*/, bool /*auto_expire*/, int /*expire_after_days*/,
    bool /*notify_on_upload*/, const QString & /*notify_targets_text*/,
    bool /*allow_directory_uploads*/, const QString & /*max_upload_size_text*/)
{
    // The helper is told both which error field to use and which signal belongs to it, so the same
    // helper can serve other areas with their own pair. None of the arguments, the passphrases
    // among them, is read before the refusal.
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

QString DesktopAppController::vaultGenerateRecoveryPhrase()
{
    // An empty string is the only sign that no phrase was made. Nothing is reported, so
    // m_vaultError keeps whatever text it had.
    return {};
}

// The clipboard is not touched, so a caller that shows a "copied" notice has to go by the result.
bool DesktopAppController::vaultCopyRecoveryPhrase(const QString & /*phrase*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultUploadFile(const QUrl & /*file_url*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

// The variant is not unpacked, so an empty list and a list of ten files get the same refusal.
bool DesktopAppController::vaultUploadFileUrls(const QVariant & /*file_urls*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultUploadFolder(const QUrl & /*folder_url*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

// No folder is read and no preview is stored, which leaves the confirm step nothing to build on.
bool DesktopAppController::vaultPrepareFolderUploadPreview(const QUrl & /*folder_url*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

// Refuses whether or not a preview was asked for before, as no preview state is looked at.
bool DesktopAppController::vaultConfirmFolderUpload()
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

// There is no result to return, so the refusal shows only through the error field and its signal.
// Even a cancel with nothing to cancel is reported.
void DesktopAppController::vaultCancelFolderUploadPreview()
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
}

bool DesktopAppController::vaultRequestVerificationExport()
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

// The version and the directory are not looked at, and nothing is written to disk.
bool DesktopAppController::vaultBeginVerificationExport(
    const QString & /*object_id*/, int /*object_version*/, const QUrl & /*directory*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

void DesktopAppController::vaultCancelVerificationExport()
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
}

bool DesktopAppController::vaultRequestDownload(const QString & /*object_id*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

// The selection is not read, so an empty one is refused with the same report as a full one.
bool DesktopAppController::vaultRequestSelectedDownload()
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

// The output location is neither checked nor opened, so no file is left behind there.
bool DesktopAppController::vaultBeginDownload(
    const QString & /*object_id*/, const QUrl & /*output_file_url*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultBeginSelectedDirectoryDownload(
    const QUrl & /*destination_directory_url*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultCreateFolder(const QString & /*folder_name*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

// There is no lookup of the id and no check of the name: an unknown id or a blank name is answered
// just like a good one.
bool DesktopAppController::vaultRenameEntry(
    const QString & /*object_id*/, const QString & /*new_name*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

// No move is recorded here, so the browsing and commit methods below refuse on their own account
// and not because a move is absent.
bool DesktopAppController::vaultBeginMove(const QString & /*object_id*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultBeginMoveSelected()
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultCommitMoveHere()
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultBrowseMoveDestination(const QString & /*object_id*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

// The same answer is given at the top folder and deep inside the tree, because no path is kept
// here.
bool DesktopAppController::vaultMoveDestinationUp()
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultCommitMoveDestination()
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

// Both values of delete_now have the same effect: the entry is left as it is.
bool DesktopAppController::vaultDeleteEntry(const QString & /*object_id*/, bool /*delete_now*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultDeleteSelected(bool /*delete_now*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

// The entry's deletion state is not looked at, so an item that is not waiting for deletion gets
// the same report as one that is.
bool DesktopAppController::vaultRestoreEntry(const QString & /*object_id*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultRestoreSelected()
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultRefreshShareLinks()
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

// The limits are not checked or clamped, so -1 days and 7 days are both simply refused.
bool DesktopAppController::vaultCreateShareLink(
    const QString & /*object_id*/, int /*expires_in_days*/, int /*max_downloads*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultRevokeShareLink(const QString & /*share_link_id*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultCopyShareLink(const QString & /*share_link_id*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

// No browser is opened, and the id is not matched against known links.
bool DesktopAppController::vaultOpenShareLink(const QString & /*share_link_id*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultRefreshActivity()
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

// No page position is held here, so this and the next-page method refuse on a first, middle or
// last page alike.
bool DesktopAppController::vaultActivityPreviousPage()
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultActivityNextPage()
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

// The link is not parsed and no intake details are stored.
bool DesktopAppController::vaultLoadPublicVaultIntake(const QString & /*vault_intake_link*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

// The note and the access code are dropped unread, so neither goes any further than this call.
bool DesktopAppController::vaultUploadPublicVaultIntakeFile(
    const QUrl & /*file_url*/, const QString & /*sender_note*/, const QString & /*access_code*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultUploadPublicVaultIntakeFileUrls(const QVariant & /*file_urls*/,
    const QString & /*sender_note*/, const QString & /*access_code*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultUploadPublicVaultIntakeFolder(
    const QUrl & /*folder_url*/, const QString & /*sender_note*/, const QString & /*access_code*/)
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

bool DesktopAppController::vaultReopenPublicVaultIntakeVerification()
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}

// Needs no intake to have been loaded; the refusal does not depend on it.
bool DesktopAppController::vaultOpenPublicVaultIntake()
{
    reportUnavailable(m_vaultError, &DesktopAppController::vaultStateChanged);
    return false;
}
