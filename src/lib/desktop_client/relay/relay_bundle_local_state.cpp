#include "desktop_client/relay/relay_bundle_local_state.h"

#include "client_side_crypto/crypto_labels.h"
#include "client_side_crypto/relay_link_cipher.h"
#include "desktop_client/relay/relay_bundle_identifiers.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace vorlen::desktop::relay {

namespace {

constexpr qsizetype kSealOverhead = crypto::kXChaChaNonceBytes + crypto::kXChaChaTagBytes;
static_assert(kSealOverhead == 40);

} // namespace

namespace detail {

QByteArray local_state_aad(const QString &bundle_id, RelayTransferDirection direction)
{
    if (!relay_bundle_valid_id(bundle_id))
        return {};
    const std::string_view label = crypto::labels::kRelayBundleLocalState;
    QByteArray aad(label.data(), static_cast<qsizetype>(label.size()));
    aad.append('\0');
    aad.append(bundle_id.toUtf8());
    aad.append('\0');
    aad.append(relay_transfer_direction_to_string(direction).toUtf8());
    return aad;
}

QByteArray seal_local_state_with_nonce(const QJsonObject &local_state, const QByteArray &key,
    const QString &bundle_id, RelayTransferDirection direction, const QByteArray &nonce)
{
    const QByteArray aad = local_state_aad(bundle_id, direction);
    if (aad.isEmpty() || !crypto::sodium_ready() || key.size() != crypto::kXChaChaKeyBytes
        || nonce.size() != crypto::kXChaChaNonceBytes)
        return {};
    const QByteArray plain = QJsonDocument(local_state).toJson(QJsonDocument::Compact);
    if (plain.isEmpty() || plain.size() > kRelayBundleMaxLocalStateBytes
        || QJsonDocument::fromJson(plain).object() != local_state)
        return {};
    const QByteArray sealed = crypto::xchacha20poly1305_seal(key, nonce, aad, plain);
    if (sealed.size() != plain.size() + crypto::kXChaChaTagBytes)
        return {};
    return nonce + sealed;
}

} // namespace detail

QByteArray relay_bundle_encrypt_local_state(const QJsonObject &local_state, const QByteArray &key,
    const QString &bundle_id, RelayTransferDirection direction)
{
    if (!crypto::sodium_ready())
        return {};
    const QByteArray nonce = crypto::relay_random_bytes(crypto::kXChaChaNonceBytes);
    return detail::seal_local_state_with_nonce(local_state, key, bundle_id, direction, nonce);
}

std::optional<QJsonObject> relay_bundle_decrypt_local_state(const QByteArray &sealed,
    const QByteArray &key, const QString &bundle_id, RelayTransferDirection direction)
{
    const QByteArray aad = detail::local_state_aad(bundle_id, direction);
    if (aad.isEmpty() || !crypto::sodium_ready() || key.size() != crypto::kXChaChaKeyBytes
        || sealed.size() < kSealOverhead
        || sealed.size() > kRelayBundleMaxLocalStateBytes + kSealOverhead)
        return std::nullopt;
    const QByteArrayView view(sealed);
    const auto plain = crypto::xchacha20poly1305_open(
        key, view.first(crypto::kXChaChaNonceBytes), aad, view.sliced(crypto::kXChaChaNonceBytes));
    if (!plain || plain->size() != sealed.size() - kSealOverhead)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*plain, &error);
    // Only the one text our writer makes: no second spelling of the same state is accepted.
    if (error.error != QJsonParseError::NoError || !document.isObject()
        || document.toJson(QJsonDocument::Compact) != *plain)
        return std::nullopt;
    return document.object();
}

} // namespace vorlen::desktop::relay
