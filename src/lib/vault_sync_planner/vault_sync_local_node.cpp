#include "vault_sync_planner/vault_sync_types.h"

#include "desktop_client/state/desktop_text_arena.h"
#include "desktop_client/vault_sync/vault_sync_filesystem.h"

namespace vorlen::desktop::vault_sync {

namespace {

// A scanned name never holds a '/': one that does is never the tail and is kept as it is.
QStringView local_path_tail(QStringView path)
{
    return path.sliced(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

LocalFolderPath::LocalFolderPath(const QString &path)
{
    if (path.isNull())
        return;
    auto *held = new Held;
    held->path = path;
    held_.reset(held);
}

const QString &LocalFolderPath::path() const
{
    static const QString none;
    return held_ ? held_->path : none;
}

void LocalNode::set_relative_path(const QString &path)
{
    if (name_is_tail_) {
        if (!path.isNull() && local_path_tail(path) == path_tail()) {
            relative_path_ = path;
            return;
        }
        // A copy of its own, not a view that would keep the old path with it.
        const QString name = path_tail().toString();
        relative_path_ = path;
        set_name(name);
        return;
    }
    relative_path_ = path;
    if (const SetTexts *texts = set_texts_.constData(); texts != nullptr && !texts->name.isNull()) {
        // The new path may end in the name, which then needs no text of its own.
        const QString name = texts->name;
        set_name(name);
    }
}

QString LocalNode::name() const
{
    if (name_is_tail_)
        return desktop_text_tail(relative_path_, path_tail().size());
    const SetTexts *texts = set_texts_.constData();
    return texts != nullptr ? texts->name : QString();
}

void LocalNode::set_name(const QString &name)
{
    // A null name is none; an empty one is the tail only of a path that is a text.
    name_is_tail_ = !name.isNull() && !relative_path_.isNull() && path_tail() == name;
    if (!name_is_tail_ && !name.isNull()) {
        set_texts().name = name;
        return;
    }
    if (const SetTexts *texts = set_texts_.constData(); texts != nullptr && !texts->name.isNull()) {
        set_texts().name = QString();
        drop_empty_set_texts();
    }
}

bool LocalNode::holds_name_text() const
{
    const SetTexts *texts = set_texts_.constData();
    return texts != nullptr && !texts->name.isNull();
}

QStringView LocalNode::path_tail() const
{
    return local_path_tail(relative_path_);
}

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
    if (digest.isNull()) {
        const SetTexts *texts = set_texts_.constData();
        if (texts == nullptr || texts->content_sha256.isNull())
            return;
        set_texts().content_sha256 = QString();
        drop_empty_set_texts();
        return;
    }
    set_texts().content_sha256 = digest;
}

QString LocalNode::native_identity() const
{
    if (native_identity_from_numbers_)
        return vault_sync_native_path_identity_string(vault_sync_native_identity_of_pair(native_identity_));
    const SetTexts *texts = set_texts_.constData();
    return texts != nullptr ? texts->native_identity : QString();
}

bool LocalNode::native_identity_equals(const QString &text) const
{
    if (native_identity_from_numbers_)
        return vault_sync_native_path_identity_string_equals(
            text, vault_sync_native_identity_of_pair(native_identity_));
    const SetTexts *texts = set_texts_.constData();
    return texts != nullptr ? texts->native_identity == text : text.isEmpty();
}

bool LocalNode::native_identity_equals(const VaultSyncTrackedRow &row) const
{
    if (native_identity_from_numbers_)
        return row.local_native_identity_equals(vault_sync_native_identity_of_pair(native_identity_));
    // Each keeps numbers only for an identity without a middle number whose text they give
    // back, and the text otherwise: texts are compared where this one keeps one.
    const SetTexts *texts = set_texts_.constData();
    return row.local_native_identity_equals(texts != nullptr ? texts->native_identity : QString());
}

bool LocalNode::replaced_since(const VaultSyncTrackedRow &row) const
{
    if (is_directory || native_identity_equals(row))
        return false;
    const std::optional<VaultSyncNativePathIdentity> here = native_identity_numbers();
    const std::optional<VaultSyncNativePathIdentity> tracked = row.local_native_identity_numbers();
    // A volume numbered anew (a disk mounted again) says nothing about the file.
    return here && tracked && here->volume_id == tracked->volume_id
        && (here->object_id_high != tracked->object_id_high
            || here->object_id_low != tracked->object_id_low);
}

std::optional<VaultSyncNativePathIdentity> LocalNode::native_identity_numbers() const
{
    if (native_identity_from_numbers_)
        return vault_sync_native_identity_of_pair(native_identity_);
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
    const auto pair = vault_sync_native_identity_pair(identity);
    if (!pair) {
        // Never from this system's file systems: kept as its text, as another form is.
        native_identity_from_numbers_ = false;
        native_identity_ = {};
        set_texts().native_identity = vault_sync_native_path_identity_string(identity);
        return;
    }
    native_identity_from_numbers_ = true;
    native_identity_ = *pair;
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
        && texts->name.isNull() && texts->native_identity.isNull())
        set_texts_.reset();
}

} // namespace vorlen::desktop::vault_sync
