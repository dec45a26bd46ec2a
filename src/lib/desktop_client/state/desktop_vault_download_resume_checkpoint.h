#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace vorlen::desktop {

// 4096 blocks per segment: one bit each in `completed_bits`, one 16-byte tag slot each in
// `authentication_tags`.
inline constexpr std::int32_t kVaultDownloadBlocksPerSegment = 4096;
inline constexpr std::int32_t kVaultDownloadSegmentBitmapBytes = kVaultDownloadBlocksPerSegment / 8;
inline constexpr std::int32_t kVaultDownloadBlockTagBytes = 16;
inline constexpr std::int32_t kVaultDownloadSegmentTagBytes
    = kVaultDownloadBlocksPerSegment * kVaultDownloadBlockTagBytes;
static_assert(kVaultDownloadSegmentBitmapBytes == 512);
static_assert(kVaultDownloadSegmentTagBytes == 65536);

struct DesktopVaultDownloadResumeSegment
{
    std::int32_t segment_index = 0;
    QByteArray completed_bits;
    QByteArray authentication_tags;
};

// The durable progress of one verified vault download.
struct DesktopVaultDownloadResumeCheckpoint
{
    QString transfer_id;
    QString descriptor_json;
    QString vault_id;
    QString object_id;
    std::int32_t object_version = 0;
    std::int64_t plain_byte_size = 0;
    std::int64_t block_size_bytes = 0;
    std::int32_t block_count = 0;
    QString layout_digest_b64;
    QString destination_root;
    QString output_path;
    QString partial_path;
    std::int32_t output_commit_policy = 0;
    QString partial_identity_json;
    std::int64_t partial_size = 0;
    std::int32_t completed_block_count = 0;
    // 0 writing, 1 ready to commit.
    std::int32_t commit_phase = 0;
    std::int64_t updated_at = 0;
    // Ascending by index; filled by the read.
    std::vector<DesktopVaultDownloadResumeSegment> segments;
};

} // namespace vorlen::desktop
