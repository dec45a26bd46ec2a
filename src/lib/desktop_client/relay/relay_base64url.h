#pragma once

#include <QByteArray>
#include <QString>

namespace vorlen::desktop::relay {

// base64url (RFC 4648 section 5) without "=", as Latin-1 text.
QString relay_base64url_encode(const QByteArray &bytes);
// The bytes only when `text` is the one canonical base64url form of them: non-empty, only the
// URL alphabet, no "=" and no spare bits in the last character. Anything else gives empty
// bytes, so two spellings of one key can never both be accepted.
[[nodiscard]] QByteArray relay_base64url_decode_strict(const QString &text);

} // namespace vorlen::desktop::relay
