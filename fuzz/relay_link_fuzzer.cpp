// The relay link parsers, the sealed single-file descriptor under a fixed key (both as the raw
// sealed text and sealed around the input, so the JSON reader is reached) and the coordination
// close reason, the commit proof, the bundle safe state, sealed local state, destination paths and
// delivery statuses and the agent's queue payload codecs against any input: never a crash, a throw or a read out of bounds, and never an
// accepted value that breaks its own rules.

#include "client_side_crypto/relay_link_cipher.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_destinations.h"
#include "desktop_client/relay/relay_bundle_local_state.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_links.h"
#include "native_client/relay_bundle_delivery_status.h"
#include "native_relay/files/relay_commit_proof.h"
#include "native_relay/transport/relay_transport_helpers.h"

#include <cstddef>
#include <cstdint>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A destination segment must stay one name inside the folder it is created in.
bool safe_segment(const QString &name)
{
    // The limit counts UTF-8 bytes, not characters: 128 two-byte letters make 256 bytes and are
    // too long.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0)) && name.toUtf8().size() <= 255;
}

} // namespace

using namespace vorlen::desktop::relay;

// Hands one input to each reader in turn, and a refusal simply lets the run go on to the next.
// Sealed formats are tried twice, once with the input as the sealed bytes and once with the input
// sealed under the fixed key, because only the second gets past the tag check with arbitrary
// content.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QString text = QString::fromUtf8(bytes);

    const RelayDownloadLink link = parse_relay_download_link(text);
    // The content key's length matters only for an encrypted link; token and host must be present
    // in both kinds.
    if (link.valid && (link.token.isEmpty() || link.endpoint.host().isEmpty()
                          || (link.encrypted && link.content_key.size() != 32)))
        __builtin_trap();
    if (!link.valid && link.error.isEmpty())
        __builtin_trap();
    const RelaySingleLink single = parse_relay_single_link(text);
    // The locator is measured as text: 16 bytes in unpadded base64url take 22 characters, which is
    // also how the fixed locator below is built.
    if (single.valid && (single.key.size() != 32 || single.locator.size() != 22))
        __builtin_trap();

    const RelayBundleLink bundle = parse_relay_bundle_link(text, 2);
    if (bundle.valid && (bundle.job_key.size() != 32 || bundle.version < 1 || bundle.version > 2))
        __builtin_trap();
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (document.isObject()) {
        const auto manifest = relay_bundle_manifest_from_json(document.object());
        // What the reader accepts, it accepts again after writing it back.
        if (manifest && !relay_bundle_manifest_from_json(relay_bundle_manifest_to_json(*manifest)))
            __builtin_trap();
        if (manifest) {
            // Paths must match the manifest's files one for one, so an accepted manifest can
            // neither lose a file's destination nor gain an extra one.
            const auto paths = relay_bundle_destination_paths(*manifest, {QStringLiteral("x")});
            if (!paths.ok || paths.file_paths.size() != manifest->files.size())
                __builtin_trap();
            for (const QString &path : paths.file_paths) {
                // A slash is legal between names, so the path is checked in parts. The split keeps
                // empty parts: "a//b" gives "a", "" and "b" and fails on the middle one, as a
                // leading slash would.
                for (const QString &segment : path.split(QLatin1Char('/'))) {
                    if (!safe_segment(segment))
                        __builtin_trap();
                }
            }
            const auto names = relay_bundle_destination_names(*manifest);
            // These are single names rather than paths, so they are checked whole and a slash
            // anywhere fails.
            for (const QString &name : names.names) {
                if (!safe_segment(name))
                    __builtin_trap();
            }
        }
        const auto state = relay_bundle_safe_state_from_json(document.object());
        // What the reader accepts, it writes and reads back unchanged.
        if (state) {
            const auto again = relay_bundle_safe_state_from_json(relay_bundle_safe_state_to_json(*state));
            if (!again || relay_bundle_safe_state_to_json(*again) != relay_bundle_safe_state_to_json(*state))
                __builtin_trap();
        }
    }
    if (document.isArray()) {
        const auto statuses = vorlen::native::parse_relay_bundle_delivery_statuses(document.array());
        // The list is read whole or refused: an array of three gives three statuses or no result,
        // never two.
        if (statuses && statuses->size() != document.array().size())
            __builtin_trap();
    }

    const QString locator = relay_base64url_encode(QByteArray(16, 'l'));
    const QByteArray key(32, 'K');
    const QString id = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    (void)relay_single_link_decrypt_descriptor(text, locator, key, id);
    const QByteArray nonce(24, 'n');
    // The key and additional data are derived for the same locator and id that the reader gets
    // below, so the tag verifies and the input arrives as plaintext. The 24-byte nonce travels in
    // front of the ciphertext.
    const QString sealed = relay_base64url_encode(nonce
        + vorlen::crypto::xchacha20poly1305_seal(detail::descriptor_key(key), nonce,
            detail::descriptor_aad(locator, id), bytes));
    const auto descriptor = relay_single_link_decrypt_descriptor(sealed, locator, key, id);
    if (descriptor && !detail::valid_descriptor(*descriptor))
        __builtin_trap();
    // The manifest has its own key, derived from the shared one under this label. It has to match
    // the key the reader derives, or the sealed manifest would not open and its contents would go
    // unread.
    const QByteArray manifest_key = detail::domain_key(key, "vorlenfile.relay.bundle.manifest.v1");
    const QByteArray sealed_manifest = nonce
        + vorlen::crypto::xchacha20poly1305_seal(manifest_key, nonce, detail::manifest_aad(locator), bytes);
    (void)relay_bundle_decrypt_manifest(sealed_manifest, key, locator, 2);
    (void)relay_bundle_decrypt_manifest(bytes, key, locator, 2);

    const QString bundle_id = QStringLiteral("16fd2706-8baf-433b-82eb-8c7fada847da");
    (void)relay_bundle_decrypt_local_state(bytes, key, bundle_id, RelayTransferDirection::receive);
    // Local state is sealed under the key itself, with no derivation. The additional data binds
    // the bundle id and the direction, so the reader below must be given send as well.
    const QByteArray sealed_state = nonce
        + vorlen::crypto::xchacha20poly1305_seal(key, nonce,
            detail::local_state_aad(bundle_id, RelayTransferDirection::send), bytes);
    const auto local_state = relay_bundle_decrypt_local_state(sealed_state, key, bundle_id, RelayTransferDirection::send);
    // An opened state must be, byte for byte, the compact text that was sealed. The plaintext "{
    // }" would be written back as "{}", so it has to be refused.
    if (local_state && QJsonDocument(*local_state).toJson(QJsonDocument::Compact) != bytes)
        __builtin_trap();

    const QByteArray decoded = relay_base64url_decode_strict(text);
    // Only one spelling may decode to given bytes. "AA" is one zero byte and encodes back to "AA";
    // "AB" differs only in leftover bits and must be refused.
    if (!decoded.isEmpty() && relay_base64url_encode(decoded) != text)
        __builtin_trap();

    const auto close = detail::relay_coordination_close_from_reason(text);
    // Both ends are allowed, so a delay of exactly 100 or 30000 passes.
    if (close && (close->retry_after_ms < 100 || close->retry_after_ms > 30000))
        __builtin_trap();

    const auto proof = vorlen::native::parse_relay_commit_proof(bytes, QStringLiteral("commit-1"), 7);
    if (proof && proof->size() != 32)
        __builtin_trap();

    // A stored payload reads as an object; only an empty one is written as empty text.
    namespace agent = vorlen::desktop::agent_detail;
    const QJsonObject payload = agent::json_object_from_compact(text);
    if (agent::compact_json(payload).isEmpty() != payload.isEmpty())
        __builtin_trap();
    vorlen::desktop::DesktopTransferQueueRecord record;
    // Both fields hold the input, so the reservation id can be reached through either of them.
    record.queue_id = text;
    record.payload_json = text;
    const QString reservation = agent::dero_zaru_reservation_id(record);
    if (!reservation.isEmpty() && (reservation.size() != 36 || reservation != reservation.toLower()))
        __builtin_trap();
    (void)agent::is_decimal_dero_zaru_id(text);
    const auto state_key = agent::bundle_local_state_key_from_text(text);
    // An accepted key must write back to the same text, so a second spelling of the same 32 bytes
    // has to be refused.
    if (state_key && (state_key->size() != 32 || agent::bundle_local_state_key_text(*state_key) != text))
        __builtin_trap();
    const QString key_text = agent::bundle_local_state_key_text(key);
    (void)agent::bundle_local_state_from_record(record, key_text);
    QJsonObject bundle_payload = payload;
    // Arbitrary input rarely is an object with this field, so the second pass puts the text there
    // itself. The insert replaces a value the payload already had and keeps its other fields.
    bundle_payload.insert(QStringLiteral("bundle_local_state_ciphertext"), text);
    record.payload_json = agent::compact_json(bundle_payload);
    (void)agent::bundle_local_state_from_record(record, key_text);
    return 0;
}
