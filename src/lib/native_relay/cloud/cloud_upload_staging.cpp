/*
 * Seals small JSON records about staged uploads into text with XChaCha20-Poly1305, and opens them
 * again. The writers check a record and pass it through protect(), which draws a nonce for
 * protect_with_nonce(). The readers check the expected identity, call unprotect(), then check the
 * fields that come out. Identity, record kind and index are not stored in the text: they go into
 * the binding, the associated data of the cipher, so a reader has to rebuild the same bytes to
 * open a record.
 */
#include "native_relay/cloud/cloud_upload_staging.h"

#include "client_side_crypto/crypto_labels.h"
#include "client_side_crypto/relay_link_cipher.h"
#include "desktop_client/relay/relay_base64url.h"
#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"
#include "native_relay/cloud/cloud_upload_staging_testing.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace vorlen::native {

namespace {

const QString kPrefix = QStringLiteral("vf-cloud-staging-v1:");
// The two kind strings are part of the authenticated binding, so changing either one makes records
// already written under it impossible to open.
const QString kSegmentKind = QStringLiteral("segment");
const QString kProgressKind = QStringLiteral("progress");
constexpr int kKeyBytes = 32;

QString staging_key(const char *name)
{
    return QString::fromLatin1(name);
}

// Upper-case digits are refused, so a digest has just one accepted spelling and can be compared as
// bytes.
bool staging_lower_hex(QByteArrayView text, qsizetype length)
{
    if (text.size() != length)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Gate for both writing and reading. The text limits count UTF-16 code units, and an attempt other
// than 1 is refused. The sign of logical_size is tested before the cast, since -1 would turn into
// 18446744073709551615 and reach segment_geometry() as a huge file.
bool valid(const CloudUploadStagingIdentity &identity)
{
    return cloud_checkpoint_canonical_uuid(identity.transfer_id)
           && cloud_checkpoint_canonical_uuid(identity.file_id)
           && !identity.owner_identity.isEmpty() && identity.owner_identity.size() <= 256
           && !identity.source_identity.isEmpty() && identity.source_identity.size() <= 8192
           && identity.generation != 0 && identity.attempt == 1 && identity.logical_size >= 0
           && cloud_transfer::segment_geometry(quint64(identity.logical_size),
                                               identity.frames_per_segment);
}

// Yields 0 when the geometry is refused, which makes any segment index out of range. Callers run
// valid() first, so the cast here does not see a negative size.
quint64 segment_count(const CloudUploadStagingIdentity &identity)
{
    const auto geometry = cloud_transfer::segment_geometry(quint64(identity.logical_size),
                                                           identity.frames_per_segment);
    return geometry ? geometry->segment_count : 0;
}

// Numbers are written as decimal strings because a JSON value holds a double or a signed 64-bit
// integer, and a generation of 18446744073709551615 would not come through exactly. The result
// feeds the binding, so adding, renaming or reformatting a field stops existing records from
// opening.
QJsonObject identity_json(const CloudUploadStagingIdentity &identity)
{
    return QJsonObject{
        {staging_key("transfer_id"), identity.transfer_id},
        {staging_key("file_id"), identity.file_id},
        {staging_key("owner_identity"), identity.owner_identity},
        {staging_key("source_identity"), identity.source_identity},
        {staging_key("generation"), QString::number(identity.generation)},
        {staging_key("attempt"), QString::number(identity.attempt)},
        {staging_key("frames_per_segment"), QString::number(identity.frames_per_segment)},
        {staging_key("file_ordinal"), QString::number(identity.file_ordinal)},
        {staging_key("logical_size"), QString::number(identity.logical_size)},
    };
}

// Each call draws a new random nonce. The progress record of a file is sealed repeatedly under one
// key and one binding, and repeating a nonce under the same key would break the cipher's secrecy
// and authentication.
QString protect(const QJsonObject &record, const QByteArray &key_bytes, const QByteArray &binding)
{
    if (key_bytes.size() != kKeyBytes || !crypto::sodium_ready())
        return {};
    const QByteArray nonce = crypto::relay_random_bytes(crypto::kXChaChaNonceBytes);
    if (nonce.size() != crypto::kXChaChaNonceBytes)
        return {};
    return detail::protect_with_nonce(record, key_bytes, binding, nonce);
}

// Reverses protect_with_nonce(), with the size and prefix checks placed before any decoding or
// decryption. Text that authenticates but does not hold a JSON object gets the same message as a
// wrong key.
std::optional<QJsonObject> unprotect(const QString &text, const QByteArray &key_bytes,
                                     const QByteArray &binding, QString *error)
{
    const auto refuse = [error]() -> std::optional<QJsonObject> {
        if (error)
            *error = QStringLiteral("Cloud staging recovery could not be authenticated.");
        return std::nullopt;
    };
    if (key_bytes.size() != kKeyBytes || !crypto::sodium_ready())
        return refuse();
    if (!text.startsWith(kPrefix) || text.size() > kCloudUploadStagingTextLimit)
        return refuse();
    // The prefix test has passed, so the slice starts within the text.
    const QByteArray sealed = desktop::relay::relay_base64url_decode_strict(
        text.sliced(kPrefix.size()));
    // A nonce of 24 bytes and a tag of 16 make 40 the minimum, and first() and sliced() below need
    // at least the nonce to be present. Exactly 40 bytes would mean an empty plaintext, which then
    // fails as JSON.
    if (sealed.size() < crypto::kXChaChaNonceBytes + crypto::kXChaChaTagBytes)
        return refuse();
    // The binding has to match byte for byte, so a record copied to another file, kind or segment
    // fails here even under the right key.
    std::optional<QByteArray> plain = crypto::xchacha20poly1305_open(
        key_bytes, QByteArrayView(sealed).first(crypto::kXChaChaNonceBytes), binding,
        QByteArrayView(sealed).sliced(crypto::kXChaChaNonceBytes));
    if (!plain)
        return refuse();
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(*plain, &parse_error);
    // Overwrites the decrypted buffer before the parse result is examined, so the refusal path is
    // covered too. The parsed document has its own copy of the values.
    plain->fill('\0');
    if (parse_error.error != QJsonParseError::NoError || !document.isObject())
        return refuse();
    if (error)
        error->clear();
    return document.object();
}

} // namespace

namespace detail {

// QJsonObject orders its keys itself, so equal inputs give equal bytes whatever order they are
// inserted in. The progress record and segment 0 both use index 0; only the kind keeps their
// bindings apart.
QByteArray cloud_upload_staging_binding(const CloudUploadStagingIdentity &identity,
                                        const QString &kind, quint64 index)
{
    const QJsonObject object{
        {staging_key("identity"), identity_json(identity)},
        {staging_key("kind"), kind},
        {staging_key("index"), QString::number(index)},
    };
    return QByteArray(crypto::labels::kCloudStagingBinding.data(),
                      qsizetype(crypto::labels::kCloudStagingBinding.size()))
           + QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Repeats the checks of protect() because it can also be called directly. The nonce is not secret
// and is placed in front, where unprotect() splits it off. A segment record is 141 bytes of JSON,
// 157 with the tag and 181 with the nonce, before base64url and the prefix.
QString protect_with_nonce(const QJsonObject &record, const QByteArray &key_bytes,
                           const QByteArray &binding, const QByteArray &nonce)
{
    if (key_bytes.size() != kKeyBytes || nonce.size() != crypto::kXChaChaNonceBytes
        || !crypto::sodium_ready())
        return {};
    QByteArray plain = QJsonDocument(record).toJson(QJsonDocument::Compact);
    const QByteArray sealed = crypto::xchacha20poly1305_seal(key_bytes, nonce, binding, plain);
    // Overwritten before the result is tested, so a failed seal leaves no plaintext in this buffer
    // either.
    plain.fill('\0');
    if (sealed.isEmpty())
        return {};
    return kPrefix + desktop::relay::relay_base64url_encode(nonce + sealed);
}

} // namespace detail

// A checkpoint with attempt 2 is still copied here; valid() refuses it once the identity is used.
CloudUploadStagingIdentity cloud_upload_staging_identity(const CloudCheckpoint &checkpoint)
{
    CloudUploadStagingIdentity identity;
    identity.transfer_id = checkpoint.transfer_id;
    identity.file_id = checkpoint.file_id;
    identity.owner_identity = checkpoint.owner_identity;
    identity.source_identity = checkpoint.source_identity;
    identity.generation = checkpoint.generation;
    identity.attempt = checkpoint.attempt;
    identity.frames_per_segment = checkpoint.frames_per_segment;
    identity.file_ordinal = checkpoint.file_ordinal;
    identity.logical_size = checkpoint.logical_size;
    return identity;
}

// Compares the same JSON that goes into the binding, so two identities match exactly when they
// would open each other's records. Two equal but invalid identities do not match.
bool cloud_upload_staging_identity_matches(const CloudUploadStagingIdentity &a,
                                           const CloudUploadStagingIdentity &b)
{
    return valid(a) && valid(b) && identity_json(a) == identity_json(b);
}

QString cloud_upload_staging_segment_text(const CloudUploadStagingSegment &segment,
                                          const QByteArray &key_bytes)
{
    // Indexes start at 0: with 4 segments, 0 to 3 are accepted and 4 is refused.
    if (!valid(segment.identity) || segment.segment >= segment_count(segment.identity)
        || !staging_lower_hex(segment.sha512, 128))
        return {};
    return protect(QJsonObject{{staging_key("sha512"), QString::fromLatin1(segment.sha512)}}, key_bytes,
                   detail::cloud_upload_staging_binding(segment.identity, kSegmentKind,
                                                        segment.segment));
}

std::optional<CloudUploadStagingSegment>
cloud_upload_staging_segment(const QString &text, const QByteArray &key_bytes,
                             const CloudUploadStagingIdentity &identity, quint64 segment,
                             QString *error)
{
    if (!valid(identity))
        return std::nullopt;
    const auto record = unprotect(
        text, key_bytes, detail::cloud_upload_staging_binding(identity, kSegmentKind, segment),
        error);
    if (!record)
        return std::nullopt;
    // A missing or non-string value reads as an empty string and fails the length test below.
    const QByteArray digest = record->value(staging_key("sha512")).toString().toLatin1();
    if (!staging_lower_hex(digest, 128) || segment >= segment_count(identity))
        return std::nullopt;
    // The identity and index returned are the caller's own; the successful opening has shown that
    // the record was sealed for them.
    return CloudUploadStagingSegment{identity, segment, digest};
}

QString cloud_upload_staging_progress_text(const CloudUploadStagingProgress &progress,
                                           const QByteArray &key_bytes)
{
    if (!cloud_upload_staging_progress_is_valid(progress))
        return {};
    return protect(
        QJsonObject{
            {staging_key("next_staged_segment"), QString::number(progress.next_staged_segment)},
            {staging_key("commitment_chain"), progress.commitment_chain},
        },
        key_bytes, detail::cloud_upload_staging_binding(progress.identity, kProgressKind, 0));
}

std::optional<CloudUploadStagingProgress>
cloud_upload_staging_progress(const QString &text, const QByteArray &key_bytes,
                              const CloudUploadStagingIdentity &identity, QString *error)
{
    if (!valid(identity))
        return std::nullopt;
    const auto record = unprotect(
        text, key_bytes, detail::cloud_upload_staging_binding(identity, kProgressKind, 0), error);
    if (!record)
        return std::nullopt;
    const QString next_text = record->value(staging_key("next_staged_segment")).toString();
    bool ok = false;
    const quint64 next = next_text.toULongLong(&ok, 10);
    // Only the spelling QString::number() produces is accepted: "007" parses to 7, but 7 prints as
    // "7", so the record is refused.
    if (!ok || QString::number(next) != next_text)
        return std::nullopt;
    CloudUploadStagingProgress progress{identity, next,
                                        record->value(staging_key("commitment_chain")).toString()};
    if (!cloud_upload_staging_progress_is_valid(progress))
        return std::nullopt;
    return progress;
}

// Used before sealing and after opening, so both directions keep the same rules.
// next_staged_segment may equal the segment count, which means that all are staged: with 4
// segments, 0 to 4 are valid.
bool cloud_upload_staging_progress_is_valid(const CloudUploadStagingProgress &progress)
{
    if (!valid(progress.identity)
        || progress.next_staged_segment > segment_count(progress.identity))
        return false;
    const QByteArray chain = progress.commitment_chain.toLatin1();
    // Converting to Latin-1 may drop or replace characters outside that set, so the length of the
    // original string is tested as well as the converted bytes.
    if (!staging_lower_hex(chain, 64) || progress.commitment_chain.size() != 64)
        return false;
    // With nothing staged yet the chain has to be its starting value of 64 '0' characters; any
    // other chain at position 0 is refused.
    return progress.next_staged_segment != 0 || chain == QByteArray(64, '0');
}

} // namespace vorlen::native
