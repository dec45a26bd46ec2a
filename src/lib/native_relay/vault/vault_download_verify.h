#pragma once

#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_prepare_download_result.h"
#include "native_relay/files/transfer_stage.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace vorlen::desktop::vault {

// What a pool thread needs to reach the worker's open file without touching its QFile.
struct VaultFileIoRecipe
{
    int descriptor = -1;
    QString identity; // "<device>:<inode>" of that open file
};

std::optional<VaultFileIoRecipe> vault_file_io_recipe(const QFile &file);

// A pool thread's own handle on the file: a duplicate of the recipe's descriptor, refused
// when the number now names another file.
class VaultLocalIoFile
{
public:
    VaultLocalIoFile() = default;
    ~VaultLocalIoFile();
    VaultLocalIoFile(const VaultLocalIoFile &) = delete;
    VaultLocalIoFile &operator=(const VaultLocalIoFile &) = delete;

    [[nodiscard]] bool open(const VaultFileIoRecipe &recipe, QIODevice::OpenMode mode);
    bool close();

    int descriptor = -1;
    QFile file;
    bool clean = true;
};

// The worker's side of a verification pass.
struct VaultDownloadVerifyContext
{
    std::shared_ptr<native::TransferResources> resources;
    std::shared_ptr<native::TransferStageStop> stop;
    std::atomic_bool *cancel_requested = nullptr;
    std::atomic_bool *pause_requested = nullptr;
    std::function<bool()> priority_ready; // empty: always open
    std::function<void(bool)> waiting_for_memory; // called on changes only
};

// Proves from disk, without the network, that `file` holds exactly the plaintext of every
// block `completed_bits` calls complete: each is encrypted again under its own nonce and its
// tag compared with the recorded one. False for a wrong size, a changed file, a missing tag
// array, a bit outside the layout or a differing tag. A pause, cancel or thread stop throws
// "Vault download verification was interrupted." (the pause flags raised unless cancelled).
bool verify_download_blocks(QFile &file, std::int64_t plain_size,
    const QHash<int, QByteArray> &completed_bits, const QHash<int, QByteArray> &authentication_tags,
    const VaultPrepareDownloadResult &layout, const Key32 &file_key,
    const VaultDownloadVerifyContext &context);

} // namespace vorlen::desktop::vault
