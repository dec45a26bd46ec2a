// The cloud protocol's readers of outside input against any bytes: the link parser, the
// descriptor and final manifest schemas (as JSON, and sealed under a fixed key so the opened
// plaintext reaches the same readers) and both staging readers. Never a crash, a throw or a
// read out of bounds, and nothing accepted that breaks its own rules.

#include "client_side_crypto/crypto_labels.h"
#include "client_side_crypto/relay_link_cipher.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"
#include "native_relay/cloud/cloud_transfer_protocol_testing.h"
#include "native_relay/cloud/cloud_upload_staging.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <cstddef>
#include <cstdint>

using namespace vorlen::native;
using namespace vorlen::native::cloud_transfer;

namespace {

// The key is 32 bytes and the nonce 24, the sizes XChaCha20-Poly1305 requires.
const QByteArray kJobKey(32, '\x42');
// 22 characters, the locator length that an accepted link must have in the check below. It is also
// part of the authenticated data in sealed(), so the readers must be given this same value.
const QString kLocator = QStringLiteral("oKGio6SlpqeoqaqrrK2urw");
const QByteArray kNonce(24, '\x24');

// The trusted side of the manifest checks, parsed once. 3145733 is 3 * 1048576 + 5, so the file
// fits in one segment of four frames, the last holding 5 bytes. A typo in the literal would yield
// an empty object without any error.
const QJsonObject &descriptor()
{
    static const QJsonObject d = QJsonDocument::fromJson(
        R"({"version":1,"transport":"cloud_backed","transfer_id":"5b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8",
            "generation":1,"frames_per_segment":4,"files":[{"file_id":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0",
            "name":"a.bin","size":"3145733"}]})").object();
    return d;
}

// Encrypts the fuzzed bytes as a real sender would: a key derived from the job key by label, the
// label and locator as authenticated data, and the nonce in front. If a label or the locator
// differed from the reader's, authentication would fail and the bytes would never reach the
// schema.
QByteArray sealed(std::string_view key_label, std::string_view aad_label, const QByteArray &plain)
{
    const QByteArray key = detail::hkdf(kJobKey, detail::label(key_label));
    return kNonce + vorlen::crypto::xchacha20poly1305_seal(key, kNonce,
                                                           detail::label(aad_label) + kLocator.toUtf8(), plain);
}

// A refusal is fine. An accepted descriptor must come back identical from a second validation, so
// the canonical form is stable.
void check_descriptor(const std::optional<QJsonObject> &canonical)
{
    if (!canonical)
        return;
    // What the schema accepts, it accepts again unchanged.
    if (validate_descriptor(*canonical) != canonical)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    // Invalid UTF-8 turns into replacement characters here, so the link and staging readers see
    // altered text while the decrypting readers get the raw bytes.
    const QString text = QString::fromUtf8(bytes);

    for (const bool loopback : {false, true}) {
        const CloudLink link = parse_cloud_link(QUrl(text), QUrl(QStringLiteral("https://cloud.example.test/dl")), 2, loopback);
        if (link.valid && (link.job_key.size() != 32 || link.locator.size() != 22 || link.version < 1 || link.version > 2))
            __builtin_trap();
        // The expected page is now the input itself without its fragment, so the two differ only
        // in the fragment. This lets inputs for any address get as far as the key check, which the
        // fixed page above would not.
        const CloudLink local = parse_cloud_link(QUrl(text), QUrl(text).adjusted(QUrl::RemoveFragment), 2, loopback);
        if (local.valid && local.job_key.size() != 32)
            __builtin_trap();
    }

    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    // Arrays and broken JSON skip only this block; the same bytes still go through the decrypting
    // readers below.
    if (document.isObject()) {
        check_descriptor(validate_descriptor(document.object()));
        // The manifest is judged against the fixed descriptor, and an accepted one must be
        // returned unchanged when validated again with it.
        const auto manifest = validate_final_manifest(document.object(), descriptor());
        if (manifest && validate_final_manifest(*manifest, descriptor()) != manifest)
            __builtin_trap();
    }
    // Taken directly as ciphertext, random bytes almost always fail authentication, which
    // exercises the refusal path. The sealed call after it is what brings them to the schema as
    // plaintext.
    check_descriptor(decrypt_descriptor(bytes, kJobKey, kLocator, 2));
    check_descriptor(decrypt_descriptor(sealed(vorlen::crypto::labels::kCloudDescriptorKey,
                                               vorlen::crypto::labels::kCloudDescriptorAad, bytes),
                                        kJobKey, kLocator, 2));
    (void)decrypt_final_manifest(bytes, descriptor(), kJobKey, kLocator);
    (void)decrypt_final_manifest(sealed(vorlen::crypto::labels::kCloudFinalManifestKey,
                                        vorlen::crypto::labels::kCloudFinalManifestAad, bytes),
                                 descriptor(), kJobKey, kLocator);

    // The size is nine full frames plus one byte, ten frames in all, so at four per segment the
    // segments have 4, 4 and 2 frames.
    CloudUploadStagingIdentity identity;
    identity.transfer_id = QStringLiteral("5b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8");
    identity.file_id = QStringLiteral("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
    identity.owner_identity = QStringLiteral("account:42");
    identity.source_identity = QStringLiteral("source");
    identity.generation = 1;
    identity.attempt = 1;
    identity.frames_per_segment = 4;
    identity.logical_size = 9 * 1048576 + 1;
    QString error;
    // Both staging readers get the same text, key and identity, so one input tests each of them.
    // An accepted segment must carry a SHA-512 of 128 characters, two hex digits for each of its
    // 64 bytes.
    const auto segment = cloud_upload_staging_segment(text, kJobKey, identity, 1, &error);
    if (segment && segment->sha512.size() != 128)
        __builtin_trap();
    const auto progress = cloud_upload_staging_progress(text, kJobKey, identity, &error);
    // Progress that the reader returns must also satisfy the separate validity check, so the two
    // cannot drift apart unnoticed.
    if (progress && !cloud_upload_staging_progress_is_valid(*progress))
        __builtin_trap();
    return 0;
}
