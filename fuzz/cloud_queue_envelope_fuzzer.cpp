// A cloud queue record's payload against any bytes: read as the payload of both directions,
// turned into a checkpoint, advanced over a fixed valid envelope, and read as a management
// reply. Never a crash, a leak or a throw; a reading is whole or nothing.

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/cloud/desktop_agent_cloud_transfer_view.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"

#include <QJsonDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using vorlen::desktop_agent::CloudRelayQueueAdapter;
using vorlen::desktop_agent::CloudRelayQueueEnvelope;
using vorlen::native::CloudCheckpointDirection;

namespace {

CloudRelayQueueEnvelope fixed_envelope()
{
    CloudRelayQueueEnvelope e;
    e.transfer_id = QStringLiteral("5b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8");
    e.file_id = QStringLiteral("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
    e.owner_identity = QStringLiteral("account:42");
    e.funding = QStringLiteral("free_account");
    e.secret_ref = QStringLiteral("cloud-checkpoint:fuzz");
    e.source_identity = QStringLiteral("source");
    e.logical_size = 4194304;
    e.generation = 1;
    e.attempt = 1;
    e.frames_per_segment = 1;
    e.api_origin = QUrl(QStringLiteral("https://api.example.test"));
    e.edge_origin = QUrl(QStringLiteral("https://edge.example.test"));
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QJsonObject payload = vorlen::desktop::agent_detail::json_object_from_compact(text);
    static const CloudRelayQueueEnvelope fixed = fixed_envelope();
    for (const auto direction : {CloudCheckpointDirection::send, CloudCheckpointDirection::receive}) {
        for (const bool allow : {false, true}) {
            QString error;
            const auto envelope = CloudRelayQueueAdapter::envelope_from_payload(payload, direction, &error, allow);
            if (!envelope)
                continue;
            // A reading written and read again is the same reading.
            const auto again = CloudRelayQueueAdapter::envelope_from_payload(
                CloudRelayQueueAdapter::public_payload(*envelope), direction, nullptr, allow);
            if (!again || !(*again == *envelope))
                std::abort();
            if (const auto checkpoint = CloudRelayQueueAdapter::checkpoint(*envelope, &error))
                (void)CloudRelayQueueAdapter::with_checkpoint(fixed, *checkpoint, &error);
        }
    }
    (void)vorlen::desktop::agent_detail::cloud_transfer_reply_data(payload);
    return 0;
}
