#pragma once

// A real agent for relay tests and benchmarks, driven as the window drives it: the fixture's
// process, the channel library's asynchronous client, the snapshots it publishes, and what it
// keeps on disk and in its secure store. Waits on IPC events and process events only.

#include "desktop_client/state/desktop_relay_resume_record.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "desktop_ipc/local_rpc_async_client.h"
#include "support/agent_process_fixture.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vorlen::devservice {
class DevService;
} // namespace vorlen::devservice

namespace vorlen::desktop::testing {

class RelayAgentProcess
{
public:
    // `config` as AgentProcessOptions::config; `profile` names the agent's own profile.
    // `program` runs another build of the agent (a benchmark's A/B); the built one when empty.
    RelayAgentProcess(const QString &profile, const QJsonObject &config, const QString &program = QString());
    ~RelayAgentProcess();
    RelayAgentProcess(const RelayAgentProcess &) = delete;
    RelayAgentProcess &operator=(const RelayAgentProcess &) = delete;

    // The service configuration of an agent that talks to `service` (its first region), with
    // a Vault Sync debounce of kTestVaultSyncDebounceMs: the tests wait for a change's pass by
    // its log lines and snapshots, so the product's 1.5 s would only be time spent waiting.
    static QJsonObject service_config(const vorlen::devservice::DevService &service);
    static constexpr int kTestVaultSyncDebounceMs = 200;

    // Starts the agent, connects the client and subscribes. `crash_point` arms the kill seam
    // for this start only.
    [[nodiscard]] bool start(QString *error, const QString &crash_point = QString());
    // Starts the agent with `crash_point` armed and waits until it killed itself there (a point
    // the agent reaches on its own, such as one of its start-up work).
    [[nodiscard]] bool run_to_crash_point(const QString &crash_point, int timeout_ms, QString *error);
    // SIGKILL; the client lets go.
    void kill();
    // agent.shutdownForUpdate and the end of the process.
    [[nodiscard]] bool stop(QString *error);
    // Waits for the agent to end by itself (a crash point) and lets the client go; true when it
    // was killed by a signal.
    [[nodiscard]] bool wait_for_crash(int timeout_ms);
    [[nodiscard]] bool running() const { return agent_.running(); }
    // Lets the client go; the agent runs on without a connected peer.
    void disconnect_client();

    // Sends a request and waits for its answer; an invalid response when none came in time.
    ipc::RpcResponse request(const QString &method, const QJsonObject &params = {},
                             int timeout_ms = 60000);
    // Sends without waiting; take the answer with response().
    QString send(const QString &method, const QJsonObject &params = {});
    // The answer to `id` once it has arrived (waiting up to `timeout_ms`); nothing when the
    // agent ended first.
    std::optional<ipc::RpcResponse> response(const QString &id, int timeout_ms);

    // The newest snapshot seen (subscription, events, replies).
    [[nodiscard]] const QJsonObject &snapshot() const { return latest_; }
    // Waits until the newest snapshot satisfies `wanted`; asks for a fresh one whenever a
    // delta event arrives or a quarter second passes without a full snapshot.
    bool wait_for_snapshot(const std::function<bool(const QJsonObject &)> &wanted,
                           int timeout_ms = 60000);
    // Waits for `done`, turning the event loop; `done` may look at files, the devservice or the
    // snapshot (kept fresh as above).
    bool wait_for(const std::function<bool()> &done, int timeout_ms = 60000);
    // The same without asking for snapshots: `done` is asked again at each event or quarter
    // second and sees only the snapshots the agent sends by itself. With thousands of rows each
    // snapshot asked for is megabytes to build, seal and read.
    bool wait_for_unasked(const std::function<bool()> &done, int timeout_ms = 60000);
    // Names of the events received since the last call.
    QStringList take_event_names();

    // Signs the account in through auth.startSignIn with a challenge the service trusts.
    [[nodiscard]] bool sign_in(vorlen::devservice::DevService &service, const QString &identifier,
                               const QString &password, QString *error);

    // The relay rows of the state database, read through a connection of our own.
    [[nodiscard]] std::vector<DesktopTransferQueueRecord> stored_relay_rows() const;
    [[nodiscard]] std::vector<DesktopRelayResumeRecord> stored_resume_records() const;
    // The secure-store items of this profile whose names start with `prefix`; a store that
    // cannot be listed adds a test failure and gives none.
    [[nodiscard]] QStringList secret_keys(const QString &prefix) const;
    // The text of one of them; none when it is missing or the store cannot be read.
    [[nodiscard]] std::optional<QString> secret_text(const QString &key) const;
    // Relay rows and transfers of the newest snapshot.
    [[nodiscard]] QJsonArray queue_rows() const;
    [[nodiscard]] QJsonArray transfers() const;
    [[nodiscard]] std::optional<QJsonObject> queue_row(const QString &queue_id) const;

    [[nodiscard]] AgentProcessFixture &fixture() { return agent_; }
    [[nodiscard]] const AgentProcessFixture &fixture() const { return agent_; }
    [[nodiscard]] QString state_database_path() const;
    [[nodiscard]] QString profile() const { return agent_.profile(); }

private:
    // wait_for and wait_for_unasked: `ask` asks for a snapshot when none came for a while.
    bool wait_on_events(const std::function<bool()> &done, int timeout_ms, bool ask);
    bool connect_client(QString *error);
    void take_snapshot(const QJsonObject &snapshot);
    bool refresh_snapshot();

    AgentProcessFixture agent_;
    std::unique_ptr<ipc::LocalRpcAsyncClient> client_;
    std::unique_ptr<QObject> context_;
    QHash<QString, ipc::RpcResponse> responses_;
    QStringList event_names_;
    bool snapshot_event_ = false;
    int events_seen_ = 0;
    QJsonObject latest_;
    QString database_path_;
};

} // namespace vorlen::desktop::testing
