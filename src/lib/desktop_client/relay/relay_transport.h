#pragma once

#include "desktop_client/relay/relay_types.h"

#include <QString>

#include <functional>
#include <memory>

namespace vorlen::desktop::relay {

class RelayTransfer;

// What moves a relay transfer's bytes. Implementers are Qt objects that inherit this as their
// second base; they report everything through the transfer's reducer, preferably with
// `apply_transport_event_if_current` and the generation their work began under, and drop the
// work when that answers empty. Control calls come only after the transfer accepted them.
class RelayTransport
{
public:
    virtual ~RelayTransport() = default;

    virtual void start_send(
        const std::shared_ptr<RelayTransfer> &transfer, const StartRelaySendRequest &request)
        = 0;
    virtual void start_receive(
        const std::shared_ptr<RelayTransfer> &transfer, const StartRelayReceiveRequest &request)
        = 0;
    // The transfer is already paused at generation 1 and holds the metadata.
    virtual void restore_send(const std::shared_ptr<RelayTransfer> &transfer,
        const StartRelaySendRequest &request, const RelayResumeMetadata &metadata)
        = 0;
    virtual void restore_receive(const std::shared_ptr<RelayTransfer> &transfer,
        const StartRelayReceiveRequest &request, const RelayResumeMetadata &metadata)
        = 0;
    virtual void fetch_download_metadata(const StartRelayDownloadMetadataRequest &request,
        std::function<void(RelayDownloadMetadata)> callback)
        = 0;
    virtual void cancel(const QString &id) = 0;
    virtual void pause(const QString &id) = 0;
    virtual void resume(const QString &id) = 0;
    virtual void update_session_cookie(const QString &cookie) = 0;
    // The generation grows with every push, so an implementer may ignore an older one.
    virtual void update_session_cookie(const QString &cookie, unsigned long long generation)
    {
        Q_UNUSED(generation);
        update_session_cookie(cookie);
    }
    // True when nothing (work, socket, lane, file) is held for the id.
    [[nodiscard]] virtual bool is_quiescent(const QString &id) const = 0;
    // Called with the client's lock held: must not call back into the client.
    virtual bool release_terminal_transfer(const QString &id) { return is_quiescent(id); }
};

} // namespace vorlen::desktop::relay
