#pragma once

// Private helpers of the client-side crypto library; never included by its public headers.

#include <openssl/evp.h>

#include <cstddef>
#include <memory>

namespace vorlen::vault::detail {

struct CipherContextFree
{
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Runs libsodium's initialisation once per process; throws "sodium_init failed" and leaves
// the flag unset so that the next call tries again.
void ensure_sodium_init();

// Overwrites secret bytes in a way the optimiser cannot drop.
void wipe(void *data, std::size_t size);

template <typename Container>
void wipe(Container &bytes)
{
    wipe(bytes.data(), bytes.size());
}

// Wipes a secret buffer when the scope ends, also on a throw.
template <typename Container>
class WipeOnExit
{
public:
    explicit WipeOnExit(Container &bytes)
        : m_bytes(bytes)
    {}
    ~WipeOnExit() { wipe(m_bytes); }
    WipeOnExit(const WipeOnExit &) = delete;
    WipeOnExit &operator=(const WipeOnExit &) = delete;

private:
    Container &m_bytes;
};

} // namespace vorlen::vault::detail
