#pragma once

// The receipts of a root's completed uploads, waiting for its next pass. A large first sync
// completes tens of thousands of uploads between two passes, and a receipt not kept is a file
// that pass reads again: each is held in under 192 bytes, where a hash of texts took 670.

#include "desktop_agent/vault_sync/pass/vault_sync_identity_numbers.h"
#include "desktop_client/transfers/desktop_upload_source.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vorlen::desktop::vault_sync {

// What one of this agent's completed uploads read and sent. While the local file is still the
// one the upload read (the same identity), its digest stands for the file's content.
struct VaultSyncUploadReceipt
{
    QString object_id;
    // Lower-case hex.
    QString sha256;
    DesktopUploadSourceIdentity identity;
};

class VaultSyncUploadReceipts
{
public:
    // Replaces the path's receipt. False, holding none for the path, for a receipt not of the
    // form held here (a digest that is not 64 hex digits, an identity a local scan does not
    // take, an empty object id): without one the next pass reads the file, as it would anyway.
    bool insert(const QString &relative_path, const VaultSyncUploadReceipt &receipt);
    void remove(const QString &relative_path);
    [[nodiscard]] std::optional<VaultSyncUploadReceipt> find(const QString &relative_path) const;
    [[nodiscard]] bool contains(const QString &relative_path) const
    {
        return find(relative_path).has_value();
    }
    // An empty receipt when none is held.
    [[nodiscard]] VaultSyncUploadReceipt value(const QString &relative_path) const;
    [[nodiscard]] qsizetype size() const { return live_; }
    [[nodiscard]] bool isEmpty() const { return live_ == 0; }
    void clear();
    // Lets go of the room kept for receipts to come and of replaced ones: a pass reads what it
    // takes and adds nothing, and a first sync hands it a hundred thousand.
    void squeeze();
    // Squeezes them and moves the entries and their texts to an unnamed file in `folder` (the
    // agent's own), which `find` then reads: a pass needs them only while it compares content,
    // and held in memory they rode through its every peak. Adding or removing one takes them
    // back first. False, all still in memory, where no such file can be written.
    bool set_aside(const QString &folder);
    [[nodiscard]] bool aside() const { return aside_ != nullptr; }
    // The bytes its tables took from the heap.
    [[nodiscard]] qsizetype bytes_held() const;

private:
    static constexpr quint32 kNoEntry = 0xffffffffu;
    struct AsideFile;

    struct Entry
    {
        quint32 text = 0;
        quint16 path_size = 0;
        quint16 object_size = 0;
        quint16 device = 0;
        // Removed or replaced: its slot, if any, no longer finds it.
        bool dead = false;
        std::array<std::uint8_t, 32> sha256 {};
        VaultSyncIdentityNumbers identity;
    };

    [[nodiscard]] QByteArray path_of(const Entry &entry) const;
    // The slot that holds the path's entry, or the empty slot where it would go.
    [[nodiscard]] std::size_t slot_of(const QByteArray &path) const;
    // The entry at `index` with its path and object texts, from memory or the file; false when
    // the file cannot be read.
    [[nodiscard]] bool load(quint32 index, Entry &entry, QByteArray &texts) const;
    // Reads the file back into memory and closes it; nothing without one. False, holding
    // none, when it cannot be read.
    bool bring_back();
    void place(quint32 index);
    // Drops dead entries and their texts and lays the slots out again, at least `room` of them.
    void rebuild(std::size_t room);

    QByteArray texts_;
    std::vector<Entry> entries_;
    // Open addressing, at most half full: the index of an entry, or kNoEntry.
    std::vector<quint32> slots_;
    QList<QString> devices_;
    qsizetype live_ = 0;
    // While set aside: the entries, then their texts, and `entries_` and `texts_` are empty.
    std::shared_ptr<const AsideFile> aside_;
};

} // namespace vorlen::desktop::vault_sync
