#include "desktop_client/relay/relay_base64url.h"

namespace vorlen::desktop::relay {

namespace {

constexpr auto kOptions = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

bool url_alphabet_only(const QString &text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z')
            || (u >= u'0' && u <= u'9') || u == u'_' || u == u'-';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

QString relay_base64url_encode(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(kOptions));
}

QByteArray relay_base64url_decode_strict(const QString &text)
{
    if (text.isEmpty() || !url_alphabet_only(text))
        return {};
    const QByteArray latin = text.toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(
        latin, kOptions | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.toBase64(kOptions) != latin)
        return {};
    return decoded.decoded;
}

} // namespace vorlen::desktop::relay
