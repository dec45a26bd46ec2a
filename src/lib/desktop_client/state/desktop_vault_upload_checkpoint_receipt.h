#pragma once

#include <QString>

#include <cstdint>

namespace vorlen::desktop {

// Which column a vault upload checkpoint commit writes.
enum class DesktopVaultUploadCheckpointField : std::int32_t {
    FinalizeUploadRequest = 0,
    UploadPrepareToken = 1,
};

// The checkpoint columns of a vault resume row as a commit or read left them.
struct DesktopVaultUploadCheckpointReceipt
{
    QString source_identity_json;
    QString object_id;
    QString upload_prepare_token_ref;
    QString finalize_upload_request_json;
    std::int64_t file_size = 0;
    std::int64_t file_last_modified_ms = 0;
    std::int64_t bytes_total = 0;
    std::int64_t chunk_size = 0;
    std::int32_t chunk_count = 0;
    bool prepared = false;
    std::int64_t bytes_done = 0;
    std::int32_t chunks_done = 0;
    bool resume_eligible = false;
    bool auto_resume = false;
    QString last_error;
};

} // namespace vorlen::desktop
