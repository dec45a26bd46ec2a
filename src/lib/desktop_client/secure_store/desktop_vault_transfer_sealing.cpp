/*
 * Keeps one sealing key per profile service and uses it to encrypt small transfer secrets into
 * text that fits a database column. Keys come from the secure store and are remembered in a
 * process-wide table; the public key functions take one mutex before they touch that table.
 * Sealing ties each value to a binding string, and opening needs the same key and the same
 * binding. Reading an upload's prepare token joins these parts and separates a session that is
 * lost from a store that could not answer.
 */
#include "desktop_client/secure_store/desktop_vault_transfer_sealing.h"

#include "client_side_crypto/relay_link_cipher.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/transfers/desktop_transfer_secret_ref.h"
#include "core/desktop_diagnostics.h"

#include <QByteArray>
#include <QHash>

#include <mutex>

namespace vorlen::desktop {

namespace {

// A sealed value is the nonce, then the ciphertext with its tag, so the shortest has 24 + 16 = 40
// bytes. A 5-byte secret makes 45 bytes, or 60 base64url characters after the prefix.
constexpr int kNonceBytes = 24;
constexpr int kTagBytes = 16;
static_assert(sizeof(vorlen::vault::Key32) == 32);

QByteArray key_bytes(const vorlen::vault::Key32 &key)
{
    return QByteArray(reinterpret_cast<const char *>(key.data()), static_cast<qsizetype>(key.size()));
}

// Guards known_keys(). It is not recursive, so a helper that runs with it held, as
// stored_seal_key_locked does, must not lock it again.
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

// A 32-byte key is 43 characters of unpadded base64url; text that decodes to any other length
// gives nothing.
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

namespace {

// The key the store holds, under key_mutex(): nothing with `*absent` set when it holds none,
// nothing with `error` set when it cannot say.
std::optional<vorlen::vault::Key32> stored_seal_key_locked(
    SecureStore &store, const QString &service, bool *absent, QString *error)
{
    *absent = false;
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
    // A failed read is kept apart from an absent key, since the caller makes a new key only when
    // `*absent` is set.
    if (!read_error.isEmpty()) {
        if (error)
            *error = read_error;
        return std::nullopt;
    }
    *absent = true;
    return std::nullopt;
}

} // namespace

std::optional<vorlen::vault::Key32> desktop_vault_transfer_seal_key(
    SecureStore &store, const QString &service, QString *error)
{
    // One writer at a time, so two first uses in parallel never make two keys.
    std::lock_guard locker(key_mutex());
    bool absent = false;
    if (std::optional<vorlen::vault::Key32> key = stored_seal_key_locked(store, service, &absent, error))
        return key;
    // The store failed or holds a damaged key, and `error` says so. Making a key here could
    // overwrite one that existing rows still need.
    if (!absent)
        return std::nullopt;
    const vorlen::vault::Key32 key = vorlen::vault::generate_random_key_32();
    const QString text = QString::fromLatin1(
        key_bytes(key).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    if (!store.write_text(desktop_vault_transfer_seal_key_ref(), text, error))
        return std::nullopt;
    // Remembered only after the write succeeded; otherwise this process would seal rows under a
    // key that is gone when it ends.
    known_keys().insert(service, key);
    return key;
}

std::optional<vorlen::vault::Key32> desktop_vault_transfer_seal_key_if_stored(
    SecureStore &store, const QString &service, bool *absent, QString *error)
{
    std::lock_guard locker(key_mutex());
    bool none = false;
    std::optional<vorlen::vault::Key32> key = stored_seal_key_locked(store, service, &none, error);
    if (absent)
        *absent = none;
    return key;
}

void forget_desktop_vault_transfer_seal_keys()
{
    std::lock_guard locker(key_mutex());
    known_keys().clear();
}

std::optional<vorlen::vault::Key32> desktop_vault_transfer_seal_key_if_known(const QString &service)
{
    // Asks no store itself, but can wait for a thread that is reading the store with this mutex
    // held.
    std::lock_guard locker(key_mutex());
    const auto known = known_keys().constFind(service);
    if (known == known_keys().constEnd())
        return std::nullopt;
    return *known;
}

// The id is trimmed so that stray spaces do not change the binding. Changing this text would stop
// the rows already sealed from opening.
QString desktop_vault_upload_prepare_token_binding(const QString &transfer_id)
{
    return QStringLiteral("vault_resume_transfers.upload_prepare_token_ref:") + transfer_id.trimmed();
}

QString seal_desktop_vault_transfer_secret(
    const vorlen::vault::Key32 &key, const QString &binding, const QString &value)
{
    // A fresh nonce for each call, as the cipher needs under one key; sealing the same value twice
    // gives different text.
    const QByteArray nonce = crypto::relay_random_bytes(kNonceBytes);
    if (nonce.size() != kNonceBytes)
        return {};
    const QByteArray sealed
        = crypto::xchacha20poly1305_seal(key_bytes(key), nonce, binding.toUtf8(), value.toUtf8());
    // Even an empty value seals to 16 bytes of tag, so anything shorter means that sealing failed.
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
    // Below 40 bytes there is no room for a nonce and a tag, so the split that follows would have
    // nothing valid to open.
    if (!decoded || decoded.decoded.size() < kNonceBytes + kTagBytes)
        return std::nullopt;
    const QByteArray &bytes = decoded.decoded;
    const std::optional<QByteArray> plain = crypto::xchacha20poly1305_open(
        key_bytes(key), bytes.left(kNonceBytes), binding.toUtf8(), bytes.mid(kNonceBytes));
    // Authentication fails alike for another key, another row's binding and altered bytes; the
    // caller cannot tell which it was.
    if (!plain)
        return std::nullopt;
    return QString::fromUtf8(*plain);
}

std::optional<QString> read_desktop_vault_upload_prepare_token(SecureStore &store,
    const QString &service, const DesktopVaultResumeRecord &record, QString *error, bool *lost)
{
    if (lost)
        *lost = false;
    // Ends the read as permanently lost: sets the flag and the user's text, and logs a fingerprint
    // in place of the transfer id.
    const auto session_lost = [&](const char *why) -> std::optional<QString> {
        if (lost)
            *lost = true;
        if (error)
            *error = desktop_vault_upload_session_lost_text();
        VF_LOG_WARNING("desktop_vault upload_session_lost transfer_fp={} reason={}",
            diagnostic_fingerprint(record.transfer_id.trimmed(), 12), why);
        return std::nullopt;
    };
    const QString &column = record.upload_prepare_token_ref;
    if (desktop_is_sealed_transfer_secret(column)) {
        bool absent = false;
        // Never made here: a key made now would open nothing, and the row is lost either way.
        const std::optional<vorlen::vault::Key32> key
            = desktop_vault_transfer_seal_key_if_stored(store, service, &absent, error);
        // Without `absent`, `error` already holds the store's reason and `*lost` stays false, so
        // the caller may try again later.
        if (!key)
            return absent ? session_lost("seal_key_missing") : std::nullopt;
        std::optional<QString> token = open_desktop_vault_transfer_secret(
            *key, desktop_vault_upload_prepare_token_binding(record.transfer_id), column);
        if (!token)
            return session_lost("sealed_token_does_not_open");
        return token;
    }
    // Any other text would be read, sent and one day removed as an item's name: the sealing
    // key's own, say, or another program's.
    if (!desktop_is_item_upload_prepare_token_ref(column))
        return session_lost("column_damaged");
    QString read_error;
    std::optional<QString> token = store.read_text(column, &read_error);
    if (token)
        return token;
    // No value and no error means that the store answered and the item is gone, which no retry can
    // mend.
    if (read_error.isEmpty())
        return session_lost("token_item_missing");
    if (error)
        *error = read_error;
    return std::nullopt;
}

const QString &desktop_vault_upload_session_lost_text()
{
    static const QString text
        = QStringLiteral("This Vault upload's saved session cannot be opened. Start this upload again.");
    return text;
}

} // namespace vorlen::desktop
