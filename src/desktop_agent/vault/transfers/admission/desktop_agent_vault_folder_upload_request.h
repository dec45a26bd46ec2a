#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <vector>

namespace vorlen::desktop::agent_detail {

struct FolderUploadDirectory
{
    QString client_directory_id;
    QString client_object_id; // drawn by the agent, never the window's
    QString parent_client_directory_id;
    QString name;
};

struct FolderUploadFile
{
    QString local_path;
    QString parent_client_directory_id;
    QString relative_path;
    QString display_path;
    std::int64_t file_size = 0;
    std::int64_t last_modified_ms = 0;
    QString source_identity_json;
};

// An item the window's scan left out, or the rest of its count without paths.
struct FolderUploadSkippedItem
{
    QString relative_path;
    QString display_path;
    QString message;
    std::int32_t item_count = 1;
};

struct FolderUploadRequestReading
{
    QString error; // the first fault's text; empty when the request was read
    QString parent_object_id;
    std::vector<FolderUploadDirectory> directories;
    std::vector<FolderUploadFile> files;
    std::vector<FolderUploadSkippedItem> skipped;
    QString batch_id; // trimmed; empty when the window gave none
};

// The window's "vault.queueFolderUpload" parameters read and checked: every folder named once
// with a name, every parent resolvable without a cycle, every file inside a listed folder.
[[nodiscard]] FolderUploadRequestReading read_folder_upload_request(const QJsonObject &params);

} // namespace vorlen::desktop::agent_detail
