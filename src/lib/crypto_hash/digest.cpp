/*
 * Computes SHA-256, SHA-512 and HMAC-SHA-256 through OpenSSL's EVP interface, and builds a
 * one-block HKDF and a file hash on top of them. The streaming objects own an OpenSSL context:
 * bytes go in through update(), and finalize() closes the stream and keeps the result, so asking
 * again returns the same bytes. A failed OpenSSL step sets a flag that is never cleared, and later
 * calls then answer false or no value. The one-shot functions run this sequence on a temporary
 * object and turn a failure into an empty QByteArray.
 */
#include "crypto_hash/digest.h"

#include <QFile>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

static_assert(vorlen::crypto::kSha256Bytes == 32);
static_assert(vorlen::crypto::kSha512Bytes == 64);

namespace vorlen::crypto {

namespace {

// Gives a valid address to pass along with a length of 0, so its byte is not read as data. It also
// serves as the key pointer when the HMAC pattern is set up.
const unsigned char empty[1] = {0};

// OpenSSL must never be handed a null pointer, even for zero bytes.
const unsigned char *input(QByteArrayView view)
{
    if (view.size() == 0)
        return empty;
    return reinterpret_cast<const unsigned char *>(view.data());
}

// Fetching an algorithm looks it up in the library's tables under a lock every time, and an
// implicit fetch hides inside every init given a name or a legacy method: each is fetched once
// here. Fetched methods are reference counted and may be shared between threads.
const EVP_MD *digest_method(HashAlgorithm algorithm)
{
    // Initialisation of a function-local static runs once even when several threads arrive
    // together. A fetch that returned null is remembered too, and the choice below then falls back
    // to the built-in method on each call.
    static EVP_MD *const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static EVP_MD *const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    switch (algorithm) {
    case HashAlgorithm::Sha256:
        return sha256 ? sha256 : EVP_sha256();
    case HashAlgorithm::Sha512:
        return sha512 ? sha512 : EVP_sha512();
    }
    // Reached only when an integer outside the enumerators was cast to HashAlgorithm; the Digest
    // constructor turns the null into a failed object.
    return nullptr;
}

// An HMAC-SHA-256 context whose digest is already set, copied for each key: setting the digest
// by name fetches it again. Copying needs a keyed source, so the pattern holds an empty key. One
// per thread, as copying from one context on several threads at once is not promised to be safe.
struct HmacPattern
{
    EVP_MAC_CTX *context = nullptr;

    HmacPattern()
    {
        EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (mac)
            context = EVP_MAC_CTX_new(mac);
        // The context holds its own reference to the MAC, so dropping this one leaves it usable.
        // Freeing a null pointer does nothing.
        EVP_MAC_free(mac);
        // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer. The
        // length of 0 passed with it makes OpenSSL measure the string itself.
        char digest_name[] = "SHA256";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
            OSSL_PARAM_construct_end(),
        };
        if (context && EVP_MAC_init(context, empty, 0, params) != 1) {
            EVP_MAC_CTX_free(context);
            context = nullptr;
        }
    }
    ~HmacPattern() { EVP_MAC_CTX_free(context); }
    HmacPattern(const HmacPattern &) = delete;
    HmacPattern &operator=(const HmacPattern &) = delete;
};

EVP_MAC_CTX *new_hmac_sha256_context()
{
    // Built on a thread's first call and destroyed when that thread ends. If building it failed,
    // the null context stays, so each later HmacSha256 on that thread starts out failed. The
    // caller owns the duplicate.
    thread_local const HmacPattern pattern;
    return pattern.context ? EVP_MAC_CTX_dup(pattern.context) : nullptr;
}

} // namespace

struct Digest::Impl
{
    EVP_MD_CTX *context = nullptr;
    std::optional<QByteArray> result;
    int digest_length = 0;
    bool failed = false;
    bool finalized = false;

    ~Impl() { EVP_MD_CTX_free(context); }
};

Digest::Digest(HashAlgorithm algorithm)
    : d(std::make_unique<Impl>())
{
    d->context = EVP_MD_CTX_new();
    const EVP_MD *method = digest_method(algorithm);
    int expected = 0;
    switch (algorithm) {
    case HashAlgorithm::Sha256:
        expected = kSha256Bytes;
        break;
    case HashAlgorithm::Sha512:
        expected = kSha512Bytes;
        break;
    }
    if (!method || !d->context) {
        d->failed = true;
        return;
    }
    if (EVP_DigestInit_ex(d->context, method, nullptr) != 1) {
        d->failed = true;
        return;
    }
    d->digest_length = EVP_MD_get_size(method);
    // A method whose output is not the 32 or 64 bytes expected for the algorithm is refused here,
    // so finalize() can size its buffer from digest_length.
    if (d->digest_length != expected)
        d->failed = true;
}

Digest::Digest(Digest &&other) noexcept = default;
Digest &Digest::operator=(Digest &&other) noexcept = default;
Digest::~Digest() = default;

bool Digest::failed() const
{
    // A moved-from object has no Impl and counts as failed instead of being dereferenced.
    return !d || d->failed;
}

bool Digest::update(QByteArrayView data)
{
    if (!d || d->failed || d->finalized)
        return false;
    if (EVP_DigestUpdate(d->context, input(data), static_cast<size_t>(data.size())) != 1) {
        d->failed = true;
        return false;
    }
    return true;
}

std::optional<QByteArray> Digest::finalize()
{
    if (!d || d->failed)
        return std::nullopt;
    if (!d->finalized) {
        // Set before the OpenSSL call, since the context cannot take more data after a final step,
        // whether or not that step succeeded.
        d->finalized = true;
        QByteArray out(d->digest_length, '\0');
        unsigned int written = 0;
        if (EVP_DigestFinal_ex(d->context, reinterpret_cast<unsigned char *>(out.data()), &written)
                != 1
            || static_cast<int>(written) != d->digest_length) {
            d->failed = true;
            return std::nullopt;
        }
        d->result = out;
    }
    return d->result;
}

std::optional<Digest> Digest::clone() const
{
    if (!d || d->failed || d->finalized)
        return std::nullopt;
    // The algorithm is not stored, so it is recovered from the digest length: 32 means SHA-256,
    // otherwise SHA-512. The new object's fresh state is then overwritten by the copied one.
    Digest copy(d->digest_length == kSha256Bytes ? HashAlgorithm::Sha256 : HashAlgorithm::Sha512);
    if (copy.failed())
        return std::nullopt;
    if (EVP_MD_CTX_copy_ex(copy.d->context, d->context) != 1)
        return std::nullopt;
    return std::optional<Digest>(std::move(copy));
}

struct HmacSha256::Impl
{
    EVP_MAC_CTX *context = nullptr;
    std::optional<QByteArray> result;
    bool failed = false;
    bool finalized = false;

    ~Impl() { EVP_MAC_CTX_free(context); }
};

HmacSha256::HmacSha256(QByteArrayView key)
    : d(std::make_unique<Impl>())
{
    d->context = new_hmac_sha256_context();
    // The null parameter list keeps the digest inherited from the pattern, so only the key
    // changes. An empty key still goes in as a non-null pointer, because a null one would mean
    // that no new key is given.
    if (!d->context || EVP_MAC_init(d->context, input(key), static_cast<size_t>(key.size()), nullptr) != 1)
        d->failed = true;
}

HmacSha256::HmacSha256(HmacSha256 &&other) noexcept = default;
HmacSha256 &HmacSha256::operator=(HmacSha256 &&other) noexcept = default;
HmacSha256::~HmacSha256() = default;

bool HmacSha256::update(QByteArrayView data)
{
    if (!d || d->failed || d->finalized)
        return false;
    if (EVP_MAC_update(d->context, input(data), static_cast<size_t>(data.size())) != 1) {
        d->failed = true;
        return false;
    }
    return true;
}

std::optional<QByteArray> HmacSha256::finalize()
{
    if (!d || d->failed)
        return std::nullopt;
    if (!d->finalized) {
        d->finalized = true;
        QByteArray out(kHmacSha256Bytes, '\0');
        size_t written = 0;
        if (EVP_MAC_final(d->context, reinterpret_cast<unsigned char *>(out.data()), &written,
                          kHmacSha256Bytes)
                != 1
            || written != kHmacSha256Bytes) {
            d->failed = true;
            return std::nullopt;
        }
        d->result = out;
    }
    return d->result;
}

namespace {

QByteArray digest(HashAlgorithm algorithm, QByteArrayView data)
{
    Digest state(algorithm);
    if (state.failed() || !state.update(data))
        return {};
    return state.finalize().value_or(QByteArray());
}

} // namespace

QByteArray sha256(QByteArrayView data)
{
    return digest(HashAlgorithm::Sha256, data);
}

QByteArray sha512(QByteArrayView data)
{
    return digest(HashAlgorithm::Sha512, data);
}

QByteArray hmac_sha256(QByteArrayView key, QByteArrayView message)
{
    HmacSha256 mac(key);
    // A constructor failure needs no check of its own, as update() answers false for a failed
    // object.
    if (!mac.update(message))
        return {};
    return mac.finalize().value_or(QByteArray());
}

QByteArray hkdf_sha256_32(QByteArrayView input_key, QByteArrayView info)
{
    static const QByteArray zero_salt(32, '\0');
    // The extract step: the salt is the HMAC key and the input key is the message, not the other
    // way round.
    QByteArray prk = hmac_sha256(zero_salt, input_key);
    if (prk.size() != 32)
        return {};
    QByteArray block(info.data(), info.size());
    // The expand step for block number 1. One HMAC gives exactly the 32 bytes wanted, so there is
    // no second block and no earlier block to put before `info`.
    block.append(char(0x01));
    QByteArray key = hmac_sha256(prk, block);
    prk.fill('\0');
    block.fill('\0');
    return key.size() == 32 ? key : QByteArray();
}

QByteArray sha256_of_file(const QString &path)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    Digest digest(HashAlgorithm::Sha256);
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (;;) {
        // A file of 2.5 MiB typically arrives as 1 MiB, 1 MiB and 0.5 MiB, then 0 for the end.
        // Only the `got` bytes just read are hashed, as the rest of the buffer is uninitialised or
        // left from the previous piece. An empty file gives the digest of zero bytes, not an empty
        // result.
        const qint64 got = in.read(piece.data(), piece.size());
        if (got < 0)
            return {};
        if (got == 0)
            break;
        if (!digest.update(QByteArrayView(piece.constData(), got)))
            return {};
    }
    return digest.finalize().value_or(QByteArray());
}

} // namespace vorlen::crypto
