#pragma once

// One file planned into a seeded vault's root the way the agent would plan it, for the
// benchmarks that PUT the same blocks with curl beside the agent; and the clock the devservice
// stamps the requests of its log with, which those benchmarks read the log by.

#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_crypto.h"
#include "support/vault_devservice_seed.h"

#include <QString>

#include <chrono>

namespace vf::bench {

// Milliseconds of the steady clock, as in each request the devservice logs (`received_ms`).
inline qint64 service_clock_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline vorlen::desktop::vault::VaultPrepareUploadFile planned_root_file(
    const vorlen::desktop::vault::testing::SeedVault &vault, const QString &name, qint64 size, qint64 block_size)
{
    using namespace vorlen::desktop::vault;
    const auto sealed = encrypt_vault_object_metadata(vault.root_dir_key,
        build_vault_metadata_payload(name, QStringLiteral("application/octet-stream"), 0), vault.vault_id,
        vault.root_object_id, QStringLiteral("file"), VaultMetadataGeneration(1), VaultMetadataSchemaVersion(1),
        VaultObjectUuid(QString()), VaultMetadataAead::v1);
    VaultPrepareUploadFile planned;
    planned.parent_object_id = vault.root_object_id;
    planned.encrypted_metadata = sealed.metadata;
    planned.name_lookup_token_b64 = make_vault_name_lookup_token_b64(vault.root_dir_key, vault.vault_id,
        vault.root_object_id, QStringLiteral("file"), name);
    planned.search_index = build_vault_private_search_index(vault.root_dir_key, vault.root_object_id, name, QString());
    planned.plain_byte_size = size;
    planned.block_size_bytes = block_size;
    planned.blocks = vorlen::desktop::vault::testing::VaultDevServiceSeed::block_plan(size);
    planned.block_count = static_cast<int>(planned.blocks.size());
    planned.wrapped_file_key_b64 = wrap_vault_file_key_b64(vault.root_dir_key, generate_vault_file_key());
    return planned;
}

} // namespace vf::bench
