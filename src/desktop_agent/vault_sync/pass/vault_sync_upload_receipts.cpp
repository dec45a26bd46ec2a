/*
 * Keeps, for each relative path, the object id, content digest and file identity of an upload in a
 * compact table. Fixed-size entries point into one byte array of texts, and an open-addressing
 * slot table finds entries by path hash. Removing or replacing only marks an entry dead, and a
 * later rebuild drops the dead ones. Entries and texts can be moved to a file while slots and
 * devices stay in memory: find then reads from the file, whereas insert and remove bring
 * everything back first.
 */
#include "desktop_agent/vault_sync/pass/vault_sync_upload_receipts.h"

#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include <QByteArrayView>
#include <QHash>

#include <algorithm>
#include <limits>
#include <type_traits>

namespace vorlen::desktop::vault_sync {
namespace {

int receipt_hex_digit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Accepts exactly 64 hex digits in either case, and anything else gives no digest. Each pair makes
// one byte: "9f" is 9 * 16 + 15 = 159.
std::optional<std::array<std::uint8_t, 32>> receipt_digest_of_hex(const QString &hex)
{
    if (hex.size() != 64)
        return std::nullopt;
    std::array<std::uint8_t, 32> digest {};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = receipt_hex_digit(hex.at(static_cast<qsizetype>(2 * i)).unicode());
        const int low = receipt_hex_digit(hex.at(static_cast<qsizetype>(2 * i + 1)).unicode());
        if (high < 0 || low < 0)
            return std::nullopt;
        digest[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return digest;
}

// Writes lower case, so a digest stored from upper-case hex comes back in lower case. All 64
// characters are set by the loop, which is why the string may start uninitialized.
QString receipt_hex_of_digest(const std::array<std::uint8_t, 32> &digest)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    QString hex(64, Qt::Uninitialized);
    for (std::size_t i = 0; i < digest.size(); ++i) {
        hex[static_cast<qsizetype>(2 * i)] = QLatin1Char(kDigits[digest[i] >> 4]);
        hex[static_cast<qsizetype>(2 * i + 1)] = QLatin1Char(kDigits[digest[i] & 0xf]);
    }
    return hex;
}

std::size_t receipt_path_hash(QByteArrayView path)
{
    // The seed is fixed because slot_of and find must start from the same slot for the same UTF-8
    // bytes.
    return qHash(path, 0);
}

} // namespace

// The file holds the entry array first and the texts right after it. The sizes are kept here
// because the members in memory are emptied.
struct VaultSyncUploadReceipts::AsideFile
{
    std::shared_ptr<const VaultSyncAsideFile> file;
    std::size_t entries = 0;
    qsizetype texts_size = 0;
    [[nodiscard]] qsizetype texts_at() const
    {
        return static_cast<qsizetype>(entries * sizeof(Entry));
    }
};

// Fetches one entry with its path and object id from wherever the table is. In memory, texts is
// only a view into texts_ and is valid until that changes; from the file it is a copy. False means
// the file could not be read.
bool VaultSyncUploadReceipts::load(quint32 index, Entry &entry, QByteArray &texts) const
{
    if (!aside_) {
        entry = entries_[index];
        texts = QByteArray::fromRawData(texts_.constData() + entry.text, entry.path_size + entry.object_size);
        return true;
    }
    if (!aside_->file->read(&entry, sizeof(Entry), static_cast<qsizetype>(index * sizeof(Entry))))
        return false;
    texts.resize(entry.path_size + entry.object_size);
    return aside_->file->read(texts.data(), texts.size(), aside_->texts_at() + entry.text);
}

bool VaultSyncUploadReceipts::set_aside(const QString &folder)
{
    if (aside_)
        return true;
    // Drops dead entries first, so that only live ones are written.
    squeeze();
    if (entries_.empty())
        return false;
    auto file = std::make_shared<AsideFile>();
    file->file = VaultSyncAsideFile::open(folder);
    if (!file->file)
        return false;
    file->entries = entries_.size();
    file->texts_size = texts_.size();
    static_assert(std::is_trivially_copyable_v<Entry>);
    // The entries are written as raw bytes, hence the trivially copyable check. If a write fails,
    // the table in memory has not been touched and stays in use.
    if (!file->file->write(entries_.data(), file->texts_at(), 0)
        || !file->file->write(texts_.constData(), texts_.size(), file->texts_at()))
        return false;
    aside_ = std::move(file);
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<Entry>().swap(entries_);
    texts_ = QByteArray();
    return true;
}

bool VaultSyncUploadReceipts::bring_back()
{
    if (!aside_)
        return true;
    // The local pointer keeps the file alive for the reads below, while the table already counts
    // as being in memory.
    const std::shared_ptr<const AsideFile> file = std::move(aside_);
    aside_.reset();
    std::vector<Entry> entries(file->entries);
    QByteArray texts(file->texts_size, Qt::Uninitialized);
    if (!file->file->read(entries.data(), file->texts_at(), 0)
        || !file->file->read(texts.data(), texts.size(), file->texts_at())) {
        // Without them the next pass reads the files, as it would have anyway.
        clear();
        return false;
    }
    entries_ = std::move(entries);
    texts_ = std::move(texts);
    return true;
}

// A view without a copy: appending to texts_ or rebuilding may leave it dangling.
QByteArray VaultSyncUploadReceipts::path_of(const Entry &entry) const
{
    return QByteArray::fromRawData(texts_.constData() + entry.text, entry.path_size);
}

// Returns the slot that holds the path, or the free slot where it belongs. Dead entries still
// match their path and keep later probes going. The slot count must be a power of two for the
// mask, not zero, and some slot must be free, or the loop would not end.
std::size_t VaultSyncUploadReceipts::slot_of(const QByteArray &path) const
{
    // Only a table in memory is laid out, added to or removed from.
    Q_ASSERT(!aside_);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = receipt_path_hash(path) & mask;; slot = (slot + 1) & mask) {
        const quint32 index = slots_[slot];
        if (index == kNoEntry || QByteArrayView(path_of(entries_[index])) == QByteArrayView(path))
            return slot;
    }
}

void VaultSyncUploadReceipts::place(quint32 index)
{
    slots_[slot_of(path_of(entries_[index]))] = index;
}

// Drops dead entries if there are any, then lays out slots for room entries. Entry indexes and
// text offsets may change, so nothing taken from them earlier may be kept.
void VaultSyncUploadReceipts::rebuild(std::size_t room)
{
    if (entries_.size() != static_cast<std::size_t>(live_)) {
        qsizetype bytes = 0;
        for (const Entry &entry : entries_)
            bytes += entry.dead ? 0 : entry.path_size + entry.object_size;
        QByteArray texts;
        texts.reserve(bytes);
        std::vector<Entry> entries;
        entries.reserve(static_cast<std::size_t>(live_));
        for (Entry entry : entries_) {
            if (entry.dead)
                continue;
            const qsizetype at = texts.size();
            texts.append(texts_.constData() + entry.text, entry.path_size + entry.object_size);
            // Offsets are rewritten because the kept texts move together: if the first 30 bytes
            // belonged to a dead entry, an entry at 30 moves to 0.
            entry.text = static_cast<quint32>(at);
            entries.push_back(entry);
        }
        texts_ = std::move(texts);
        entries_ = std::move(entries);
    }
    // At most 40 % full once laid out, at most half before it is laid out again.
    std::size_t count = 16;
    // Doubles from 16 until the slots reach two and a half times the room. For 100 entries 250 are
    // wanted and 256 are made, which lasts until a 129th entry is due.
    while (count < room * 5 / 2)
        count *= 2;
    slots_.assign(count, kNoEntry);
    for (std::size_t i = 0; i < entries_.size(); ++i)
        place(static_cast<quint32>(i));
}

bool VaultSyncUploadReceipts::insert(
    const QString &relative_path, const VaultSyncUploadReceipt &receipt)
{
    (void)bring_back();
    const std::optional<std::array<std::uint8_t, 32>> digest
        = receipt_digest_of_hex(receipt.sha256);
    const std::optional<VaultSyncIdentityNumbers> identity
        = VaultSyncIdentityNumbers::of(receipt.identity);
    const QByteArray path = relative_path.toUtf8();
    const QByteArray object = receipt.object_id.toUtf8();
    constexpr qsizetype kLongest = std::numeric_limits<quint16>::max();
    // Sizes have to fit 16 bits and text offsets 32 bits, and an index must never equal kNoEntry.
    // A receipt that does not fit also removes the earlier one for the path, which would otherwise
    // describe an older upload.
    if (!digest || !identity || path.isEmpty() || path.size() > kLongest || object.isEmpty()
        || object.size() > kLongest
        || texts_.size() + path.size() + object.size() > std::numeric_limits<quint32>::max()
        || entries_.size() >= kNoEntry - 1) {
        remove(relative_path);
        return false;
    }
    // Only the last four devices are searched, so an older one may be listed twice. That does no
    // harm, as each entry refers to its device by index.
    Entry entry;
    // One volume holds nearly every synchronised folder: the last device is nearly always it.
    qsizetype device = -1;
    for (qsizetype i = devices_.size() - 1; device < 0 && i >= 0 && i >= devices_.size() - 4; --i) {
        if (devices_.at(i) == receipt.identity.device_id)
            device = i;
    }
    if (device < 0) {
        if (devices_.size() >= std::numeric_limits<quint16>::max()) {
            remove(relative_path);
            return false;
        }
        devices_.append(receipt.identity.device_id);
        device = devices_.size() - 1;
    }
    entry.device = static_cast<quint16>(device);
    // Laid out again first: that moves the texts the new entry is placed after.
    if (2 * (entries_.size() + 1) > slots_.size())
        rebuild(static_cast<std::size_t>(live_) + 1);
    // Grown by a quarter, not doubled: tens of thousands of receipts would leave their room idle.
    if (texts_.size() + path.size() + object.size() > texts_.capacity())
        texts_.reserve((texts_.size() + path.size() + object.size()) * 5 / 4 + 256);
    // With 100 entries, the new capacity asked for is 100 + 25 + 16 = 141.
    if (entries_.size() == entries_.capacity())
        entries_.reserve(entries_.size() + entries_.size() / 4 + 16);
    entry.text = static_cast<quint32>(texts_.size());
    entry.path_size = static_cast<quint16>(path.size());
    entry.object_size = static_cast<quint16>(object.size());
    entry.sha256 = *digest;
    entry.identity = *identity;

    const std::size_t slot = slot_of(path);
    // The slot is taken over by the new entry, and the earlier one stays dead in entries_ until a
    // rebuild. live_ drops only if that one was still live, so a removed path that is added again
    // counts once.
    if (slots_[slot] != kNoEntry) {
        Entry &earlier = entries_[slots_[slot]];
        if (!earlier.dead)
            --live_;
        earlier.dead = true;
    }
    // The path comes first and the object id directly after it, the layout that load, find and
    // rebuild rely on. entry.text was taken from the size before these appends.
    texts_.append(path);
    texts_.append(object);
    entries_.push_back(entry);
    slots_[slot] = static_cast<quint32>(entries_.size() - 1);
    ++live_;
    return true;
}

void VaultSyncUploadReceipts::remove(const QString &relative_path)
{
    (void)bring_back();
    if (slots_.empty())
        return;
    const quint32 index = slots_[slot_of(relative_path.toUtf8())];
    if (index == kNoEntry || entries_[index].dead)
        return;
    // The slot keeps pointing at the dead entry. Freeing it would break the probe chain for paths
    // that were placed further on.
    entries_[index].dead = true;
    --live_;
}

// Looks a path up without changing the table, even while it is set aside. Each probe then costs
// file reads, since the path has to be compared with the stored one.
std::optional<VaultSyncUploadReceipt> VaultSyncUploadReceipts::find(
    const QString &relative_path) const
{
    if (slots_.empty() || live_ == 0)
        return std::nullopt;
    const QByteArray path = relative_path.toUtf8();
    const std::size_t mask = slots_.size() - 1;
    Entry entry;
    QByteArray texts;
    for (std::size_t slot = receipt_path_hash(path) & mask;; slot = (slot + 1) & mask) {
        const quint32 index = slots_[slot];
        // A file that cannot be read holds no receipt: the pass reads the file instead.
        if (index == kNoEntry || !load(index, entry, texts))
            return std::nullopt;
        if (QByteArrayView(texts.constData(), entry.path_size) == QByteArrayView(path))
            break;
    }
    // A dead entry ends the search, because a path has no more than one slot.
    if (entry.dead)
        return std::nullopt;
    VaultSyncUploadReceipt receipt;
    receipt.object_id = QString::fromUtf8(texts.constData() + entry.path_size, entry.object_size);
    receipt.sha256 = receipt_hex_of_digest(entry.sha256);
    receipt.identity = entry.identity.identity(devices_.at(entry.device));
    return receipt;
}

// A path without a receipt gives a default-constructed one; use find where the difference matters.
VaultSyncUploadReceipt VaultSyncUploadReceipts::value(const QString &relative_path) const
{
    return find(relative_path).value_or(VaultSyncUploadReceipt {});
}

void VaultSyncUploadReceipts::clear()
{
    *this = VaultSyncUploadReceipts();
}

void VaultSyncUploadReceipts::squeeze()
{
    // A table that is set aside was squeezed before it was written.
    if (aside_)
        return;
    if (entries_.size() != static_cast<std::size_t>(live_))
        rebuild(static_cast<std::size_t>(live_));
    entries_.shrink_to_fit();
    texts_.squeeze();
}

// Counts reserved capacity rather than use, at two bytes per UTF-16 unit for device names. While
// set aside, the slots and devices are what remains.
qsizetype VaultSyncUploadReceipts::bytes_held() const
{
    qsizetype bytes = texts_.capacity()
        + static_cast<qsizetype>(entries_.capacity() * sizeof(Entry))
        + static_cast<qsizetype>(slots_.capacity() * sizeof(quint32));
    for (const QString &device : devices_)
        bytes += device.capacity() * 2;
    return bytes;
}

} // namespace vorlen::desktop::vault_sync
