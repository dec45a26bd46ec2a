#pragma once

#include "desktop_client/vault/vault_download_auth.h"
#include "desktop_client/vault/vault_encrypted_file_format.h"

#include <QString>

namespace vorlen::desktop::vault::test {

// A version-1 descriptor as an upload writes it, with the given manifest tag.
inline VaultEncryptedFileFormat v1_format(const QString &tag = QStringLiteral("dGFn"))
{
    VaultEncryptedFileFormat format;
    format.format_id = QLatin1String(kVaultV1FormatId);
    format.format_version = 1;
    format.chunk_nonce_scheme = QLatin1String(kVaultV1ChunkNonceScheme);
    format.manifest_auth_algorithm = QLatin1String(kVaultV1ManifestAuthAlgorithm);
    format.manifest_auth_tag_b64 = tag;
    return format;
}

} // namespace vorlen::desktop::vault::test
