/*
 * Makes the IPC secret and converts it to and from text. Decoding does not check the length, so
 * the validity test belongs after it.
 */
#include "desktop_client/secure_store/ipc_auth_secret_codec.h"

#include <QRandomGenerator>

namespace vorlen::desktop::ipc {

QByteArray generate_ipc_auth_secret()
{
    QByteArray secret(ipc_auth_secret_size, Qt::Uninitialized);
    QRandomGenerator *random = QRandomGenerator::system();
    // Eight 32-bit draws fill the 32 bytes, low byte first. The size must stay a multiple of 4, or
    // the last draw would write past the end.
    for (int offset = 0; offset < ipc_auth_secret_size; offset += 4) {
        const quint32 draw = random->generate();
        for (int i = 0; i < 4; ++i)
            secret[offset + i] = static_cast<char>((draw >> (8 * i)) & 0xff);
    }
    return secret;
}

QString encode_ipc_auth_secret(const QByteArray &secret)
{
    return QString::fromLatin1(
        secret.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray decode_ipc_auth_secret(const QString &text)
{
    // Without AbortOnBase64DecodingErrors Qt skips characters outside the alphabet.
    return QByteArray::fromBase64(text.trimmed().toLatin1(), QByteArray::Base64UrlEncoding);
}

bool ipc_auth_secret_is_valid(const QByteArray &secret)
{
    return secret.size() == ipc_auth_secret_size;
}

} // namespace vorlen::desktop::ipc
