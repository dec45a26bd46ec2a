/*
 * Reads one page of a download plan from a reply object. The object version acts as a gate, and
 * once it passes, the other fields are filled with fallbacks where needed. The paging fields must
 * be read in order: the default next index builds on the start index and the listed blocks, and
 * the default for the more flag builds on the next index and the block count.
 */
#include "desktop_client/vault/vault_prepare_download_result.h"

#include "desktop_client/vault/vault_json_readers.h"

#include <QJsonArray>

#include <limits>

namespace vorlen::desktop::vault {

namespace {

VaultDownloadBlock download_block_from_json(const QJsonObject &o)
{
    VaultDownloadBlock block;
    block.block_index = json_strict_int_or(o, QStringLiteral("block_index"), 0);
    block.blob_guid = json_plain_string(o, QStringLiteral("blob_guid"));
    // Tolerant parsing corrects common encoding mistakes, such as a stray percent sign, instead of
    // refusing the URL. A value that is not a string gives an empty URL.
    block.url = QUrl(o.value(QStringLiteral("url")).toString(), QUrl::TolerantMode);
    block.method = json_string_or(o, QStringLiteral("method"), QStringLiteral("GET"));
    block.plain_byte_size = json_generic_int64(o.value(QStringLiteral("plain_byte_size")));
    block.cipher_byte_size = json_generic_int64(o.value(QStringLiteral("cipher_byte_size")));
    block.expires_in_seconds = json_generic_int64(o.value(QStringLiteral("expires_in_seconds")));
    return block;
}

} // namespace

VaultPrepareDownloadResult prepared_download_from_json(const QJsonObject &o)
{
    VaultPrepareDownloadResult r;
    // The 64-bit variable lets the range be checked before narrowing, so the later cast to int
    // cannot overflow.
    qint64 object_version = 0;
    if (!json_integral_number_in_range(o.value(QStringLiteral("object_version")), 1,
                                       std::numeric_limits<int>::max(), &object_version)) {
        r.error = QStringLiteral("Vault download response has an invalid object version.");
        return r;
    }
    r.ok = true;
    r.vault_id = json_plain_string(o, QStringLiteral("vault_id"));
    r.object_id = json_plain_string(o, QStringLiteral("object_id"));
    r.object_version = static_cast<int>(object_version);
    r.parent_object_id = json_plain_string(o, QStringLiteral("parent_object_id"));
    r.object_kind = json_plain_string(o, QStringLiteral("object_kind"));
    r.name = json_plain_string(o, QStringLiteral("name"));
    r.mime_type = json_plain_string(o, QStringLiteral("mime_type"));
    r.plain_byte_size = json_generic_int64(o.value(QStringLiteral("plain_byte_size")));
    r.block_size_bytes = json_generic_int64(o.value(QStringLiteral("block_size_bytes")));
    r.block_count = json_strict_int_or(o, QStringLiteral("block_count"), 0);
    r.start_block_index = json_int_or(o, QStringLiteral("start_block_index"), 0);

    const QJsonValue blocks = o.value(QStringLiteral("blocks"));
    // Counts array elements of every type, while the loop at the end keeps only objects. With
    // start 50 and 25 elements, one of them null, the default next index is 75 although 24 blocks
    // are stored.
    const qsizetype listed_blocks = blocks.isArray() ? blocks.toArray().size() : 0;
    const qint64 default_next = qint64(r.start_block_index) + listed_blocks;
    // Start 2147483640 plus 25 blocks is 2147483665, which is held at 2147483647 here instead of
    // overflowing an int.
    const int bounded_next = default_next > std::numeric_limits<int>::max()
                                 ? std::numeric_limits<int>::max()
                                 : static_cast<int>(default_next);
    r.next_block_index = json_int_or(o, QStringLiteral("next_block_index"), bounded_next);
    const QJsonValue more = o.value(QStringLiteral("has_more_blocks"));
    // Without a real boolean the answer comes from the indexes: next 25 of 60 blocks means more,
    // next 60 of 60 means none.
    r.has_more_blocks = more.isBool() ? more.toBool() : r.next_block_index < r.block_count;

    r.wrapped_file_key_b64 = json_plain_string(o, QStringLiteral("wrapped_file_key_b64"));
    r.key_wrap_version = json_strict_int_or(o, QStringLiteral("key_wrap_version"), 1);
    r.file_key_wrap_mode = json_plain_string(o, QStringLiteral("file_key_wrap_mode"));
    r.vault_intake_key_algorithm =
        json_int_or(o, QStringLiteral("vault_intake_key_algorithm"), 0);

    const auto format = o.constFind(QStringLiteral("encrypted_file_format"));
    // Presence and shape are recorded separately, so a key holding null or a string can be told
    // from an absent key.
    r.has_encrypted_file_format = format != o.constEnd();
    r.encrypted_file_format_is_object = r.has_encrypted_file_format && format->isObject();
    if (r.encrypted_file_format_is_object)
        r.encrypted_file_format = encrypted_file_format_from_json(format->toObject());

    const QJsonValue metadata = o.value(QStringLiteral("encrypted_metadata"));
    if (metadata.isObject() && !metadata.toObject().isEmpty()) {
        r.has_encrypted_metadata = true;
        r.encrypted_metadata = encrypted_metadata_from_json(metadata.toObject());
    }

    for (const QJsonValue &element : blocks.toArray()) {
        if (element.isObject())
            r.blocks.push_back(download_block_from_json(element.toObject()));
    }
    return r;
}

} // namespace vorlen::desktop::vault
