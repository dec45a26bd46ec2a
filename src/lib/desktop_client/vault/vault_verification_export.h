#pragma once

#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_browser.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_workspace.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

namespace vorlen::desktop::vault {

// What the export service hands the job. Holds keys: never logged; the key and the first key
// material are overwritten when the job goes.
struct VaultVerificationExportJob
{
    VaultVerificationExportJob() = default;
    VaultVerificationExportJob(const VaultVerificationExportJob &) = default;
    VaultVerificationExportJob(VaultVerificationExportJob &&) = default;
    VaultVerificationExportJob &operator=(const VaultVerificationExportJob &) = default;
    VaultVerificationExportJob &operator=(VaultVerificationExportJob &&) = default;
    ~VaultVerificationExportJob();

    VaultClientConfig client_config;
    VaultWorkspace workspace;
    VaultEntry entry;
    Key32 key {};
    std::vector<std::uint8_t> key_material;
    std::vector<std::uint8_t> further_key_material;
    QString destination_directory;
};

struct VaultVerificationExportResult
{
    bool ok = false;
    bool completed = false;
    QString stage;
    QString package_path;
    QString key_path;
    QString recovery_path;
    QString error;
};

struct VaultVerificationExportProgress
{
    QString stage;
    std::int64_t bytes_done = 0;
    std::int64_t bytes_total = 0;
};

class VaultExportError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// No entry is eligible in this version.
[[nodiscard]] bool vault_verification_export_eligible(
    const VaultWorkspace &workspace, const VaultEntry &entry);

// Refuses every job at once: no network, no file, and the job's key material is zeroed.
VaultVerificationExportResult run_vault_verification_export(VaultVerificationExportJob job,
    const std::function<bool()> &should_cancel,
    const std::function<void(const VaultVerificationExportProgress &)> &progress);

} // namespace vorlen::desktop::vault
