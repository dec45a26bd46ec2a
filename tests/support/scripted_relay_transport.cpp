/*
 * Implements a relay transport that transfers nothing and instead logs what it is asked, then runs
 * a test's hook. Starts and restores go through started(), which keeps the transfer and continues
 * to called(); most other operations go to called() directly. One log and one State are shared by
 * a factory, the functions it hands out and, for the log, its transports. The hook must be set
 * before a transport is built, because each transport takes a copy at that moment.
 */
#include "support/scripted_relay_transport.h"

#include "desktop_client/relay/relay_transfer.h"

#include <QMetaObject>
#include <QThread>

namespace vorlen::test {

using namespace vorlen::desktop::relay;

void ScriptedRelayLog::record(const QString &operation, const QString &id)
{
    // Must run on the thread that carries out the operation, since the name stored is the
    // caller's. It is empty for a thread that was given no name.
    const std::lock_guard lock(mutex_);
    calls_.append({ operation, id, QThread::currentThread()->objectName() });
}

QList<ScriptedRelayLog::Call> ScriptedRelayLog::calls() const
{
    const std::lock_guard lock(mutex_);
    return calls_;
}

// An empty id matches any id: after pause "a" and pause "b", count("pause") is 2 and
// count("pause", "a") is 1.
int ScriptedRelayLog::count(const QString &operation, const QString &id) const
{
    const std::lock_guard lock(mutex_);
    int n = 0;
    for (const Call &call : calls_) {
        if (call.operation == operation && (id.isEmpty() || call.id == id))
            ++n;
    }
    return n;
}

std::optional<ScriptedRelayLog::Call> ScriptedRelayLog::first(
    const QString &operation, const QString &id) const
{
    const std::lock_guard lock(mutex_);
    for (const Call &call : calls_) {
        // Unlike count(), an empty id is compared literally here, so it finds only calls logged
        // without one, such as fetch_download_metadata.
        if (call.operation == operation && call.id == id)
            return call;
    }
    return std::nullopt;
}

void ScriptedRelayLog::set_quiescent(const QString &id, bool quiescent)
{
    const std::lock_guard lock(mutex_);
    quiescent_[id] = quiescent;
}

bool ScriptedRelayLog::quiescent(const QString &id) const
{
    const std::lock_guard lock(mutex_);
    const auto it = quiescent_.find(id);
    return it == quiescent_.end() || it->second;
}

ScriptedRelayTransport::ScriptedRelayTransport(RelayClientConfig config,
    std::shared_ptr<ScriptedRelayLog> log,
    std::function<void(ScriptedRelayTransport &, const QString &)> on_call)
    : config_(std::move(config))
    , log_(std::move(log))
    , on_call_(std::move(on_call))
{
}

ScriptedRelayTransport::Transfer ScriptedRelayTransport::transfer() const
{
    const std::lock_guard lock(mutex_);
    return transfer_;
}

void ScriptedRelayTransport::run(std::function<void()> function)
{
    // Queued even when the caller is already on that thread, so the function runs after the
    // current call returns, and only if the thread has an event loop.
    QMetaObject::invokeMethod(this, std::move(function), Qt::QueuedConnection);
}

// The transfer must not be null, as its id is read for the log.
void ScriptedRelayTransport::started(const QString &operation, const Transfer &transfer)
{
    {
        // The lock ends before called(), because the hook may ask for transfer(), which takes the
        // same non-recursive mutex. Storing first also means that a test that sees the logged call
        // can already find the transport by id.
        const std::lock_guard lock(mutex_);
        transfer_ = transfer;
    }
    called(operation, transfer->id());
}

void ScriptedRelayTransport::called(const QString &operation, const QString &id)
{
    // Logged before the hook runs, so the hook finds its own call in the log.
    log_->record(operation, id);
    if (on_call_)
        on_call_(*this, operation);
}

void ScriptedRelayTransport::start_send(const Transfer &transfer, const StartRelaySendRequest &)
{
    started(QStringLiteral("start_send"), transfer);
}

void ScriptedRelayTransport::start_receive(
    const Transfer &transfer, const StartRelayReceiveRequest &)
{
    started(QStringLiteral("start_receive"), transfer);
}

void ScriptedRelayTransport::restore_send(
    const Transfer &transfer, const StartRelaySendRequest &, const RelayResumeMetadata &)
{
    started(QStringLiteral("restore_send"), transfer);
}

void ScriptedRelayTransport::restore_receive(
    const Transfer &transfer, const StartRelayReceiveRequest &, const RelayResumeMetadata &)
{
    started(QStringLiteral("restore_receive"), transfer);
}

void ScriptedRelayTransport::fetch_download_metadata(
    const StartRelayDownloadMetadataRequest &, std::function<void(RelayDownloadMetadata)> callback)
{
    called(QStringLiteral("fetch_download_metadata"), QString());
    // The callback gets default metadata before this function returns, after the hook.
    if (callback)
        callback(RelayDownloadMetadata{});
}

void ScriptedRelayTransport::cancel(const QString &id)
{
    // transfer_ is kept, so transport_for() still finds a cancelled transfer while its transport
    // lives.
    called(QStringLiteral("cancel"), id);
}

void ScriptedRelayTransport::pause(const QString &id)
{
    called(QStringLiteral("pause"), id);
}

void ScriptedRelayTransport::resume(const QString &id)
{
    called(QStringLiteral("resume"), id);
}

void ScriptedRelayTransport::update_session_cookie(const QString &cookie)
{
    called(QStringLiteral("cookie"), cookie);
}

bool ScriptedRelayTransport::is_quiescent(const QString &id) const
{
    // Not logged and no hook, so repeated polling leaves the recorded calls unchanged.
    return log_->quiescent(id);
}

ScriptedRelayTransportFactory::ScriptedRelayTransportFactory()
    : log_(std::make_shared<ScriptedRelayLog>())
    , state_(std::make_shared<State>())
{
}

void ScriptedRelayTransportFactory::set_on_call(
    std::function<void(ScriptedRelayTransport &, const QString &)> on_call)
{
    const std::lock_guard lock(state_->mutex);
    state_->on_call = std::move(on_call);
}

ScriptedRelayTransportFactory::Factory ScriptedRelayTransportFactory::factory()
{
    // Captures the shared pointers rather than this, so the function still works after the factory
    // object is gone.
    return [log = log_, state = state_](const RelayClientConfig &config)
               -> std::shared_ptr<RelayTransport> {
        const std::lock_guard lock(state->mutex);
        // Deleted on its own thread, or queued there when the last holder is elsewhere.
        std::shared_ptr<ScriptedRelayTransport> transport(
            new ScriptedRelayTransport(config, log, state->on_call),
            [](ScriptedRelayTransport *object) {
                if (object->thread() == QThread::currentThread())
                    delete object;
                else
                    object->deleteLater();
            });
        // Held weakly, so the list doesn't keep a dropped transport alive. Both lists grow under
        // the same lock and share their index.
        state->transports.push_back(transport);
        state->configs.push_back(config);
        return transport;
    };
}

int ScriptedRelayTransportFactory::built() const
{
    const std::lock_guard lock(state_->mutex);
    // Dropped transports still count, because their expired entries stay in the list.
    return static_cast<int>(state_->transports.size());
}

std::shared_ptr<ScriptedRelayTransport> ScriptedRelayTransportFactory::transport_for(
    const QString &id) const
{
    const std::lock_guard lock(state_->mutex);
    for (const auto &weak : state_->transports) {
        const auto transport = weak.lock();
        // Skips transports that were dropped or not yet started; if several had the same id, the
        // earliest built wins.
        if (transport && transport->transfer() && transport->transfer()->id() == id)
            return transport;
    }
    return nullptr;
}

std::optional<RelayClientConfig> ScriptedRelayTransportFactory::config_of(int n) const
{
    const std::lock_guard lock(state_->mutex);
    // With two transports built, 0 and 1 give a configuration, while -1 and 2 give nullopt.
    if (n < 0 || n >= static_cast<int>(state_->configs.size()))
        return std::nullopt;
    return state_->configs[static_cast<std::size_t>(n)];
}

} // namespace vorlen::test
