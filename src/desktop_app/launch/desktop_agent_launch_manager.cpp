#include "desktop_app/launch/desktop_agent_launch_manager.h"

#include "desktop_client/secure_store/desktop_ipc_auth_secret.h"
#include "desktop_client/secure_store/ipc_auth_secret_codec.h"
#include "desktop_client/secure_store/secret_service_secure_store.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "desktop_ipc/local_rpc_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QThread>

#include <memory>

namespace vorlen::desktop {

namespace {

// Every hello, the probe's and the polls' after a start, connects within this.
constexpr int kProbeConnectMs = 250;
constexpr int kProbeReplyMs = 750;
constexpr int kPollReplyMs = 1000;
constexpr int kPollPauseMs = 100;
constexpr int kShutdownConnectMs = 300;
constexpr int kShutdownReplyMs = 1500;
constexpr int kReleaseWaitMs = 2500;
constexpr int kReleaseProbeConnectMs = 100;
constexpr int kReleaseProbePauseMs = 50;
constexpr int kLegacyConnectMs = 300;
constexpr int kLegacyWriteMs = 1000;
constexpr int kLegacyAckMs = 1500;
constexpr int kLegacyReadSliceMs = 50;
constexpr std::int64_t kLegacyReplayCapacity = 8192;
constexpr std::int64_t kLegacyAuthWindowMs = 300000;
constexpr int kCheckMs = 5000;
constexpr int kCheckAfterKillMs = 1000;
constexpr int kCheckCannotReadSecret = 3;

constexpr auto kLegacyShutdownId = "legacy-shutdown-for-update";

// The client's local failure texts these decisions rest on.
const QStringList &timeout_texts()
{
    static const QStringList texts{QStringLiteral("IPC authentication handshake timed out."),
                                   QStringLiteral("IPC encryption handshake timed out."),
                                   QStringLiteral("IPC request timed out")};
    return texts;
}

bool is_lower_hex_digest(const QString &digest)
{
    if (digest.size() != 64)
        return false;
    for (const QChar c : digest) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f')))
            return false;
    }
    return true;
}

QString reported_path_of(const QJsonObject &hello)
{
    return hello.value(QLatin1String("executable_path")).toString().trimmed();
}

QString reported_fp_of(const QJsonObject &hello)
{
    return hello.value(QLatin1String("executable_sha256")).toString().trimmed().left(12).toLower();
}

bool is_executable_file(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && info.isFile() && info.isExecutable();
}

// On `channel`, which stays open after an answer, so that a shutdown request can follow on it.
DesktopAgentStartupResult try_agent_hello(ipc::LocalRpcClient &channel, const QString &endpoint,
                                          const QByteArray &secret, int reply_timeout_ms)
{
    DesktopAgentStartupResult result;
    result.endpoint = endpoint;
    channel.set_auth_secret(secret);
    ipc::RpcResponse response;
    if (channel.connect_to_endpoint(endpoint, kProbeConnectMs, &response.local_error))
        response = channel.call(QStringLiteral("agent.hello"), {}, reply_timeout_ms);
    if (response.valid && response.ok) {
        result.connected = true;
        result.ipc_authenticated = ipc::ipc_auth_secret_is_valid(secret);
        result.hello = response.result;
    } else if (response.valid) {
        result.error = response.error_message;
    } else {
        result.error = response.local_error;
    }
    return result;
}

// The outcome text of a shutdown request: empty when the agent agreed.
QString shutdown_outcome(const ipc::RpcResponse &response)
{
    if (!response.valid)
        return response.local_error;
    if (!response.ok)
        return response.error_message;
    return {};
}

bool wait_for_release(const QString &endpoint)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < kReleaseWaitMs) {
        if (!ipc::LocalRpcServer::endpoint_is_alive(endpoint, kReleaseProbeConnectMs))
            return true;
        QThread::msleep(kReleaseProbePauseMs);
    }
    return !ipc::LocalRpcServer::endpoint_is_alive(endpoint, kReleaseProbeConnectMs);
}

// Asks an agent of the older signed-but-unencrypted protocol to exit; the outcome text,
// empty when it acknowledged.
QString shut_down_legacy_agent(const QString &endpoint, const QByteArray &secret)
{
    QLocalSocket socket;
    socket.connectToServer(endpoint, QIODevice::ReadWrite);
    if (!socket.waitForConnected(kLegacyConnectMs))
        return socket.errorString();

    const QString id = QString::fromLatin1(kLegacyShutdownId);
    const QByteArray frame = ipc::encode_frame(ipc::sign_ipc_request(
        ipc::make_request(id, QStringLiteral("agent.shutdownForUpdate"), {}), secret));
    QString outcome;
    const bool accepted = socket.write(frame) == frame.size();
    const bool flushed = accepted
                         && (socket.waitForBytesWritten(kLegacyWriteMs) || socket.bytesToWrite() == 0);
    if (!flushed) {
        // A socket that reports no error still has a text ("Unknown error"): that is no reason.
        if (socket.error() != QLocalSocket::UnknownSocketError)
            outcome = socket.errorString();
        if (outcome.trimmed().isEmpty())
            outcome = QStringLiteral("Failed to write legacy IPC shutdown request.");
        socket.abort();
        return outcome;
    }

    ipc::IpcReplayCache cache(kLegacyReplayCapacity);
    QByteArray buffer;
    QElapsedTimer timer;
    timer.start();
    bool done = false;
    while (!done && timer.elapsed() < kLegacyAckMs) {
        buffer.append(socket.readAll());
        const ipc::FrameDecodeResult taken = ipc::try_take_frame(buffer);
        if (taken.status == ipc::FrameDecodeStatus::Incomplete) {
            if (socket.state() != QLocalSocket::ConnectedState) {
                done = true;
                break;
            }
            socket.waitForReadyRead(kLegacyReadSliceMs);
            continue;
        }
        if (taken.status == ipc::FrameDecodeStatus::Error) {
            outcome = taken.error;
            done = true;
            break;
        }
        if (ipc::object_is_event(taken.object))
            continue;
        const ipc::IpcAuthVerifyResult verified =
            ipc::verify_ipc_response_auth(taken.object, secret, cache, kLegacyAuthWindowMs);
        if (!verified.ok) {
            outcome = verified.error_message;
            done = true;
            break;
        }
        const ipc::RpcResponse response = ipc::parse_response(taken.object);
        if (!response.valid) {
            outcome = response.local_error;
            done = true;
            break;
        }
        if (response.id != id)
            continue;
        if (!response.ok)
            outcome = response.error_message;
        done = true;
    }
    if (!done && socket.state() == QLocalSocket::ConnectedState)
        outcome = QStringLiteral("Timed out waiting for legacy IPC shutdown acknowledgement.");
    socket.abort();
    return outcome;
}

// The store has no per-application access list to grant.
bool prepare_access(SecretServiceSecureStore &store, QString *error,
                    const DesktopAgentLaunchHooks &hooks)
{
    const bool ok = store.prepare_shared_ipc_access(error, true);
    if (hooks.access_preparation_observed)
        hooks.access_preparation_observed(ok, error ? *error : QString());
    return ok;
}

} // namespace

QString desktop_agent_companion_match_name(DesktopAgentCompanionMatch match)
{
    switch (match) {
    case DesktopAgentCompanionMatch::match:
        return QStringLiteral("match");
    case DesktopAgentCompanionMatch::missing_identity:
        return QStringLiteral("missing_identity");
    case DesktopAgentCompanionMatch::path_mismatch:
        return QStringLiteral("path_mismatch");
    case DesktopAgentCompanionMatch::hash_mismatch:
        return QStringLiteral("hash_mismatch");
    }
    return QStringLiteral("missing_identity");
}

DesktopAgentCompanionMatch
desktop_agent_companion_identity_match(const QJsonObject &hello,
                                       const DesktopExecutableIdentity &expected)
{
    const QString digest =
        hello.value(QLatin1String("executable_sha256")).toString().trimmed().toLower();
    if (!is_lower_hex_digest(digest))
        return DesktopAgentCompanionMatch::missing_identity;
    const QString path = reported_path_of(hello);
    if (path.isEmpty())
        return DesktopAgentCompanionMatch::missing_identity;
    if (!desktop_executable_paths_equal(path, expected.path))
        return DesktopAgentCompanionMatch::path_mismatch;
    return expected.sha256.toLower() == digest ? DesktopAgentCompanionMatch::match
                                                : DesktopAgentCompanionMatch::hash_mismatch;
}

bool desktop_executable_paths_equal(const QString &a, const QString &b)
{
    return stable_executable_path(a) == stable_executable_path(b);
}

QStringList desktop_agent_start_arguments(const DesktopConfigLoadResult &load_result)
{
    QStringList arguments;
    if (load_result.override_requested && !load_result.config_path.trimmed().isEmpty())
        arguments << QStringLiteral("--config") << load_result.config_path;
    if (!load_result.profile_id.trimmed().isEmpty())
        arguments << QStringLiteral("--profile") << load_result.profile_id;
    return arguments;
}

QString locate_desktop_agent_executable(const QString &application_dir,
                                        const QString &override_path, QString *error)
{
    const QString name = QString::fromLatin1(kDesktopAgentExecutableName);
    const QString chosen = override_path.trimmed();
    if (!chosen.isEmpty()) {
        if (is_executable_file(chosen))
            return chosen;
        *error = QStringLiteral("VF_AGENT_PATH does not point to an executable: %1").arg(chosen);
        return {};
    }
    const QStringList candidates{
        application_dir + QLatin1Char('/') + name,
        QFileInfo(application_dir + QStringLiteral("/../MacOS/") + name).absoluteFilePath(),
        QFileInfo(application_dir + QStringLiteral("/../Resources/") + name).absoluteFilePath(),
    };
    for (const QString &candidate : candidates) {
        if (is_executable_file(candidate))
            return candidate;
    }
    *error = QStringLiteral("VorlenFile Agent executable was not found beside the desktop executable");
    return {};
}

DesktopAgentStartupResult ensure_desktop_agent_running(const DesktopConfigLoadResult &load_result,
                                                       int budget_ms)
{
    return ensure_desktop_agent_running(load_result, budget_ms, DesktopAgentLaunchHooks{});
}

DesktopAgentStartupResult ensure_desktop_agent_running(const DesktopConfigLoadResult &load_result,
                                                       int budget_ms,
                                                       const DesktopAgentLaunchHooks &hooks)
{
    const QString endpoint = ipc::endpoint_name_for_profile(load_result.profile_id);
    const std::unique_ptr<SecureStore> store =
        make_platform_secure_store(desktop_secure_store_service_name(load_result.profile_id),
                                   load_result.config.secure_store_timeout_ms);
    auto *secret_service = dynamic_cast<SecretServiceSecureStore *>(store.get());

    QString secret_error;
    QByteArray secret = load_or_create_desktop_ipc_auth_secret(store.get(), &secret_error);
    if (!ipc::ipc_auth_secret_is_valid(secret) && secret_service
        && prepare_access(*secret_service, &secret_error, hooks)) {
        secret = load_or_create_desktop_ipc_auth_secret(store.get(), &secret_error);
    }
    if (!ipc::ipc_auth_secret_is_valid(secret)) {
        DesktopAgentStartupResult result;
        result.endpoint = endpoint;
        result.error = secret_error.trimmed().isEmpty()
                           ? QStringLiteral("Agent IPC authentication is not available.")
                           : secret_error;
        return result;
    }

    ipc::LocalRpcClient probe_channel;
    DesktopAgentStartupResult probe =
        try_agent_hello(probe_channel, endpoint, secret, kProbeReplyMs);
    bool legacy = false;
    if (!probe.connected) {
        probe_channel.disconnect_from_endpoint();
        const QString error = probe.error.trimmed();
        if (timeout_texts().contains(error)) {
            probe.start_pending = true;
            return probe;
        }
        legacy = error.contains(QLatin1String("legacy authenticated IPC endpoint"),
                                Qt::CaseInsensitive);
        if (!legacy
            && (error.contains(QLatin1String("IPC authentication"), Qt::CaseInsensitive)
                || error.contains(QLatin1String("IPC encryption"), Qt::CaseInsensitive)))
            return probe;
    }

    QString locate_error;
    const QString executable = locate_desktop_agent_executable(
        QCoreApplication::applicationDirPath(),
        qEnvironmentVariable(kDesktopAgentPathVariable), &locate_error);
    if (executable.isEmpty()) {
        probe.connected = false;
        probe.error = locate_error;
        return probe;
    }

    const DesktopExecutableIdentity expected = desktop_executable_identity(executable);
    probe.path = expected.path;
    probe.expected_fp = expected.fingerprint();
    if (!expected.valid()) {
        probe.connected = false;
        probe.error = QStringLiteral("Could not identify VorlenFile Agent: %1").arg(expected.error);
        return probe;
    }

    QString replacement_reason;
    bool replaced = false;
    if (probe.connected) {
        probe.reported_path = reported_path_of(probe.hello);
        probe.reported_fp = reported_fp_of(probe.hello);
        const DesktopAgentCompanionMatch match =
            desktop_agent_companion_identity_match(probe.hello, expected);
        if (match == DesktopAgentCompanionMatch::match)
            return probe;
        replacement_reason = desktop_agent_companion_match_name(match);
        // Asked on the channel that just answered: a fresh one would need an enrolment of its
        // own, which a busy agent may not finish within the connect limit.
        ipc::RpcResponse asked = probe_channel.call(QStringLiteral("agent.shutdownForUpdate"), {},
                                                    kShutdownReplyMs);
        probe_channel.disconnect_from_endpoint();
        if (!asked.valid)
            asked = ipc::LocalRpcClient::call_once(endpoint,
                                                   QStringLiteral("agent.shutdownForUpdate"), {},
                                                   kShutdownConnectMs, kShutdownReplyMs, secret);
        const QString outcome = shutdown_outcome(asked);
        if (!wait_for_release(endpoint)) {
            probe.connected = false;
            probe.replacement_reason = replacement_reason;
            probe.replaced_path = probe.reported_path;
            probe.replaced_fp = probe.reported_fp;
            probe.error =
                outcome.trimmed().isEmpty()
                    ? QStringLiteral("VorlenFile Agent did not release the IPC endpoint for replacement.")
                    : QStringLiteral("Failed to replace mismatched VorlenFile Agent: %1").arg(outcome);
            return probe;
        }
        replaced = true;
    } else if (legacy) {
        const QString outcome = shut_down_legacy_agent(endpoint, secret);
        if (!wait_for_release(endpoint)) {
            probe.error =
                outcome.trimmed().isEmpty()
                    ? QStringLiteral("Legacy VorlenFile Agent did not release the IPC endpoint for restart.")
                    : QStringLiteral("Failed to shut down legacy VorlenFile Agent: %1").arg(outcome);
            return probe;
        }
        replacement_reason = QStringLiteral("legacy_transport");
        replaced = true;
    }

    const QStringList arguments = desktop_agent_start_arguments(load_result);

    DesktopAgentStartupResult base;
    base.endpoint = endpoint;
    base.path = expected.path;
    base.reported_path = probe.reported_path;
    base.expected_fp = probe.expected_fp;
    base.reported_fp = probe.reported_fp;
    base.replacement_reason = replacement_reason;
    base.replaced_existing = replaced;
    if (replaced) {
        base.replaced_path = probe.reported_path;
        base.replaced_fp = probe.reported_fp;
    }

    if (secret_service) {
        QProcess check;
        if (hooks.check_environment)
            check.setProcessEnvironment(*hooks.check_environment);
        check.start(executable, arguments + QStringList{QStringLiteral("--check-ipc-access")});
        const bool finished = check.waitForFinished(kCheckMs);
        if (!finished && check.error() != QProcess::FailedToStart
            && check.state() != QProcess::NotRunning) {
            check.kill();
            check.waitForFinished(kCheckAfterKillMs);
            base.error = QStringLiteral("Timed out checking the Agent's IPC Keychain access.");
            return base;
        }
        const bool normal_exit = finished && check.exitStatus() == QProcess::NormalExit;
        if (normal_exit && hooks.check_exit_observed)
            hooks.check_exit_observed(check.exitCode());
        if (!normal_exit || (check.exitCode() != 0 && check.exitCode() != kCheckCannotReadSecret)) {
            base.error = QStringLiteral("Could not verify the Agent's IPC Keychain access.");
            return base;
        }
        if (check.exitCode() == kCheckCannotReadSecret) {
            QString error;
            if (!prepare_access(*secret_service, &error, hooks)) {
                base.error = error;
                return base;
            }
        }
    }

    QProcess agent;
    agent.setProgram(executable);
    agent.setArguments(arguments);
    agent.setWorkingDirectory(QFileInfo(executable).absolutePath());
    if (hooks.agent_environment)
        agent.setProcessEnvironment(*hooks.agent_environment);
    if (!agent.startDetached()) {
        base.error = QStringLiteral("Failed to start VorlenFile Agent: %1").arg(executable);
        return base;
    }
    base.started = true;

    QString last_error = probe.error;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < budget_ms) {
        ipc::LocalRpcClient poll_channel;
        DesktopAgentStartupResult polled =
            try_agent_hello(poll_channel, endpoint, secret, kPollReplyMs);
        if (polled.connected) {
            polled.started = true;
            polled.path = base.path;
            polled.expected_fp = base.expected_fp;
            polled.replaced_existing = base.replaced_existing;
            polled.replacement_reason = base.replacement_reason;
            polled.replaced_path = base.replaced_path;
            polled.replaced_fp = base.replaced_fp;
            polled.reported_path = reported_path_of(polled.hello);
            polled.reported_fp = reported_fp_of(polled.hello);
            const DesktopAgentCompanionMatch match =
                desktop_agent_companion_identity_match(polled.hello, expected);
            if (match != DesktopAgentCompanionMatch::match) {
                polled.connected = false;
                polled.error =
                    QStringLiteral("Started VorlenFile Agent reported a mismatched executable "
                                   "identity: %1")
                        .arg(desktop_agent_companion_match_name(match));
            }
            return polled;
        }
        last_error = polled.error;
        QThread::msleep(kPollPauseMs);
    }
    base.start_pending = true;
    base.error = last_error.trimmed().isEmpty() ? QStringLiteral("Timed out waiting for VorlenFile Agent")
                                                : last_error;
    return base;
}

} // namespace vorlen::desktop
