#pragma once

// Binary values inside the channel's JSON are base64url without '='. Private to desktop_ipc.

#include <QByteArray>
#include <QString>

namespace vorlen::desktop::ipc::detail {

inline QString base64url(const QByteArray &bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Lenient: characters outside the alphabet are skipped, padding is optional.
inline QByteArray base64url_decode(const QString &text)
{
    return QByteArray::fromBase64(text.toLatin1(), QByteArray::Base64UrlEncoding);
}

// The decoded bytes when text is the one canonical encoding of exactly size bytes; else empty.
inline QByteArray canonical_base64url_decode(const QString &text, qsizetype size)
{
    const QByteArray decoded = base64url_decode(text);
    if (decoded.size() != size || base64url(decoded) != text)
        return {};
    return decoded;
}

} // namespace vorlen::desktop::ipc::detail
