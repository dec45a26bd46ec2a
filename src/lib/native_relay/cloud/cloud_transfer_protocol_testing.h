#pragma once

// The protocol's private rules, reachable for the fixed vectors and the other protocol sources;
// no other caller uses them.

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <string_view>

namespace vorlen::native::cloud_transfer::detail {

// Strict canonical unpadded base64url; empty for anything else.
[[nodiscard]] QByteArray b64(const QString &text);
// A lower-case hyphenated UUID of version 1 to 5 with the RFC 4122 variant.
[[nodiscard]] bool uuid(const QString &text);
// HKDF-SHA-256 with an empty salt and one 32-byte block; empty unless the key is 32 bytes.
[[nodiscard]] QByteArray hkdf(const QByteArray &input_key, QByteArrayView info);

[[nodiscard]] QByteArray label(std::string_view text);
[[nodiscard]] bool valid_frames_per_segment(quint64 frames_per_segment);
// "0" or a decimal without leading zeros, at most `max_characters` long.
[[nodiscard]] bool decimal_text(const QString &text, qsizetype max_characters);
// Exactly `length` characters of 0-9 and a-f.
[[nodiscard]] bool lower_hex(QByteArrayView text, qsizetype length);
[[nodiscard]] QByteArray compact(const QJsonObject &object);

} // namespace vorlen::native::cloud_transfer::detail
