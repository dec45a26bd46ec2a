#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace vorlen::crypto {

enum class HashAlgorithm : std::int32_t {
    Sha256 = 0,
    Sha512 = 1,
};

inline constexpr int kSha256Bytes = 32;
inline constexpr int kSha512Bytes = 64;
inline constexpr int kHmacSha256Bytes = 32;

// Incremental SHA-256 / SHA-512. Never throws, never logs: a failure makes the object
// answer false / no value from then on.
class Digest
{
public:
    explicit Digest(HashAlgorithm algorithm);
    Digest(Digest &&other) noexcept;
    Digest &operator=(Digest &&other) noexcept;
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;
    ~Digest();

    [[nodiscard]] bool update(QByteArrayView data);
    [[nodiscard]] std::optional<QByteArray> finalize();
    // An independent copy of the running state, so an intermediate digest can be read
    // without hashing the data again.
    [[nodiscard]] std::optional<Digest> clone() const;

    [[nodiscard]] bool failed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

class HmacSha256
{
public:
    explicit HmacSha256(QByteArrayView key);
    HmacSha256(HmacSha256 &&other) noexcept;
    HmacSha256 &operator=(HmacSha256 &&other) noexcept;
    HmacSha256(const HmacSha256 &) = delete;
    HmacSha256 &operator=(const HmacSha256 &) = delete;
    ~HmacSha256();

    [[nodiscard]] bool update(QByteArrayView data);
    [[nodiscard]] std::optional<QByteArray> finalize();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// One-shot forms: an empty result means failure and is never a valid digest.
[[nodiscard]] QByteArray sha256(QByteArrayView data);
[[nodiscard]] QByteArray sha512(QByteArrayView data);
[[nodiscard]] QByteArray hmac_sha256(QByteArrayView key, QByteArrayView message);
// The SHA-256 of a whole file, read in 1 MiB pieces; empty when it cannot be opened or read.
[[nodiscard]] QByteArray sha256_of_file(const QString &path);
// One block of HKDF-SHA-256: a salt of 32 zero bytes, `info` followed by 0x01, 32 bytes out.
// Empty when an HMAC step fails.
[[nodiscard]] QByteArray hkdf_sha256_32(QByteArrayView input_key, QByteArrayView info);

} // namespace vorlen::crypto
