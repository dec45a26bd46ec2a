#pragma once

#include "desktop_client/vault/vault_browser.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_intake_settings.h"
#include "desktop_client/vault/vault_workspace.h"

#include <QJsonObject>

#include <cstdint>
#include <optional>

namespace vorlen::desktop::agent_detail::vault_mutation_support {

// A typed upload size ("5 MiB", "1,000 kb", "512") in bytes; nothing for a blank text, and
// nothing with `error` set for a text that is not a positive size below 2^63 bytes.
std::optional<std::int64_t> parse_vault_size_text(QString text, QString *error);

// The Vault Intake settings of a request's params. `access_code_text`, when given, is the code
// as typed and comes back trimmed once the settings are valid; otherwise the params' own
// `access_code` is read. Valid exactly when `error` comes back empty.
vault::VaultIntakeSettings build_vault_intake_settings(const QJsonObject &params, QString *access_code_text,
                                                       QString *error, bool access_code_already_set);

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

// A name made safe as one path segment of a shared download; the fallback's safe form when
// nothing usable is left of the name.
QString safe_share_path_segment(const QString &name, const QString &fallback);
// The parent path (made of such segments) joined with the name's safe segment by "/".
QString join_share_relative_path(const QString &parent_path, const QString &name);

} // namespace vorlen::desktop::agent_detail::vault_mutation_support
