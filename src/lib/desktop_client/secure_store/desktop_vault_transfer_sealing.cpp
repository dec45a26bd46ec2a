#include "desktop_client/secure_store/desktop_vault_transfer_sealing.h"

#include "client_side_crypto/relay_link_cipher.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/transfers/desktop_transfer_secret_ref.h"

#include <QByteArray>
#include <QHash>

#include <mutex>

namespace vorlen::desktop {

namespace {

constexpr int kNonceBytes = 24;
constexpr int kTagBytes = 16;
static_assert(sizeof(vorlen::vault::Key32) == 32);

QByteArray key_bytes(const vorlen::vault::Key32 &key)
{
    return QByteArray(reinterpret_cast<const char *>(key.data()), static_cast<qsizetype>(key.size()));
}

std::mutex &key_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Held for the process's life; one entry per profile's service.
QHash<QString, vorlen::vault::Key32> &known_keys()
{
    static QHash<QString, vorlen::vault::Key32> keys;
    return keys;
}

std::optional<vorlen::vault::Key32> decode_key(const QString &text)
{
    const QByteArray bytes = QByteArray::fromBase64(text.toLatin1(), QByteArray::Base64UrlEncoding);
    if (bytes.size() != 32)
        return std::nullopt;
    vorlen::vault::Key32 key {};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

} // namespace

std::optional<vorlen::vault::Key32> desktop_vault_transfer_seal_key(
    SecureStore &store, const QString &service, QString *error)
{
    // One writer at a time, so two first uses in parallel never make two keys.
    std::lock_guard locker(key_mutex());
    const auto known = known_keys().constFind(service);
    if (known != known_keys().constEnd())
        return *known;
    QString read_error;
    const std::optional<QString> stored = store.read_text(desktop_vault_transfer_seal_key_ref(), &read_error);
    if (stored) {
        // Never replaced: rows sealed under it would no longer open.
        const std::optional<vorlen::vault::Key32> key = decode_key(*stored);
        if (!key) {
            if (error)
                *error = QStringLiteral("The stored transfer sealing key is damaged.");
            return std::nullopt;
        }
        known_keys().insert(service, *key);
        return key;
    }
    if (!read_error.isEmpty()) {
        if (error)
            *error = read_error;
        return std::nullopt;
    }
    const vorlen::vault::Key32 key = vorlen::vault::generate_random_key_32();
    const QString text = QString::fromLatin1(
        key_bytes(key).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    if (!store.write_text(desktop_vault_transfer_seal_key_ref(), text, error))
        return std::nullopt;
    known_keys().insert(service, key);
    return key;
}

void forget_desktop_vault_transfer_seal_keys()
{
    std::lock_guard locker(key_mutex());
    known_keys().clear();
}

std::optional<vorlen::vault::Key32> desktop_vault_transfer_seal_key_if_known(const QString &service)
{
    std::lock_guard locker(key_mutex());
    const auto known = known_keys().constFind(service);
    if (known == known_keys().constEnd())
        return std::nullopt;
    return *known;
}

QString desktop_vault_upload_prepare_token_binding(const QString &transfer_id)
{
    return QStringLiteral("vault_resume_transfers.upload_prepare_token_ref:") + transfer_id.trimmed();
}

QString seal_desktop_vault_transfer_secret(
    const vorlen::vault::Key32 &key, const QString &binding, const QString &value)
{
    const QByteArray nonce = crypto::relay_random_bytes(kNonceBytes);
    if (nonce.size() != kNonceBytes)
        return {};
    const QByteArray sealed
        = crypto::xchacha20poly1305_seal(key_bytes(key), nonce, binding.toUtf8(), value.toUtf8());
    if (sealed.size() < kTagBytes)
        return {};
    return desktop_sealed_transfer_secret_prefix()
        + QString::fromLatin1((nonce + sealed).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<QString> open_desktop_vault_transfer_secret(
    const vorlen::vault::Key32 &key, const QString &binding, const QString &sealed)
{
    if (!desktop_is_sealed_transfer_secret(sealed))
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(
        sealed.mid(desktop_sealed_transfer_secret_prefix().size()).toLatin1(),
        QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() < kNonceBytes + kTagBytes)
        return std::nullopt;
    const QByteArray &bytes = decoded.decoded;
    const std::optional<QByteArray> plain = crypto::xchacha20poly1305_open(
        key_bytes(key), bytes.left(kNonceBytes), binding.toUtf8(), bytes.mid(kNonceBytes));
    if (!plain)
        return std::nullopt;
    return QString::fromUtf8(*plain);
}

std::optional<QString> read_desktop_vault_upload_prepare_token(SecureStore &store,
    const QString &service, const DesktopVaultResumeRecord &record, QString *error)
{
    const QString &column = record.upload_prepare_token_ref;
    if (!desktop_is_sealed_transfer_secret(column))
        return store.read_text(column, error);
    const std::optional<vorlen::vault::Key32> key = desktop_vault_transfer_seal_key(store, service, error);
    if (!key)
        return std::nullopt;
    std::optional<QString> token = open_desktop_vault_transfer_secret(
        *key, desktop_vault_upload_prepare_token_binding(record.transfer_id), column);
    if (!token && error)
        *error = QStringLiteral("The sealed upload token does not open with this profile's key.");
    return token;
}

} // namespace vorlen::desktop
