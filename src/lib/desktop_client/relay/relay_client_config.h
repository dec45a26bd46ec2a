#pragma once

#include "desktop_client/relay/relay_types.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

namespace vorlen::native {
class RelaySourceFactory;
class TransferResources;
struct RelayPayloadTiming;
} // namespace vorlen::native

namespace vorlen::desktop::relay {

// Configuration of one relay transport or REST client. Every callback may stay empty.
struct RelayClientConfig
{
    QUrl relay_http_base_url;
    QString session_cookie; // sent as vf_sid
    std::function<void(const QString &cookie)> on_session_cookie_rotated;
    // Empty means background work is always allowed.
    std::function<bool()> background_work_allowed;
    std::function<void(const QString &transfer_id)> persist_resume_state;
    std::function<bool(const QString &transfer_id, const RelayResumeMetadata &metadata)>
        commit_resume_metadata;
    std::function<bool(const QString &transfer_id)> reserve_encrypted_resume_state;
    std::function<void(const QString &transfer_id, RelayTransferDirection direction,
        std::function<void(bool admitted)> completion)>
        request_reconnect_admission;
    std::function<void(const QString &transfer_id, RelayTransferDirection direction)>
        release_reconnect_admission;
    // Told once, on the thread that owns a worker transport, when an ended transfer's transport
    // let go of it; a worker's inner transports never call it.
    std::function<void(const QString &transfer_id)> on_transfer_settled;
    // Plain ws:// to any host (development set-ups); otherwise only to the loopback host.
    bool allow_local_http = false;
    // Hosts (and their subdomains) a relay socket may be sent to by the service.
    QStringList relay_domains;
    quint32 http_timeout_ms = 30000;
    quint32 socket_open_timeout_ms = 30000;
    quint32 progress_timeout_ms = 0; // 0: use socket_open_timeout_ms
    quint32 resume_handshake_timeout_ms = 30000;
    qint32 max_reconnect_attempts = 3;
    quint64 encrypted_replay_limit_bytes = 33554432; // 32 MiB
    vorlen::relay::RelayClientKind client_kind = vorlen::relay::RelayClientKind::desktop;
    bool durable_restart_resume = true;
    bool source_option = false;
    // Builds the send source from a file's source id instead of the local file when set.
    std::shared_ptr<vorlen::native::RelaySourceFactory> source_factory;
    std::function<void(const QString &transfer_id, const QString &phase, qint64 done, qint64 total)>
        report_receive_phase;
    std::function<bool(const QString &transfer_id, const QString &output_path)>
        retain_received_file;
    std::shared_ptr<vorlen::native::TransferResources> transfer_resources;
    // Told of each socket attempt's payload timing when it is logged ("send" or "receive").
    std::function<void(const QString &transfer_id, const QString &direction, quint64 attempt,
        bool payload_complete, const vorlen::native::RelayPayloadTiming &timing)>
        report_payload_timing;
};

} // namespace vorlen::desktop::relay
