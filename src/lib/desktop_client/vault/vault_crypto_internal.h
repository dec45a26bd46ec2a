#pragma once

// Helpers shared by the vault crypto sources; not part of the library's interface.

#include "client_side_crypto/vault_encryption.h"

#include <QByteArray>
#include <QString>

#include <openssl/crypto.h>

#include <exception>
#include <stdexcept>
#include <string_view>

namespace vorlen::desktop::vault::detail {

inline std::string_view bytes_view(const QByteArray &bytes)
{
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

inline vorlen::vault::Bytes to_bytes(const QByteArray &bytes)
{
    return vorlen::vault::Bytes(bytes.cbegin(), bytes.cend());
}

inline QByteArray to_qbytes(const vorlen::vault::Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

[[noreturn]] inline void fail(const char *message)
{
    throw std::runtime_error(message);
}

inline QString error_text(const std::exception &e, const QString &fallback)
{
    const QString text = QString::fromUtf8(e.what()).trimmed();
    return text.isEmpty() ? fallback : text;
}

// Runs `fill` on a fresh result; any exception leaves ok false with its text (or the
// fallback) and keeps whatever `fill` had already written.
template <typename Result, typename Fill>
Result guarded_result(const QString &fallback, Fill &&fill)
{
    Result result;
    try {
        fill(result);
    } catch (const std::exception &e) {
        result.ok = false;
        result.error = error_text(e, fallback);
    } catch (...) {
        result.ok = false;
        result.error = fallback;
    }
    return result;
}

// A transient key, cleared when it goes out of scope, also on a throw.
class ScopedKey
{
public:
    explicit ScopedKey(const vorlen::vault::Key32 &key)
        : m_key(key)
    {}
    ~ScopedKey() { OPENSSL_cleanse(m_key.data(), m_key.size()); }
    ScopedKey(const ScopedKey &) = delete;
    ScopedKey &operator=(const ScopedKey &) = delete;

    const vorlen::vault::Key32 &get() const { return m_key; }

private:
    vorlen::vault::Key32 m_key;
};

// Canonical UUID text in lower case: any version, or version 4 only.
bool is_canonical_uuid(const QString &text);
bool is_canonical_uuid_v4(const QString &text);

} // namespace vorlen::desktop::vault::detail
