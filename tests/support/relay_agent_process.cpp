/*
 * Runs a real agent process and talks to it over its IPC channel, so that a test sees what the
 * window would see. Control goes from the process start to connect_client, whose two signal
 * handlers then fill the shared state: answers by request id, event names, an event counter and
 * the newest snapshot. The waiting methods watch that state change and send nothing themselves,
 * except for the snapshots they ask for. The readers of the state database use a path taken from
 * the subscription's snapshot, so they give nothing until a start has succeeded once. Each new
 * start drops the previous client first.
 */
#include "support/relay_agent_process.h"

#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "devservice/core/dev_service.h"
#include "support/wait_until.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonValue>
#include <QTimer>

#include <gtest/gtest.h>

namespace vorlen::desktop::testing {

namespace {

// Handed to each secure store that secret_keys and secret_text open; both open a new one per call.
constexpr int kSecureStoreTimeoutMs = 5000;
// A full snapshot is asked for when none came for this long while a condition is awaited.
constexpr int kSnapshotRefreshMs = 250;

// Gathers the options in a function because agent_ has to be built from them in the constructor's
// initialiser list.
AgentProcessOptions options_for(const QString &profile, const QJsonObject &config, const QString &program)
{
    AgentProcessOptions options;
    options.program = program;
    options.profile = profile;
    options.config = config;
    options.ready_timeout_ms = 60000;
    return options;
}

} // namespace

RelayAgentProcess::RelayAgentProcess(const QString &profile, const QJsonObject &config, const QString &program)
    : agent_(options_for(profile, config, program))
{
}

RelayAgentProcess::~RelayAgentProcess()
{
    // The handlers write to responses_, event_names_ and latest_, which are declared after client_
    // and therefore destroyed before it. Letting the client go here ensures that no late signal
    // reaches a member that is already gone.
    disconnect_client();
}

QJsonObject RelayAgentProcess::service_config(const vorlen::devservice::DevService &service)
{
    const QString base = service.base_url().toString();
    QJsonArray verticals;
    // Each region becomes one vertical, with the region's name as both code and display name and
    // the region's own URL for both app and API. A service with two regions gives two entries,
    // while the bootstrap URLs stay those of base_url() without a region.
    for (const QString &region : service.regions()) {
        const QString url = service.base_url(region).toString();
        verticals.append(QJsonObject{{QStringLiteral("code"), region},
                                     {QStringLiteral("display_name"), region},
                                     {QStringLiteral("app_base_url"), url},
                                     {QStringLiteral("api_base_url"), url}});
    }
    return {{QStringLiteral("bootstrap_app_base_url"), base},
            {QStringLiteral("bootstrap_api_base_url"), base},
            {QStringLiteral("allow_local_http"), true},
            {QStringLiteral("verticals"), verticals},
            {QStringLiteral("vault_sync"), QJsonObject{{QStringLiteral("debounce_ms"), kTestVaultSyncDebounceMs}}}};
}

// False can mean that the process did not start or that the client could not connect or subscribe;
// in the second case the agent is left running, for the caller to stop or kill.
bool RelayAgentProcess::start(QString *error, const QString &crash_point)
{
    disconnect_client();
    // Set on every start, also to the empty default, so that a crash point armed for an earlier
    // start does not carry over to this one.
    agent_.set_environment_value(QStringLiteral("VF_TEST_CRASH_POINT"), crash_point);
    if (!agent_.start(error))
        return false;
    return connect_client(error);
}

// No client is connected here, as the agent is expected to die on its own. The result of the start
// is kept only for the error text: an agent killed before it is ready makes the start fail, and
// that is still the wanted outcome.
bool RelayAgentProcess::run_to_crash_point(const QString &crash_point, int timeout_ms, QString *error)
{
    disconnect_client();
    agent_.set_environment_value(QStringLiteral("VF_TEST_CRASH_POINT"), crash_point);
    QString start_error;
    // The point may come before the agent reports ready, or after.
    const bool ready = agent_.start(&start_error);
    const AgentProcessFixture::Outcome outcome = agent_.wait_for_exit(timeout_ms);
    // Disarmed at once, so that a later start made directly through fixture() does not meet the
    // same point.
    agent_.set_environment_value(QStringLiteral("VF_TEST_CRASH_POINT"), QString());
    // QProcess reports CrashExit for a process ended by a signal on Unix. An agent that exits by
    // itself, whatever its code, has missed the point and counts as a failure.
    if (outcome.finished && outcome.exit_status == QProcess::CrashExit)
        return true;
    *error = QStringLiteral("the agent of %1 did not stop at %2 (ready %3): %4")
                 .arg(agent_.profile(), crash_point, ready ? QStringLiteral("yes") : QStringLiteral("no"),
                      start_error);
    // After a timeout the agent may still be running, so it is ended before the failure is
    // returned.
    agent_.kill();
    return false;
}

bool RelayAgentProcess::connect_client(QString *error)
{
    const QByteArray secret = agent_.ipc_secret(error);
    if (secret.size() != 32)
        return false;
    client_ = std::make_unique<ipc::LocalRpcAsyncClient>();
    // This class is no QObject, so a separate object serves as the context of both connections:
    // destroying it cuts them, whatever the client still does.
    context_ = std::make_unique<QObject>();
    QObject::connect(client_.get(), &ipc::LocalRpcAsyncClient::request_finished, context_.get(),
                     [this](const ipc::RpcResponse &response) {
                         // Answers are kept by id until response() takes them, so several requests
                         // may be under way and be answered in any order. A snapshot inside an
                         // answer is taken in the same handler, before a waiting caller can see
                         // that answer.
                         responses_.insert(response.id, response);
                         const QJsonObject snapshot = response.result.value(u"snapshot").toObject();
                         if (!snapshot.isEmpty())
                             take_snapshot(snapshot);
                     });
    QObject::connect(client_.get(), &ipc::LocalRpcAsyncClient::event_received, context_.get(),
                     [this](const ipc::RpcEvent &event) {
                         // The counter is what wakes wait_on_events, for every event. Only
                         // agent.snapshotChanged is treated as a full snapshot; other events leave
                         // latest_ as it was.
                         ++events_seen_;
                         event_names_.append(event.event);
                         if (event.event == u"agent.snapshotChanged") {
                             snapshot_event_ = true;
                             take_snapshot(event.payload);
                         }
                     });
    // The client is started only once both handlers are connected and the secret is set, so
    // nothing it receives early is lost.
    client_->set_auth_secret(secret);
    client_->start(agent_.endpoint());
    if (!vf::test_support::wait_until([this] { return client_->is_connected(); }, 30000)) {
        *error = QStringLiteral("the client did not connect to %1").arg(agent_.profile());
        return false;
    }
    // Forgets the previous process's snapshot, since take_snapshot refuses lower sequence numbers:
    // with 57 left over from the last run, a new agent's snapshot 1 would be dropped.
    latest_ = {};
    const ipc::RpcResponse subscribed = request(QStringLiteral("agent.subscribe"));
    if (!subscribed.valid || !subscribed.ok) {
        *error = QStringLiteral("agent.subscribe failed: %1 %2")
                     .arg(subscribed.error_message, subscribed.local_error);
        return false;
    }
    // Read once and kept, so the database can still be examined after the agent was stopped or
    // killed.
    database_path_ = latest_.value(u"state_store")[u"path"].toString();
    return true;
}

// Can be called at any time and repeatedly. Answers not yet taken are lost, while the newest
// snapshot, the event names and the database path remain for checks after the agent's end.
void RelayAgentProcess::disconnect_client()
{
    if (client_)
        client_->stop();
    context_.reset();
    client_.reset();
    responses_.clear();
}

void RelayAgentProcess::kill()
{
    disconnect_client();
    agent_.kill();
}

bool RelayAgentProcess::stop(QString *error)
{
    disconnect_client();
    // An agent that has already ended counts as stopped, and its exit code is not looked at.
    if (!agent_.running())
        return true;
    if (!agent_.request_shutdown(60000, error))
        return false;
    // Collects the outcome without waiting any longer; an exit code other than 0 turns the stop
    // into a failure that carries the agent's error output.
    const AgentProcessFixture::Outcome outcome = agent_.wait_for_exit(0);
    if (outcome.exit_code != 0) {
        *error = QStringLiteral("the agent of %1 exited with %2: %3")
                     .arg(agent_.profile())
                     .arg(outcome.exit_code)
                     .arg(outcome.err);
        return false;
    }
    return true;
}

bool RelayAgentProcess::wait_for_crash(int timeout_ms)
{
    const AgentProcessFixture::Outcome outcome = agent_.wait_for_exit(timeout_ms);
    // Let go only after the wait, so that a request sent just before is not cut off by this side.
    // Answers still wanted must be taken before this call.
    disconnect_client();
    return outcome.finished && outcome.exit_status == QProcess::CrashExit;
}

// Gives an empty id when no client is there, which response() turns into "no answer" without
// waiting.
QString RelayAgentProcess::send(const QString &method, const QJsonObject &params)
{
    return client_ ? client_->send_request(method, params) : QString();
}

std::optional<ipc::RpcResponse> RelayAgentProcess::response(const QString &id, int timeout_ms)
{
    // An agent that ended answers nothing more.
    if (id.isEmpty()
        || !vf::test_support::wait_until(
            [&] { return responses_.contains(id) || !agent_.running(); }, timeout_ms)
        || !responses_.contains(id))
        return std::nullopt;
    // Taken out of the table, so each answer can be fetched once; asking again for the same id
    // waits until the timeout or the agent's end. An answer that arrived just before the agent
    // ended is still given.
    return responses_.take(id);
}

ipc::RpcResponse RelayAgentProcess::request(const QString &method, const QJsonObject &params,
                                            int timeout_ms)
{
    return response(send(method, params), timeout_ms).value_or(ipc::RpcResponse{});
}

void RelayAgentProcess::take_snapshot(const QJsonObject &snapshot)
{
    // Answers and events can deliver snapshots out of order, so an older one never replaces a
    // newer one: holding 7, a 6 is dropped and a 7 or 8 is taken. A missing sequence reads as 0.
    if (snapshot.value(u"sequence").toInteger() >= latest_.value(u"sequence").toInteger())
        latest_ = snapshot;
}

bool RelayAgentProcess::refresh_snapshot()
{
    if (!client_ || !client_->is_connected())
        return false;
    const ipc::RpcResponse reply = request(QStringLiteral("agent.snapshot"), {}, 30000);
    if (!reply.valid || !reply.ok)
        return false;
    // The answer's handler has usually taken this snapshot already; taking it again changes
    // nothing, because an equal sequence number is accepted.
    take_snapshot(reply.result.value(u"snapshot").toObject());
    return true;
}

bool RelayAgentProcess::wait_for(const std::function<bool()> &done, int timeout_ms)
{
    return wait_on_events(done, timeout_ms, true);
}

bool RelayAgentProcess::wait_for_unasked(const std::function<bool()> &done, int timeout_ms)
{
    return wait_on_events(done, timeout_ms, false);
}

bool RelayAgentProcess::wait_on_events(const std::function<bool()> &done, int timeout_ms, bool ask)
{
    const QDeadlineTimer deadline(timeout_ms);
    for (;;) {
        // Tested before the deadline, so a condition met in the last round still counts and a
        // timeout of 0 tests it once.
        if (done())
            return true;
        if (deadline.hasExpired())
            return false;
        // Deltas carry only part of the state: a full snapshot follows each of them, and one
        // is asked for when none came for a while (some conditions are the devservice's).
        const int seen = events_seen_;
        // Cleared just before the wait, so that it tells of this round only. The round ends at the
        // next event or after 250 ms, or sooner when less time is left: with 100 ms remaining it
        // waits 100.
        snapshot_event_ = false;
        (void)vf::test_support::wait_until([&] { return events_seen_ != seen; },
                                           static_cast<int>(std::min<qint64>(
                                               kSnapshotRefreshMs, deadline.remainingTime())));
        // A failed request is ignored here, as the next round asks again until the deadline.
        if (ask && !snapshot_event_)
            refresh_snapshot();
    }
}

bool RelayAgentProcess::wait_for_snapshot(const std::function<bool(const QJsonObject &)> &wanted,
                                          int timeout_ms)
{
    return wait_for([&] { return wanted(latest_); }, timeout_ms);
}

QStringList RelayAgentProcess::take_event_names()
{
    return std::exchange(event_names_, {});
}

bool RelayAgentProcess::sign_in(vorlen::devservice::DevService &service, const QString &identifier,
                                const QString &password, QString *error)
{
    // Must come before the request: the service has to know that it should verify the challenge by
    // the time the sign-in raises it.
    service.verify_next_desktop_challenge(service.regions().front());
    const ipc::RpcResponse reply = request(QStringLiteral("auth.startSignIn"),
                                           {{QStringLiteral("identifier"), identifier},
                                            {QStringLiteral("password"), password},
                                            {QStringLiteral("remember_me"), true}});
    // The answer can be ok while the sign-in itself ended in another state, so the state is
    // checked as well.
    const QString state = reply.result.value(u"auth")[u"state"].toString();
    if (!reply.valid || !reply.ok || state != u"signed_in") {
        *error = QStringLiteral("sign-in of %1 ended in \"%2\" (%3)")
                     .arg(identifier, state, reply.result.value(u"auth")[u"error"].toString());
        return false;
    }
    return true;
}

QString RelayAgentProcess::state_database_path() const
{
    return database_path_;
}

std::vector<DesktopTransferQueueRecord> RelayAgentProcess::stored_relay_rows() const
{
    // A connection is made per call, so each call sees what is stored at that moment. An unknown
    // path and a database that does not open both give an empty list.
    SqliteDesktopStateStore store(database_path_);
    std::vector<DesktopTransferQueueRecord> rows;
    if (database_path_.isEmpty() || !store.open())
        return rows;
    for (const DesktopTransferQueueRecord &row : store.transfer_queue_records()) {
        if (row.product == DesktopTransferQueueProduct::relay)
            rows.push_back(row);
    }
    return rows;
}

std::vector<DesktopRelayResumeRecord> RelayAgentProcess::stored_resume_records() const
{
    SqliteDesktopStateStore store(database_path_);
    if (database_path_.isEmpty() || !store.open())
        return {};
    return store.all_relay_resume_records();
}

QStringList RelayAgentProcess::secret_keys(const QString &prefix) const
{
    const std::unique_ptr<SecureStore> store = make_platform_secure_store(
        desktop_secure_store_service_name(agent_.profile()), kSecureStoreTimeoutMs);
    // Stays as the text when there is no store, since nothing is then called that could replace
    // it.
    QString error = QStringLiteral("no platform store");
    const std::optional<QStringList> keys = store ? store->keys_with_prefix(prefix, &error)
                                                  : std::nullopt;
    // A store that cannot be listed fails the test: read as empty it would pass a check, and a
    // stand-in text would be judged as a key's name.
    if (!keys)
        ADD_FAILURE() << "the secure store could not be listed: " << error.toStdString();
    return keys.value_or(QStringList());
}

// Unlike secret_keys, adds no test failure when the store cannot be read, so a caller expecting an
// item has to check the result.
std::optional<QString> RelayAgentProcess::secret_text(const QString &key) const
{
    const std::unique_ptr<SecureStore> store = make_platform_secure_store(
        desktop_secure_store_service_name(agent_.profile()), kSecureStoreTimeoutMs);
    QString error;
    return store ? store->read_text(key, &error) : std::nullopt;
}

// Absent keys read as an empty array, so before the first snapshot there are simply no rows.
QJsonArray RelayAgentProcess::queue_rows() const
{
    return latest_.value(u"transfer_queue")[u"relay_records"].toArray();
}

QJsonArray RelayAgentProcess::transfers() const
{
    return latest_.value(u"relay")[u"transfers"].toArray();
}

std::optional<QJsonObject> RelayAgentProcess::queue_row(const QString &queue_id) const
{
    for (const QJsonValue &row : queue_rows()) {
        if (row[u"queue_id"].toString() == queue_id)
            return row.toObject();
    }
    return std::nullopt;
}

} // namespace vorlen::desktop::testing
