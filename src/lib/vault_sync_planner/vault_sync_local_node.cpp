#include "vault_sync_planner/vault_sync_types.h"

#include "desktop_client/vault_sync/vault_sync_filesystem.h"

namespace vorlen::desktop::vault_sync {

QString LocalNode::fingerprint() const
{
    if (const SetTexts *texts = set_texts_.constData(); texts != nullptr && texts->fingerprint_set)
        return texts->fingerprint;
    if (!fingerprint_from_numbers_)
        return QString();
    if (is_directory)
        return QStringLiteral("dir");
    return local_fingerprint(size, last_modified_ms);
}

bool LocalNode::fingerprint_equals(const QString &text) const
{
    if (const SetTexts *texts = set_texts_.constData(); texts != nullptr && texts->fingerprint_set)
        return texts->fingerprint == text;
    if (!fingerprint_from_numbers_)
        return text.isEmpty();
    if (is_directory)
        return text == QLatin1String("dir");
    return local_fingerprint_equals(text, size, last_modified_ms);
}

bool LocalNode::fingerprint_equals(const VaultSyncTrackedRow &row) const
{
    if (!row.local_fingerprint_from_numbers())
        return fingerprint_equals(row.local_fingerprint());
    const SetTexts *texts = set_texts_.constData();
    if (texts != nullptr && texts->fingerprint_set)
        return row.local_fingerprint_equals(texts->fingerprint);
    // The row's is a file's "size:modified_ms" of usable numbers, which two other numbers never
    // give, nor a folder's "dir" nor the empty text of no fingerprint.
    return fingerprint_from_numbers_ && !is_directory && size == row.local_size
        && last_modified_ms == row.local_last_modified_ms;
}

void LocalNode::set_fingerprint(const QString &text)
{
    SetTexts &texts = set_texts();
    texts.fingerprint = text;
    texts.fingerprint_set = true;
    fingerprint_from_numbers_ = false;
}

void LocalNode::set_fingerprint_from_numbers()
{
    fingerprint_from_numbers_ = true;
    const SetTexts *texts = set_texts_.constData();
    if (texts == nullptr || !texts->fingerprint_set)
        return;
    set_texts().fingerprint = QString();
    set_texts().fingerprint_set = false;
    drop_empty_set_texts();
}

bool LocalNode::holds_fingerprint_text() const
{
    const SetTexts *texts = set_texts_.constData();
    return texts != nullptr && texts->fingerprint_set;
}

const QString &LocalNode::content_sha256() const
{
    static const QString none;
    const SetTexts *texts = set_texts_.constData();
    return texts != nullptr ? texts->content_sha256 : none;
}

void LocalNode::set_content_sha256(const QString &digest)
{
    if (digest.isNull() && set_texts_.constData() == nullptr)
        return;
    set_texts().content_sha256 = digest;
    drop_empty_set_texts();
}

// The identity the three numbers an entry keeps stand for.
static VaultSyncNativePathIdentity vault_sync_node_identity(
    const std::array<std::uint64_t, 3> &numbers)
{
    return { numbers[0], numbers[1], numbers[2] };
}

QString LocalNode::native_identity() const
{
    if (native_identity_from_numbers_)
        return vault_sync_native_path_identity_string(vault_sync_node_identity(native_identity_));
    const SetTexts *texts = set_texts_.constData();
    return texts != nullptr ? texts->native_identity : QString();
}

bool LocalNode::native_identity_equals(const QString &text) const
{
    if (native_identity_from_numbers_)
        return vault_sync_native_path_identity_string_equals(
            text, vault_sync_node_identity(native_identity_));
    const SetTexts *texts = set_texts_.constData();
    return texts != nullptr ? texts->native_identity == text : text.isEmpty();
}

bool LocalNode::native_identity_equals(const VaultSyncTrackedRow &row) const
{
    if (native_identity_from_numbers_)
        return row.local_native_identity_equals(vault_sync_node_identity(native_identity_));
    // The row keeps numbers only for a text they give back, which is never one kept here.
    const SetTexts *texts = set_texts_.constData();
    return row.local_native_identity_equals(texts != nullptr ? texts->native_identity : QString());
}

std::optional<VaultSyncNativePathIdentity> LocalNode::native_identity_numbers() const
{
    if (native_identity_from_numbers_)
        return vault_sync_node_identity(native_identity_);
    const SetTexts *texts = set_texts_.constData();
    if (texts == nullptr || texts->native_identity.isNull())
        return std::nullopt;
    return vault_sync_native_path_identity_from_string(texts->native_identity);
}

void LocalNode::set_native_identity(const QString &text)
{
    if (const auto identity = vault_sync_native_path_identity_from_exact_string(text)) {
        set_native_identity(*identity);
        return;
    }
    // Another form keeps its text as it came, and an empty one its nullness.
    native_identity_from_numbers_ = false;
    native_identity_ = {};
    if (text.isNull() && set_texts_.constData() == nullptr)
        return;
    set_texts().native_identity = text;
    drop_empty_set_texts();
}

void LocalNode::set_native_identity(const VaultSyncNativePathIdentity &identity)
{
    native_identity_from_numbers_ = true;
    native_identity_ = { identity.volume_id, identity.object_id_high, identity.object_id_low };
    if (const SetTexts *texts = set_texts_.constData();
        texts != nullptr && !texts->native_identity.isNull()) {
        set_texts().native_identity = QString();
        drop_empty_set_texts();
    }
}

void LocalNode::set_native_identity(const VaultSyncTrackedRow &row)
{
    if (row.local_native_identity_from_numbers())
        set_native_identity(*row.local_native_identity_numbers());
    else
        set_native_identity(row.local_native_identity());
}

bool LocalNode::holds_native_identity_text() const
{
    const SetTexts *texts = set_texts_.constData();
    return texts != nullptr && !texts->native_identity.isNull();
}

LocalNode::SetTexts &LocalNode::set_texts()
{
    if (set_texts_.constData() == nullptr)
        set_texts_ = new SetTexts;
    return *set_texts_.data();
}

void LocalNode::drop_empty_set_texts()
{
    const SetTexts *texts = set_texts_.constData();
    if (texts != nullptr && !texts->fingerprint_set && texts->content_sha256.isNull()
        && texts->native_identity.isNull())
        set_texts_.reset();
}

} // namespace vorlen::desktop::vault_sync
