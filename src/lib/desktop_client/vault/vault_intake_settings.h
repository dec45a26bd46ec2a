#pragma once

#include "desktop_client/vault/vault_result_header.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace vorlen::desktop::vault {

// What senders to a Vault Intake must do and may send. The access code itself is never held.
struct VaultIntakeSettings
{
    QString instructions;
    bool require_sender_note = false;
    bool require_access_code = false;
    bool require_human_verification = true;
    bool access_code_configured = false;
    bool auto_expire = false;
    int expire_after_days = 30;
    bool notify_on_upload = false;
    std::vector<QString> notify_targets;
    bool allow_directory_uploads = false;
    std::optional<std::int64_t> max_upload_size_bytes;

    friend bool operator==(const VaultIntakeSettings &, const VaultIntakeSettings &) = default;
};

// One Vault Intake of a vault, as its owner lists them.
struct VaultIntakeSummary
{
    QString id;
    QString name;
    QString status;
    QString route_label;
    QString meta_label;
    QString public_url;
    QString deleting_at;
    VaultIntakeSettings settings;

    friend bool operator==(const VaultIntakeSummary &, const VaultIntakeSummary &) = default;
};

// The public face of a Vault Intake that a sender loaded from a link.
struct VaultIntakeManifest
{
    QString vault_id;
    QString name;
    QString status;
    QString vault_intake_public_key_b64;
    int vault_intake_key_algorithm = 0;
    VaultIntakeSettings settings;

    friend bool operator==(const VaultIntakeManifest &, const VaultIntakeManifest &) = default;
};

// The manifest for the window: its settings in the safe form under "settings".
[[nodiscard]] QJsonObject vault_intake_manifest_to_json(const VaultIntakeManifest &manifest);

// A vault's intakes with the vault-level settings, as its owner lists them.
struct VaultIntakeListResult : VaultResultHeader
{
    QString vault_id;
    VaultIntakeSettings vault_intake_settings;
    std::vector<VaultIntakeSummary> items;
};

// The form for the window: whether a code is configured, never a code; the size limit as
// decimal text, or null without one.
[[nodiscard]] QJsonObject vault_intake_settings_to_safe_json(const VaultIntakeSettings &settings);
[[nodiscard]] QJsonObject vault_intake_summary_to_json(const VaultIntakeSummary &summary);
[[nodiscard]] QJsonArray
vault_intake_summaries_to_json(const std::vector<VaultIntakeSummary> &summaries);

} // namespace vorlen::desktop::vault
