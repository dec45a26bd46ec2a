#pragma once

// What one download run shares between its steps, its block pipeline and its verification
// passes. Private to the worker's download files.

#include "desktop_client/state/desktop_vault_download_resume_checkpoint.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_prepare_download_result.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QString>

#include <cstdint>

namespace vorlen::desktop::vault {

struct VaultDownloadRun
{
    ~VaultDownloadRun() { file_key.fill(0); }

    VaultPrepareDownloadResult layout;
    Key32 file_key {};
    std::int64_t plain_size = 0;
    QHash<int, QByteArray> completed_bits;
    QHash<int, QByteArray> authentication_tags;
    std::int64_t bytes_done = 0;
    int completed_blocks = 0;
    QString partial_identity;
    bool durable_resume = false;
    QFile partial_file;
    QString partial_path;
    int block_workers = 1;
    // The checkpoint as this run begins it; a restart begins it again.
    DesktopVaultDownloadResumeCheckpoint checkpoint;
};

} // namespace vorlen::desktop::vault
