#pragma once

#include "desktop_client/relay/relay_types.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace vorlen::desktop::relay {

// The bundle's secret local state, sealed under its 32-byte local-state key and bound to the
// bundle id and direction, so it cannot be moved to another bundle or read the other way.

inline constexpr qsizetype kRelayBundleMaxLocalStateBytes = 8 * 1024 * 1024;

// nonce (24) + ciphertext + tag (16); empty on any failure.
[[nodiscard]] QByteArray relay_bundle_encrypt_local_state(const QJsonObject &local_state,
    const QByteArray &key, const QString &bundle_id, RelayTransferDirection direction);
// Nothing unless it opens and its plaintext is the compact JSON text of an object.
[[nodiscard]] std::optional<QJsonObject> relay_bundle_decrypt_local_state(const QByteArray &sealed,
    const QByteArray &key, const QString &bundle_id, RelayTransferDirection direction);

namespace detail {

// Empty when bundle_id breaks the identifier rule.
QByteArray local_state_aad(const QString &bundle_id, RelayTransferDirection direction);
// Sealing with a given nonce, so fixed vectors can pin the whole format.
QByteArray seal_local_state_with_nonce(const QJsonObject &local_state, const QByteArray &key,
    const QString &bundle_id, RelayTransferDirection direction, const QByteArray &nonce);

} // namespace detail

} // namespace vorlen::desktop::relay
