// The relay link parsers, the sealed single-file descriptor under a fixed key (both as the raw
// sealed text and sealed around the input, so the JSON reader is reached) and the coordination
// close reason and the commit proof against any input: never a crash, a throw or a read out of bounds, and never an
// accepted value that breaks its own rules.

#include "client_side_crypto/relay_link_cipher.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_links.h"
#include "native_relay/relay_commit_proof.h"
#include "native_relay/relay_transport_helpers.h"

#include <cstddef>
#include <cstdint>

using namespace vorlen::desktop::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QString text = QString::fromUtf8(bytes);

    const RelayDownloadLink link = parse_relay_download_link(text);
    if (link.valid && (link.token.isEmpty() || link.endpoint.host().isEmpty()
                          || (link.encrypted && link.content_key.size() != 32)))
        __builtin_trap();
    if (!link.valid && link.error.isEmpty())
        __builtin_trap();
    const RelaySingleLink single = parse_relay_single_link(text);
    if (single.valid && (single.key.size() != 32 || single.locator.size() != 22))
        __builtin_trap();

    const QString locator = relay_base64url_encode(QByteArray(16, 'l'));
    const QByteArray key(32, 'K');
    const QString id = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    (void)relay_single_link_decrypt_descriptor(text, locator, key, id);
    const QByteArray nonce(24, 'n');
    const QString sealed = relay_base64url_encode(nonce
        + vorlen::crypto::xchacha20poly1305_seal(detail::descriptor_key(key), nonce,
            detail::descriptor_aad(locator, id), bytes));
    const auto descriptor = relay_single_link_decrypt_descriptor(sealed, locator, key, id);
    if (descriptor && !detail::valid_descriptor(*descriptor))
        __builtin_trap();

    const QByteArray decoded = relay_base64url_decode_strict(text);
    if (!decoded.isEmpty() && relay_base64url_encode(decoded) != text)
        __builtin_trap();

    const auto close = detail::relay_coordination_close_from_reason(text);
    if (close && (close->retry_after_ms < 100 || close->retry_after_ms > 30000))
        __builtin_trap();

    const auto proof = vorlen::native::parse_relay_commit_proof(bytes, QStringLiteral("commit-1"), 7);
    if (proof && proof->size() != 32)
        __builtin_trap();
    return 0;
}
