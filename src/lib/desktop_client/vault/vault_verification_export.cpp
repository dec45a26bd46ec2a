/*
 * Answers every verification export with a refusal: the eligibility check returns false and a run
 * returns just an error text, with neither callback called.
 */
#include "desktop_client/vault/vault_verification_export.h"

#include <openssl/crypto.h>

namespace vorlen::desktop::vault {

namespace {

void wipe(Key32 &key)
{
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to die.
    OPENSSL_cleanse(key.data(), key.size());
}

void wipe(std::vector<std::uint8_t> &bytes)
{
    // An empty vector may have a null data pointer, so there is nothing to pass on.
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}

} // namespace

VaultVerificationExportJob::~VaultVerificationExportJob()
{
    wipe(key);
    wipe(key_material);
}

bool vault_verification_export_eligible(const VaultWorkspace &, const VaultEntry &)
{
    return false;
}

VaultVerificationExportResult run_vault_verification_export(VaultVerificationExportJob job,
    const std::function<bool()> &, const std::function<void(const VaultVerificationExportProgress &)> &)
{
    VaultVerificationExportResult result;
    Key32 file_key {};
    try {
        // Thrown and caught in place, so control still reaches the wipes below.
        throw VaultExportError("Select one eligible current V1 Vault file for verification export.");
    } catch (const VaultExportError &error) {
        result.error = QString::fromUtf8(error.what());
    }
    wipe(file_key);
    wipe(job.key);
    wipe(job.key_material);
    return result;
}

} // namespace vorlen::desktop::vault
