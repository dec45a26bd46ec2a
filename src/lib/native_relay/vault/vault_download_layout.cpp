#include "native_relay/vault/vault_download_layout.h"

#include "client_side_crypto/crypto_labels.h"
#include "crypto_hash/digest.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_download_auth.h"
#include "native_relay/vault/vault_transfer_requests.h"
#include "native_relay/vault/vault_transfer_worker.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <limits>
#include <stdexcept>

namespace vorlen::desktop::vault {

namespace {

const QString kIncomplete = QStringLiteral("Vault download metadata is incomplete or unavailable.");

[[noreturn]] void layout_fail(const QString &text)
{
    throw std::runtime_error(text.toStdString());
}

std::int64_t layout_plain_size(std::int64_t total, std::int64_t index)
{
    const std::int64_t rest = total - index * kVaultDownloadBlockSize;
    return std::clamp<std::int64_t>(rest, 0, kVaultDownloadBlockSize);
}

QByteArray big_endian(std::uint64_t value)
{
    QByteArray bytes(8, '\0');
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
    return bytes;
}

bool same_page_identity(const VaultPrepareDownloadResult &a, const VaultPrepareDownloadResult &b)
{
    const auto &f = a.encrypted_file_format;
    const auto &g = b.encrypted_file_format;
    return a.vault_id == b.vault_id && a.object_id == b.object_id
        && a.object_version == b.object_version && a.plain_byte_size == b.plain_byte_size
        && a.block_size_bytes == b.block_size_bytes && a.block_count == b.block_count
        && a.wrapped_file_key_b64 == b.wrapped_file_key_b64
        && a.key_wrap_version == b.key_wrap_version && a.file_key_wrap_mode == b.file_key_wrap_mode
        && a.vault_intake_key_algorithm == b.vault_intake_key_algorithm
        && a.has_encrypted_file_format == b.has_encrypted_file_format
        && a.encrypted_file_format_is_object == b.encrypted_file_format_is_object
        && f.format_id == g.format_id && f.format_version == g.format_version
        && f.chunk_nonce_scheme == g.chunk_nonce_scheme
        && f.manifest_auth_algorithm == g.manifest_auth_algorithm
        && f.manifest_auth_tag_b64 == g.manifest_auth_tag_b64;
}

} // namespace

bool retryable_prepare_download_failure(const VaultPrepareDownloadResult &reply)
{
    const int status = reply.http_status;
    if (status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599))
        return true;
    if (status == 0)
        return !reply.error.trimmed().isEmpty();
    return vault_transfer_error_is_retryable_transient(reply.error);
}

std::optional<QString> validate_prepared_download_page(const VaultPrepareDownloadResult &page,
    const VaultPrepareDownloadResult &first, int expected_start,
    std::vector<VaultDownloadBlock> &blocks, std::int64_t &plain_bytes)
{
    blocks.clear();
    plain_bytes = 0;
    const std::int64_t plain = page.plain_byte_size;
    const std::int64_t block = page.block_size_bytes;
    const std::int64_t count = page.block_count;
    if (count < 1 || plain < 0 || block < 1 || block > kVaultDownloadBlockSize
        || plain > kVaultDownloadMaxPlainSize || block != kVaultDownloadBlockSize
        || count > kVaultDownloadMaxBlocks || expected_start < 0)
        return kIncomplete;
    const std::int64_t needed = plain == 0 ? 1 : (plain + block - 1) / block;
    if (count != needed)
        return kIncomplete;
    if (page.start_block_index != expected_start || page.start_block_index >= count)
        return kIncomplete;
    if (!same_page_identity(page, first))
        return kIncomplete;
    const std::int64_t listed = static_cast<std::int64_t>(page.blocks.size());
    if (listed < 1 || page.next_block_index != expected_start + listed
        || page.next_block_index > count)
        return kIncomplete;
    if (page.has_more_blocks ? page.next_block_index >= count : page.next_block_index != count)
        return kIncomplete;
    std::int64_t sum = 0;
    for (std::int64_t k = 0; k < listed; ++k) {
        const VaultDownloadBlock &b = page.blocks[static_cast<std::size_t>(k)];
        const std::int64_t index = expected_start + k;
        if (b.block_index != index || b.plain_byte_size > kVaultDownloadBlockSize
            || b.plain_byte_size != layout_plain_size(plain, index)
            || b.cipher_byte_size != b.plain_byte_size + 16
            || sum > std::numeric_limits<std::int64_t>::max() - b.plain_byte_size)
            return kIncomplete;
        sum += b.plain_byte_size;
    }
    blocks = page.blocks;
    plain_bytes = sum;
    return std::nullopt;
}

struct VaultDownloadLayoutDigest::Impl
{
    crypto::Digest digest {crypto::HashAlgorithm::Sha256};
    bool ok = true;

    void feed(QByteArrayView bytes)
    {
        if (!digest.update(bytes))
            ok = false;
    }
};

VaultDownloadLayoutDigest::VaultDownloadLayoutDigest(const QString &object_id,
    std::uint64_t plain_size, std::uint64_t block_size, std::uint64_t block_count)
    : d(std::make_unique<Impl>())
{
    const auto label = crypto::labels::kVaultDownloadLayoutDigest;
    d->feed(QByteArrayView(label.data(), static_cast<qsizetype>(label.size())));
    const QByteArray id = object_id.toUtf8();
    d->feed(big_endian(static_cast<std::uint64_t>(id.size())));
    d->feed(id);
    d->feed(big_endian(plain_size));
    d->feed(big_endian(block_size));
    d->feed(big_endian(block_count));
}

VaultDownloadLayoutDigest::~VaultDownloadLayoutDigest() = default;

void VaultDownloadLayoutDigest::add_block(
    std::uint64_t index, std::uint64_t plain_size, std::uint64_t cipher_size)
{
    d->feed(big_endian(index));
    d->feed(big_endian(plain_size));
    d->feed(big_endian(cipher_size));
}

QString VaultDownloadLayoutDigest::finish()
{
    const auto value = d->ok ? d->digest.finalize() : std::nullopt;
    if (!value)
        layout_fail(QStringLiteral("Could not hash the Vault download layout."));
    return QString::fromLatin1(value->toBase64());
}

QString vault_download_checkpoint_descriptor_json(const VaultPrepareDownloadResult &layout)
{
    const auto &f = layout.encrypted_file_format;
    // QJsonObject writes its keys in ascending order.
    const QJsonObject object {
        {QStringLiteral("chunk_nonce_scheme"), f.chunk_nonce_scheme},
        {QStringLiteral("format_id"), f.format_id},
        {QStringLiteral("format_version"), f.format_version},
        {QStringLiteral("manifest_auth_algorithm"), f.manifest_auth_algorithm},
        {QStringLiteral("manifest_auth_tag_b64"), f.manifest_auth_tag_b64},
        {QStringLiteral("object_id"), layout.object_id},
        {QStringLiteral("object_version"), layout.object_version},
    };
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

VaultPrepareDownloadRequest vault_download_page_request(
    const VaultDownloadTransferRequest &request, int start_block, bool first_page)
{
    VaultPrepareDownloadRequest page;
    page.object_id = request.object_id;
    page.scope_object_id = request.scope_object_id.trimmed();
    page.start_block_index = start_block;
    page.max_blocks = kVaultDownloadPageBlocks;
    page.expected_encrypted_file_format = request.expected_file_format;
    page.has_expected_encrypted_file_format = request.has_authenticated_format_expectation;
    page.expected_object_version = request.expected_object_version;
    page.has_expected_object_version = !first_page || request.expected_object_version > 0;
    return page;
}

VaultDownloadLayoutProof prove_vault_download_layout(VaultClient &client,
    const VaultDownloadTransferRequest &request, const std::function<bool()> &should_stop,
    VaultTransferSnapshot &snapshot, int &failure_retryable)
{
    const auto ask = [&](int start, bool first) {
        VaultPrepareDownloadResult reply = client.prepare_download(
            request.vault_id, vault_download_page_request(request, start, first));
        if (!reply.ok) {
            snapshot.http_status = reply.http_status;
            snapshot.error_code = reply.error_code;
            snapshot.error_category = reply.error_category;
            if (retryable_prepare_download_failure(reply))
                failure_retryable = 1;
            const QString text = reply.error.trimmed();
            layout_fail(text.isEmpty() ? QStringLiteral("Could not prepare Vault download.") : text);
        }
        return reply;
    };
    const auto page_checks = [&](const VaultPrepareDownloadResult &reply) {
        if (auto e = validate_prepared_download_object_id(reply, request.object_id))
            layout_fail(*e);
        if (auto e = validate_prepared_download_object_version(reply, request.expected_object_version))
            layout_fail(*e);
        if (auto e = validate_authenticated_download_format_expectation(
                reply, request.expected_file_format, request.has_authenticated_format_expectation))
            layout_fail(*e);
        if (auto e = validate_v1_prepared_download_metadata_commitment(reply,
                VaultObjectUuid(request.object_id), request.vault_key, request.intake_key_context))
            layout_fail(*e);
    };

    VaultDownloadLayoutProof proof;
    proof.layout = ask(0, true);
    if (auto e = validate_prepared_download_encrypted_file_format(proof.layout))
        layout_fail(*e);
    page_checks(proof.layout);
    const VaultPrepareDownloadResult &layout = proof.layout;
    proof.file_key = unwrap_vault_download_file_key(request.vault_key, request.intake_key_context,
        VaultFileKeyWrapMode(layout.file_key_wrap_mode), VaultKeyWrapVersion(layout.key_wrap_version),
        VaultIntakeKeyAlgorithm(layout.vault_intake_key_algorithm),
        VaultWrappedFileKeyB64(layout.wrapped_file_key_b64));

    const QByteArray tag_bytes
        = QByteArray::fromBase64(layout.encrypted_file_format.manifest_auth_tag_b64.toLatin1());
    const QUuid uuid = QUuid::fromString(layout.object_id.trimmed());
    if (tag_bytes.size() != 32 || uuid.isNull() || layout.plain_byte_size < 0
        || layout.plain_byte_size > kVaultDownloadMaxPlainSize || layout.block_count < 1
        || layout.block_count > kVaultDownloadMaxBlocks)
        layout_fail(QStringLiteral("Vault V1 download format is invalid."));
    {
        // The totals are checked against each other before the manifest sees them, so a
        // disagreeing block count gets this system's text.
        std::vector<VaultDownloadBlock> first_blocks;
        std::int64_t first_bytes = 0;
        if (auto e = validate_prepared_download_page(layout, layout, 0, first_blocks, first_bytes))
            layout_fail(*e);
    }
    vorlen::vault::Tag32 tag {};
    std::copy(tag_bytes.begin(), tag_bytes.end(), tag.begin());
    vorlen::vault::Array16 object_bytes {};
    const QByteArray rfc = uuid.toRfc4122();
    std::copy(rfc.begin(), rfc.end(), object_bytes.begin());
    const auto plain_size = static_cast<std::uint64_t>(layout.plain_byte_size);
    const auto block_count = static_cast<std::uint64_t>(layout.block_count);
    vorlen::vault::VaultV1ManifestAuthAccumulator accumulator(proof.file_key, object_bytes,
        plain_size, plain_size + 16 * block_count,
        static_cast<std::uint64_t>(layout.block_size_bytes), block_count);
    VaultDownloadLayoutDigest digest(layout.object_id, plain_size,
        static_cast<std::uint64_t>(layout.block_size_bytes), block_count);

    VaultPrepareDownloadResult page = layout;
    int start = 0;
    for (;;) {
        if (should_stop && should_stop()) {
            proof.stopped = true;
            proof.file_key.fill(0);
            return proof;
        }
        std::vector<VaultDownloadBlock> blocks;
        std::int64_t plain_bytes = 0;
        if (auto e = validate_prepared_download_page(page, layout, start, blocks, plain_bytes))
            layout_fail(*e);
        for (const VaultDownloadBlock &b : blocks) {
            accumulator.add_block({static_cast<std::uint64_t>(b.block_index),
                static_cast<std::uint64_t>(b.plain_byte_size),
                static_cast<std::uint64_t>(b.cipher_byte_size)});
            digest.add_block(static_cast<std::uint64_t>(b.block_index),
                static_cast<std::uint64_t>(b.plain_byte_size),
                static_cast<std::uint64_t>(b.cipher_byte_size));
        }
        if (!page.has_more_blocks)
            break;
        start = page.next_block_index;
        page = ask(start, false);
        page_checks(page);
    }
    if (!accumulator.finalize_and_verify(tag))
        layout_fail(QStringLiteral("Vault V1 manifest authentication failed."));
    proof.layout_digest_b64 = digest.finish();
    return proof;
}

} // namespace vorlen::desktop::vault
