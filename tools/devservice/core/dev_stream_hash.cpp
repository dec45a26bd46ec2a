/*
 * One libcrypto context is created with the object and reused: the constructor and every result()
 * go through reset(), so add() always finds an initialised digest.
 */
#include "devservice/core/dev_stream_hash.h"

#include <openssl/evp.h>

namespace vorlen::devservice {

DevStreamHash::DevStreamHash(Algorithm algorithm)
    : algorithm_(algorithm)
    , context_(EVP_MD_CTX_new())
{
    reset();
}

DevStreamHash::~DevStreamHash()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(context_));
}

void DevStreamHash::reset()
{
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(context_),
        algorithm_ == Sha256 ? EVP_sha256() : EVP_sha512(), nullptr);
}

void DevStreamHash::add(const char *data, qsizetype size)
{
    EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(context_), data, static_cast<std::size_t>(size));
}

QByteArray DevStreamHash::result()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(context_), digest, &length);
    // A finalised context takes no more data until it is initialised again, so the next add()
    // depends on this.
    reset();
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

} // namespace vorlen::devservice
