/*
 * Hashes a secret's reference into a fixed-length name: the prefix's 14 characters and 64 hex
 * digits, whatever the reference's length.
 */
#include "desktop_client/secure_store/cloud_checkpoint_store.h"

#include "crypto_hash/digest.h"

namespace vorlen::native {

QString cloud_cleanup_checkpoint_ref(const QString &secret_ref)
{
    const QByteArray digest = crypto::sha256(secret_ref.toUtf8());
    if (digest.size() != 32)
        return {};
    return QStringLiteral("cloud-cleanup:") + QString::fromLatin1(digest.toHex());
}

} // namespace vorlen::native
