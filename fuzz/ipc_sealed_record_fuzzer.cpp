// The sealed-record opener: forged records, and authentic records around any plaintext.

#include "desktop_ipc/desktop_ipc_crypto.h"

#include <QtEndian>

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace vorlen::desktop::ipc;

namespace {

// Opens one record on a server session, then seals what opened and opens it again on a client
// session that shares the keys. The low bit of the first byte decides whether the rest is the
// record itself or a plaintext for seal_as_client to wrap, since arbitrary bytes practically never
// carry a valid tag. Each direction has its own key and prefix, so both sessions need the same
// four values.
const QByteArray kC2sKey(32, 'c');
const QByteArray kS2cKey(32, 's');
const QByteArray kC2sPrefix(16, 'p');
const QByteArray kS2cPrefix(16, 'q');

// What a client holding the keys would send, with an arbitrary plaintext.
QByteArray seal_as_client(const QByteArray &plaintext)
{
    // The record is a 16-byte header, the ciphertext and a 16-byte tag, so 5 plaintext bytes make
    // 37.
    QByteArray record(16 + plaintext.size() + 16, '\0');
    std::memcpy(record.data(), "VFIC\x01\x01\x01\x00", 8);
    QByteArray nonce = kC2sPrefix + QByteArray(8, '\0');
    unsigned long long length = 0;
    auto *out = reinterpret_cast<unsigned char *>(record.data());
    // The header goes in as additional data: it stays readable but is covered by the tag, so it
    // must be complete before this call.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        out + 16, &length, reinterpret_cast<const unsigned char *>(plaintext.constData()),
        static_cast<unsigned long long>(plaintext.size()), out, 16, nullptr,
        reinterpret_cast<const unsigned char *>(nonce.constData()),
        reinterpret_cast<const unsigned char *>(kC2sKey.constData()));
    return record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // sodium_init returns 1 when the library is already set up, as on later inputs, so only a
    // negative result stops the run.
    if (size < 1 || sodium_init() < 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data + 1),
                           static_cast<qsizetype>(size - 1));
    IpcCryptoSession server;
    server.set_keys(IpcCryptoSession::Role::Server, kC2sKey, kS2cKey, kC2sPrefix, kS2cPrefix);
    QJsonObject object;
    QString error;
    const bool authentic = data[0] & 1;
    const bool opened =
        server.decrypt_object(authentic ? seal_as_client(input) : input, &object, &error);
    if (opened != (server.receive_sequence() == 1))
        __builtin_trap(); // the sequence advances exactly when a record opens
    if (opened) {
        // What opened re-seals and opens on the other side.
        IpcCryptoSession client;
        client.set_keys(IpcCryptoSession::Role::Client, kC2sKey, kS2cKey, kC2sPrefix,
                        kS2cPrefix);
        QJsonObject echoed;
        if (!client.decrypt_object(server.encrypt_object(object, &error), &echoed, &error)
            || echoed != object)
            __builtin_trap();
    }
    return 0;
}
