/*
 * Offers ML-KEM-768 key generation, key checks, encapsulation and decapsulation behind one set of
 * functions, with the backend chosen at compile time. With OpenSSL, raw key bytes are imported
 * into a temporary key object on each call and freed on return, so no state is kept between calls.
 * Otherwise the calls go to the portable code, and only the random message is drawn here. `keygen`
 * is common to both: it draws a seed and hands it to the selected `keygen_from_seed`.
 */
#include "client_side_crypto/mlkem768.h"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

// OpenSSL brought ML-KEM in 3.5; older builds use our portable implementation.
#if OPENSSL_VERSION_NUMBER >= 0x30500000L
#define VF_MLKEM768_OPENSSL 1
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <memory>
#else
// Defined as 0 rather than left undefined, so `#if` can test it in either case.
#define VF_MLKEM768_OPENSSL 0
#endif

#include <array>

namespace vorlen::vault::mlkem768 {

#if VF_MLKEM768_OPENSSL

namespace {

// Lets unique_ptr free the key on every return path, early failures included.
struct PkeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree
{
    void operator()(EVP_PKEY_CTX *context) const { EVP_PKEY_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;

constexpr const char *kAlgorithm = "ML-KEM-768";

// Imports one octet-string parameter ("pub", "priv" or "seed") as a key.
Pkey import_key(const char *name, const std::uint8_t *data, std::size_t size, int selection)
{
    PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, kAlgorithm, nullptr));
    // Each failure in this function gives the same null, and the caller picks the status that fits
    // its operation.
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1)
        return nullptr;
    // OpenSSL's parameter type takes a non-const pointer, hence the cast; the import only reads
    // the bytes. The end marker is required, as the array carries no length.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t *>(data), size),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &key, selection, params) != 1)
        return nullptr;
    // Ownership passes to the caller here.
    return Pkey(key);
}

bool read_param(const EVP_PKEY *key, const char *name, std::uint8_t *out, std::size_t size)
{
    std::size_t written = 0;
    // Success also needs the exact length, so a value shorter than the buffer is refused instead
    // of leaving its tail unset.
    return EVP_PKEY_get_octet_string_param(key, name, out, size, &written) == 1
           && written == size;
}

} // namespace

const char *backend_name()
{
    return "openssl";
}

Status keygen_from_seed(Seed seed, EncapsulationKeyOut ek, DecapsulationKeyOut dk)
{
    // The same seed always gives the same pair, so a stored seed is enough to rebuild both keys.
    const Pkey key = import_key(OSSL_PKEY_PARAM_ML_KEM_SEED, seed.data(), seed.size(),
                                EVP_PKEY_KEYPAIR);
    // The public part is read first; if the private read then fails, `ek` is already filled
    // although the status is failed.
    if (!key || !read_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, ek.data(), ek.size())
        || !read_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, dk.data(), dk.size()))
        return Status::failed;
    return Status::ok;
}

Status check_encapsulation_key(EncapsulationKey ek)
{
    // The import itself is the check: the key object is dropped at once and only its success
    // counts.
    return import_key(OSSL_PKEY_PARAM_PUB_KEY, ek.data(), ek.size(), EVP_PKEY_PUBLIC_KEY)
               ? Status::ok
               : Status::invalid_encapsulation_key;
}

Status check_decapsulation_key(DecapsulationKey dk)
{
    return import_key(OSSL_PKEY_PARAM_PRIV_KEY, dk.data(), dk.size(), EVP_PKEY_KEYPAIR)
               ? Status::ok
               : Status::invalid_decapsulation_key;
}

namespace {

// Shared by both encapsulation calls. With a message the result is deterministic; with null,
// OpenSSL draws its own randomness.
Status encapsulate_impl(EncapsulationKey ek, const std::uint8_t *message, CiphertextOut ct,
                        SharedSecretOut shared_secret)
{
    const Pkey key = import_key(OSSL_PKEY_PARAM_PUB_KEY, ek.data(), ek.size(),
                                EVP_PKEY_PUBLIC_KEY);
    if (!key)
        return Status::invalid_encapsulation_key;
    PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // Built even for a null message, but then not handed to OpenSSL: the init call below gets
    // nullptr instead.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KEM_PARAM_IKME,
                                          const_cast<std::uint8_t *>(message), kMessageBytes),
        OSSL_PARAM_construct_end(),
    };
    if (!context || EVP_PKEY_encapsulate_init(context.get(), message ? params : nullptr) != 1)
        return Status::failed;
    // The lengths go in as buffer capacities and come back as bytes written, so they are compared
    // afterwards to make sure both outputs are full.
    std::size_t ct_length = ct.size();
    std::size_t secret_length = shared_secret.size();
    if (EVP_PKEY_encapsulate(context.get(), ct.data(), &ct_length, shared_secret.data(),
                             &secret_length)
            != 1
        || ct_length != ct.size() || secret_length != shared_secret.size())
        return Status::failed;
    return Status::ok;
}

} // namespace

Status encapsulate_with_message(EncapsulationKey ek, Message m, CiphertextOut ct,
                                SharedSecretOut shared_secret)
{
    // Fixing the message makes the output repeatable. Whoever knows it can compute the shared
    // secret from the public key, so it must be random and secret in real use.
    return encapsulate_impl(ek, m.data(), ct, shared_secret);
}

Status encapsulate(EncapsulationKey ek, CiphertextOut ct, SharedSecretOut shared_secret)
{
    return encapsulate_impl(ek, nullptr, ct, shared_secret);
}

// ML-KEM rejects implicitly: an altered ciphertext of the right length still returns ok, with a
// secret that differs from the sender's. An ok status therefore does not prove that both sides
// agree.
Status decapsulate(DecapsulationKey dk, Ciphertext ct, SharedSecretOut shared_secret)
{
    const Pkey key = import_key(OSSL_PKEY_PARAM_PRIV_KEY, dk.data(), dk.size(),
                                EVP_PKEY_KEYPAIR);
    if (!key)
        return Status::invalid_decapsulation_key;
    // The context is built from the imported key, so it needs no algorithm name.
    PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!context || EVP_PKEY_decapsulate_init(context.get(), nullptr) != 1)
        return Status::failed;
    std::size_t secret_length = shared_secret.size();
    if (EVP_PKEY_decapsulate(context.get(), shared_secret.data(), &secret_length, ct.data(),
                             ct.size())
            != 1
        || secret_length != shared_secret.size())
        return Status::failed;
    return Status::ok;
}

#else

const char *backend_name()
{
    return "portable";
}

Status keygen_from_seed(Seed seed, EncapsulationKeyOut ek, DecapsulationKeyOut dk)
{
    return portable::keygen_from_seed(seed, ek, dk);
}

Status check_encapsulation_key(EncapsulationKey ek)
{
    return portable::check_encapsulation_key(ek);
}

Status check_decapsulation_key(DecapsulationKey dk)
{
    return portable::check_decapsulation_key(dk);
}

Status encapsulate_with_message(EncapsulationKey ek, Message m, CiphertextOut ct,
                                SharedSecretOut shared_secret)
{
    return portable::encapsulate_with_message(ek, m, ct, shared_secret);
}

Status encapsulate(EncapsulationKey ek, CiphertextOut ct, SharedSecretOut shared_secret)
{
    std::array<std::uint8_t, kMessageBytes> m{};
    // Without random bytes the function stops before encapsulating; going on would use the
    // all-zero message and give a predictable secret.
    if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1)
        return Status::failed;
    const Status status = portable::encapsulate_with_message(ek, m, ct, shared_secret);
    // Runs whether encapsulation succeeded or not, since the message would reveal the shared
    // secret. OPENSSL_cleanse is used because a plain memset on a dying local may be optimised
    // away.
    OPENSSL_cleanse(m.data(), m.size());
    return status;
}

Status decapsulate(DecapsulationKey dk, Ciphertext ct, SharedSecretOut shared_secret)
{
    return portable::decapsulate(dk, ct, shared_secret);
}

#endif

Status keygen(SeedOut seed, EncapsulationKeyOut ek, DecapsulationKeyOut dk)
{
    // The seed goes back to the caller along with the keys, and is as secret as the decapsulation
    // key because it regenerates it.
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
        return Status::failed;
    return keygen_from_seed(seed, ek, dk);
}

} // namespace vorlen::vault::mlkem768
