#pragma once

#include "client_side_crypto/vault_encryption.h"
#include "desktop_client/state/desktop_vault_resume_record.h"

#include <QString>

#include <optional>

namespace vorlen::desktop {

class SecureStore;

// Transfer-scoped secrets (an upload's prepare token) are sealed into the row that owns them
// rather than each written to the Secret Service: one item per file cost more than the upload.
// The key is one random key per profile, kept only in the Secret Service.
inline const QString &desktop_vault_transfer_seal_key_ref()
{
    static const QString ref = QStringLiteral("vf_vault_transfer_seal_key");
    return ref;
}

// The profile's key: read once per process and service, made and written on first use.
// Nothing (with `error` set) when the store cannot give or keep one.
[[nodiscard]] std::optional<vorlen::vault::Key32> desktop_vault_transfer_seal_key(
    SecureStore &store, const QString &service, QString *error);

// The key the store holds, never made: nothing with `*absent` set when the store holds none,
// nothing with `error` set when it cannot say (a locked keyring is not a missing key).
[[nodiscard]] std::optional<vorlen::vault::Key32> desktop_vault_transfer_seal_key_if_stored(
    SecureStore &store, const QString &service, bool *absent, QString *error);

// Forgets every key this process read or made, so the next use asks the store again (a
// profile whose store was reset; a test that stands for a new process).
void forget_desktop_vault_transfer_seal_keys();

// The key when this process has it already; never asks the store.
[[nodiscard]] std::optional<vorlen::vault::Key32> desktop_vault_transfer_seal_key_if_known(const QString &service);

// What binds a sealed value to its row: the table, the column and the row's transfer id.
QString desktop_vault_upload_prepare_token_binding(const QString &transfer_id);

// XChaCha20-Poly1305 under `key` with `binding` as associated data, as the column's text.
// Empty when no random nonce could be drawn.
QString seal_desktop_vault_transfer_secret(
    const vorlen::vault::Key32 &key, const QString &binding, const QString &value);
// The value, or nothing when the text is not a sealed value of this key and binding.
[[nodiscard]] std::optional<QString> open_desktop_vault_transfer_secret(
    const vorlen::vault::Key32 &key, const QString &binding, const QString &sealed);

// The prepare token a resume row holds: sealed in the row, or (a row written before sealing)
// a secure-store item by a reference of the old form. Nothing with `*lost` set when the session
// is gone for good (the key item missing, a value that does not open, a damaged column, the
// item gone), `error` then saying to start again; `*lost` stays false when the store could not
// answer, which may pass.
[[nodiscard]] std::optional<QString> read_desktop_vault_upload_prepare_token(SecureStore &store,
    const QString &service, const DesktopVaultResumeRecord &record, QString *error,
    bool *lost = nullptr);

// What a lost upload session tells the user.
const QString &desktop_vault_upload_session_lost_text();

} // namespace vorlen::desktop
