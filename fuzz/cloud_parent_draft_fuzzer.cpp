// A cloud parent's stored record against any bytes: the text before the first NUL is read as
// JSON and sealed under a fixed key as the parent's local state, the rest is its payload. Both
// rebuilds and the stream policy run on it; never a crash, a leak or a throw.

#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_parent_drafts.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "native_relay/cloud/cloud_transfer_policy.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace agent = vorlen::desktop::agent_detail;

namespace {

const QString kTransferId = QStringLiteral("5a1f0c2e-7b3d-4c8e-9a6f-2e4d6b8a0c13");

// A payload whose own safe state does not seal still reaches the rebuilds through this one.
QJsonObject fallback_safe_state(const char *direction)
{
    return QJsonObject{{QStringLiteral("bundle_id"), kTransferId}, {QStringLiteral("children"), QJsonArray()},
        {QStringLiteral("direction"), QLatin1String(direction)}, {QStringLiteral("max_concurrent_relay_streams"), 2},
        {QStringLiteral("schema_version"), 2}, {QStringLiteral("state"), QStringLiteral("queued")},
        {QStringLiteral("total_size"), QStringLiteral("0")}, {QStringLiteral("workspace_id"), QStringLiteral("private")}};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype split = bytes.indexOf('\0');
    const QByteArray local_text = split < 0 ? bytes : bytes.left(split);
    const QString payload_text = split < 0 ? QString() : QString::fromUtf8(bytes.mid(split + 1));
    const QJsonObject local = QJsonDocument::fromJson(local_text).object();
    static const QByteArray key(32, '\x5a');
    static const QString key_text = agent::bundle_local_state_key_text(key);

    (void)vorlen::cloud_transfer::file_concurrency_policy(local);
    (void)vorlen::cloud_transfer::file_concurrency_policy(agent::json_object_from_compact(payload_text));

    for (const char *direction : {"send", "receive"}) {
        vorlen::desktop::DesktopTransferQueueRecord record;
        record.queue_id = QStringLiteral("relay:cloud-parent:fuzz");
        record.transfer_id = kTransferId;
        record.batch_id = kTransferId;
        record.payload_json = payload_text;
        if (!agent::store_bundle_local_state(&record, key, local)) {
            QJsonObject payload = agent::json_object_from_compact(payload_text);
            payload.insert(QStringLiteral("bundle_safe_state"), fallback_safe_state(direction));
            record.payload_json = agent::compact_json(payload);
            if (!agent::store_bundle_local_state(&record, key, local))
                std::abort(); // a valid safe state always seals
        }
        QString error;
        const auto admission = agent::cloud_sender_admission_from_parent_draft(
            record, key_text, local.value(QStringLiteral("owner_identity")).toString(), &error, false);
        if (!admission && error.isEmpty())
            std::abort(); // every refusal says why
        error.clear();
        const auto preview = agent::cloud_recipient_preview_from_parent_draft(record, key_text, &error);
        if (!preview && error.isEmpty())
            std::abort();
        // The payload text as it arrived also goes through, whatever its ciphertext.
        record.payload_json = payload_text;
        (void)agent::cloud_sender_admission_from_parent_draft(record, key_text, QString(), nullptr, false);
        (void)agent::cloud_recipient_preview_from_parent_draft(record, key_text, nullptr);
    }
    return 0;
}
