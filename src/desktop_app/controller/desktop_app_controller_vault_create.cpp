/*
 * Offers the places where a Vault can be created, sends the creation request to the agent, and
 * supplies the recovery phrase that goes with it. The target list is computed from the team
 * workspaces held at the time of the call and changes no state. Creation is guarded by a shared
 * busy flag and reports local failures through the vault error text, which the phrase methods also
 * set on failure and clear on success. A generated phrase is only returned, not stored here, so
 * the caller has to pass it back both for copying and for creation.
 */
#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include "client_side_crypto/relay_link_cipher.h"
#include "core/desktop_diagnostics.h"
#include "core/fmt_qt.h"
#include "desktop_client/teams/teams_types.h"

#include <QRegularExpression>

using namespace desktop_app_controller_detail;

QVariantList DesktopAppController::vaultCreateTargets() const
{
    QVariantList targets;
    // Added without any condition, so the list has at least this entry even when no team workspace
    // qualifies. It is also the only entry that does not ask for unlocked key material.
    targets.append(QVariantMap {
        { QStringLiteral("workspaceId"), vorlen::desktop::teams::private_workspace_id() },
        { QStringLiteral("name"), tr("Private Workspace") },
        { QStringLiteral("kind"), QStringLiteral("private") },
        { QStringLiteral("badge"), tr("Private") }, { QStringLiteral("roleLabel"), tr("Personal") },
        { QStringLiteral("isOwner"), false },
        { QStringLiteral("detail"), tr("Create a personal Vault in your private workspace.") },
        { QStringLiteral("requiresUnlockedKeyMaterial"), false },
        { QStringLiteral("searchText"), QStringLiteral("private workspace personal") } });
    for (const vorlen::desktop::teams::TeamWorkspace &row : m_teamWorkspaces.workspaces()) {
        // Private rows are dropped because the fixed entry above already stands for the private
        // workspace. A team row needs both flags: one that may create Vaults but whose access is
        // not ready stays hidden.
        if (row.private_workspace || !row.access_ready || !row.can_create_team_vault)
            continue;
        // Trimming first makes a name of only spaces count as blank, so "   " is shown as the
        // generic team label and "  Ops " as "Ops".
        const QString trimmed = row.name.trimmed();
        const QString name = trimmed.isEmpty() ? tr("Team Workspace") : trimmed;
        const QString role = row.is_owner ? tr("Owner") : tr("Member");
        const QString detail = tr("Create a team Vault for members with Vault access grants.");
        // Joined, not formatted: a "%1" in a team's name stays as typed.
        const QString search
            = (name + QLatin1Char(' ') + role + QLatin1Char(' ') + detail + QStringLiteral(" team"))
                  .toLower();
        targets.append(QVariantMap { { QStringLiteral("workspaceId"), row.workspace_id },
            { QStringLiteral("name"), name }, { QStringLiteral("kind"), QStringLiteral("team") },
            { QStringLiteral("badge"), tr("Team") }, { QStringLiteral("roleLabel"), role },
            { QStringLiteral("isOwner"), row.is_owner }, { QStringLiteral("detail"), detail },
            { QStringLiteral("requiresUnlockedKeyMaterial"), true },
            { QStringLiteral("searchText"), search } });
    }
    return targets;
}

// A true result means only that the request was handed over, not that a Vault exists.
bool DesktopAppController::vaultCreateVault(const QString &name, const QString &team_id,
    const QString &passphrase, const QString &passphrase_confirm, const QString &recovery_phrase,
    bool vault_intake, const QString &vault_intake_instructions, bool require_sender_note,
    bool require_access_code, const QString &access_code, bool require_human_verification,
    bool auto_expire, int expire_after_days, bool notify_on_upload,
    const QString &notify_targets_text, bool allow_directory_uploads,
    const QString &max_upload_size_text)
{
    // A second call while an action runs is refused silently: no error text is set, and the
    // running action's state is left alone.
    if (m_vaultActionBusy)
        return false;
    if (!m_signedIn) {
        setVaultError(tr("Sign in before creating a Vault."));
        return false;
    }
    // Set before sending, so a repeated call is already refused. After a successful send the flag
    // stays set when this method returns; only the failed send below clears it here.
    setVaultActionBusy(true);
    setVaultError(QString());
    setVaultUnlockError(QString());
    // The agent validates every field; the window passes them as typed.
    const QJsonObject params { { QStringLiteral("name"), name },
        { QStringLiteral("team_id"), team_id }, { QStringLiteral("passphrase"), passphrase },
        { QStringLiteral("passphrase_confirm"), passphrase_confirm },
        { QStringLiteral("recovery_phrase"), recovery_phrase },
        { QStringLiteral("vault_intake"), vault_intake },
        { QStringLiteral("vault_intake_instructions"), vault_intake_instructions },
        { QStringLiteral("require_sender_note"), require_sender_note },
        { QStringLiteral("require_access_code"), require_access_code },
        { QStringLiteral("access_code"), access_code },
        { QStringLiteral("require_human_verification"), require_human_verification },
        { QStringLiteral("auto_expire"), auto_expire },
        { QStringLiteral("expire_after_days"), expire_after_days },
        { QStringLiteral("notify_on_upload"), notify_on_upload },
        { QStringLiteral("notify_targets_text"), notify_targets_text },
        { QStringLiteral("allow_directory_uploads"), allow_directory_uploads },
        { QStringLiteral("max_upload_size_text"), max_upload_size_text } };
    if (sendAgentVaultAction(QStringLiteral("vault.createVault"), params))
        return true;
    setVaultActionBusy(false);
    setVaultError(tr("Could not contact VorlenFile Agent."));
    return false;
}

// Returns eight words joined by single spaces, or an empty string with the vault error set.
// Callers must treat an empty result as failure.
QString DesktopAppController::vaultGenerateRecoveryPhrase()
{
    const VaultRecoveryWordListLoad &list = load_vault_recovery_word_list();
    // The size is checked exactly because the strength of the phrase rests on it: eight
    // independent, uniform draws from 7776 words give about 103 bits, and a truncated list would
    // lower that without any visible sign.
    if (!list.error.isEmpty() || list.words.size() != 7776) {
        VF_LOG_WARNING("desktop_vault recovery_phrase word_list_error={}",
            vorlen::desktop::diagnostic_text(list.error));
        setVaultError(fallback_error(list.error, tr("Could not load the recovery word list.")));
        return {};
    }
    if (!vorlen::crypto::sodium_ready()) {
        setVaultError(tr("Could not initialize secure random recovery phrase generation."));
        return {};
    }
    QStringList words;
    // Each draw is made from the full list, so a word may occur twice. Filtering out repeats would
    // shrink the set of possible phrases.
    for (int i = 0; i < 8; ++i) {
        const std::optional<quint32> index
            = vorlen::crypto::random_uniform_index(static_cast<quint32>(list.words.size()));
        // One failed draw discards the words picked so far, so a shorter, weaker phrase is never
        // handed out.
        if (!index) {
            setVaultError(tr("Could not initialize secure random recovery phrase generation."));
            return {};
        }
        words.append(list.words.at(static_cast<qsizetype>(*index)));
    }
    setVaultError(QString());
    return words.join(QLatin1Char(' '));
}

bool DesktopAppController::vaultCopyRecoveryPhrase(const QString &phrase)
{
    static const QRegularExpression kSpaces(QStringLiteral("\\s+"));
    // Runs of whitespace, line breaks included, become one space, so "  one\n two " is copied as
    // "one two". This matches the separator used when a phrase is generated.
    const QString normalized = phrase.trimmed().replace(kSpaces, QStringLiteral(" "));
    if (normalized.isEmpty()) {
        setVaultError(tr("Generate a recovery phrase before copying it."));
        return false;
    }
    if (!copyTextThroughClipboardWriter(normalized)) {
        setVaultError(tr("Could not copy the recovery phrase."));
        return false;
    }
    setVaultError(QString());
    return true;
}
