#include "vault_sync_planner/vault_sync_types.h"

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
    if (texts->content_sha256.isNull()) {
        set_texts_.reset();
        return;
    }
    set_texts().fingerprint = QString();
    set_texts().fingerprint_set = false;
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
    const SetTexts *texts = set_texts_.constData();
    if (digest.isNull() && (texts == nullptr || !texts->fingerprint_set)) {
        set_texts_.reset();
        return;
    }
    set_texts().content_sha256 = digest;
}

LocalNode::SetTexts &LocalNode::set_texts()
{
    if (set_texts_.constData() == nullptr)
        set_texts_ = new SetTexts;
    return *set_texts_.data();
}

} // namespace vorlen::desktop::vault_sync
