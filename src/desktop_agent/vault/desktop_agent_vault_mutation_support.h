#pragma once

#include "desktop_client/vault/vault_browser.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_intake_settings.h"
#include "desktop_client/vault/vault_workspace.h"

#include <QJsonObject>

#include <cstdint>
#include <optional>

namespace vorlen::desktop::agent_detail::vault_mutation_support {

// Opens every folder's and entry's name and metadata of a listing in place with the
// workspace key. An item whose metadata does not open stays exactly as the service sent it;
// the failure is neither kept nor logged. Any thread; touches nothing but the listing.
void decrypt_browser_metadata(vault::VaultBrowser &browser, const vault::Key32 &key,
                              const vault::VaultIntakeKeyContext &intake);

// The plaintext metadata an entry's change is sealed from: its current metadata opened and
// verified (a file must describe the V1 format), with name, MIME hint, schema version, time
// and name parts filled where missing. Nothing when it does not open; `error` says why.
std::optional<QJsonObject> build_entry_metadata_payload(
    const vault::VaultEntry &entry, const QString &fallback_name, const vault::Key32 &key,
    const vault::VaultWorkspace &workspace, const QString &fallback_parent_object_id,
    const vault::VaultIntakeKeyContext &intake, QString *name_out, QString *error);

// A typed size limit ("1.5 MiB", "10kb", "2,000,000"): nothing for a blank text, else the
// byte count rounded half away from zero. `error` (may be null) says why a text is refused.
std::optional<std::int64_t> parse_vault_size_text(QString text, QString *error);

// The Vault Intake settings of a create or save request. `access_code_text` (may be null: the
// code is then read from `params`) receives the trimmed code when the settings are valid;
// `error` stays empty exactly then. Only the first failing check is reported.
vault::VaultIntakeSettings build_vault_intake_settings(const QJsonObject &params,
                                                       QString *access_code_text, QString *error,
                                                       bool access_code_already_set);

} // namespace vorlen::desktop::agent_detail::vault_mutation_support
