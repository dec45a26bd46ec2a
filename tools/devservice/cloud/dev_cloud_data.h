#pragma once

#include "devservice/core/dev_service.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

// What the control side's routing asks of the data side, without its state.
namespace vorlen::devservice {

// The data route under a transfer's path (`rest`: what follows the id) and its one method.
std::optional<std::pair<QString, QByteArray>> cloud_data_route(const QString &rest, const DevRequest &request);
// authorize, uploaded, upload_progress, inventory, download_grant, confirm, object_put, object_get
const QStringList &cloud_data_route_names();
// A rule's file and segment selectors against the request's segment path.
bool cloud_data_fault_matches(const QString &file_id, std::int64_t segment_index, const DevRequest &request);
// Listeners of the edge are named "<region>/edge".
bool cloud_data_edge_region(const QString &region);
// The background seal's refusal: a segment not staged or committed, a failed one, or a refused
// hand-off; `states` calls back with every segment's state ("" for none).
std::optional<DevReply> cloud_background_seal_refusal(
    bool handoff_refused, const std::function<void(const std::function<void(const QString &)> &)> &states);

// The layout of one segment: plaintext and stored sizes, frames.
struct DevCloudSegmentLayout
{
    std::int64_t first_frame = 0;
    std::int64_t frame_count = 0;
    std::int64_t plaintext_bytes = 0;
    std::int64_t ciphertext_bytes = 0;
    bool last_of_file = false;
};
std::optional<DevCloudSegmentLayout> cloud_segment_layout(
    std::int64_t logical_bytes, int frames_per_segment, std::int64_t index);

} // namespace vorlen::devservice
