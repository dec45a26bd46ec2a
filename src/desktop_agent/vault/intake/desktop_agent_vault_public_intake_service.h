#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"
#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

class QObject;

namespace vorlen::desktop::agent_detail {

class AgentIpcBlockingWorkerPool;

// What an intake upload hands on once it may proceed: its inputs and the verification value.
struct AgentPublicVaultIntakeUploadBatch
{
    QStringList file_paths;
    QString folder_path;
    QString sender_note;
    QString access_code;
    QString upload_prepare_token;
};

// The public Vault Intake of someone else's vault: loads a link's manifest and runs the
// browser verification an upload may need. Every call is anonymous: no session cookie goes to
// the intake's origin. Runtime thread; the calls run on the blocking pool.
class AgentVaultPublicVaultIntakeService
{
public:
    using Callback = std::function<void(bool ok, const QJsonObject &snapshot)>;

    struct Dependencies
    {
        AgentVaultRuntimeService::PublicVaultIntakeReferences runtime;
        // Links without a host resolve here: the session's application origin, else the
        // bootstrap endpoint's.
        std::function<QUrl()> link_base_url;
        int http_timeout_ms = 30000;
        QObject *context = nullptr;
        AgentIpcBlockingWorkerPool *worker_pool = nullptr;
        int max_verification_polls = 310;
        std::function<bool()> work_gate;
        std::function<QString(const QString &, const QString &)> error_text;
        std::function<QJsonObject()> publish_snapshot;
        std::function<QJsonObject(const QString &, bool, const QJsonObject &)> response_builder;
        // The configuration's switch for plain http off loopback.
        bool allow_local_http = false;
        // Whether an intake's API host is loopback, where no browser step is asked for.
        std::function<bool(const QString &host)> is_loopback_host;
        // Prepares and queues a batch that may proceed.
        std::function<void(AgentPublicVaultIntakeUploadBatch, Callback)> upload_batch;
        // "vault.queuePublicVaultIntakeUpload".
        AgentIpcHandler upload_request;
    };

    explicit AgentVaultPublicVaultIntakeService(Dependencies dependencies);
    ~AgentVaultPublicVaultIntakeService();
    AgentVaultPublicVaultIntakeService(const AgentVaultPublicVaultIntakeService &) = delete;
    AgentVaultPublicVaultIntakeService &operator=(const AgentVaultPublicVaultIntakeService &) = delete;

    [[nodiscard]] static const QList<QString> &ipc_methods();
    void handle_ipc(const QJsonObject &request, AgentIpcReply reply);

    // An upload of an intake that asks for a human: starts the challenge, or hands the batch
    // on at once when the service reports it verified already.
    void enqueue_verification(const QStringList &file_paths, const QString &folder_path,
                              const QString &sender_note, const QString &access_code, Callback callback);
    [[nodiscard]] bool loopback_host(const QString &host) const;

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
