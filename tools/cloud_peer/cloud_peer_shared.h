#pragma once

// What both commands of the cloud peer share: the JSON event lines, the crash points, the
// durable public records in the state folder, the secure store and the coordinator's reach.

#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cloud/cloud_control.h"
#include "native_relay/cloud/cloud_transfer_coordinator.h"
#include "native_relay/governor/transfer_resources.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace vorlen::desktop {
class SecureStore;
}

namespace vorlen::tools::cloud_peer {

// The peer's own secure-store service, apart from any profile of the agent.
inline constexpr const char *kSecretService = "vorlenfile-cloud-peer";

[[nodiscard]] qint64 steady_ns();
// This process's processor time so far, in nanoseconds.
[[nodiscard]] qint64 process_cpu_ns();
// One compact JSON line on standard output, flushed, stamped with the steady clock unless the
// line already holds its moment. Safe from any thread.
void print(QJsonObject line);
[[nodiscard]] QJsonObject failed(const QString &category, const QString &message);
[[nodiscard]] QJsonObject event(const char *name);

// Reads VF_TEST_CRASH_POINT ("name" or "name@k") and routes the transport's points here too.
void install_crash_points();
// Ends the process with SIGKILL at the armed passage of `name`; nothing when unarmed.
void crash_point(const char *name);

// The options both commands take.
struct CommonOptions
{
    QCommandLineOption state { QStringLiteral("state"),
        QStringLiteral("The state folder: public records and the state database."),
        QStringLiteral("dir") };
    QCommandLineOption restore { QStringLiteral("restore"),
        QStringLiteral(
            "Continue the interrupted transfer from the state folder and the secure store.") };
    QCommandLineOption log_dir { QStringLiteral("log-dir"),
        QStringLiteral("Write the log to this folder."), QStringLiteral("dir") };
    QCommandLineOption allow_local_http { QStringLiteral("allow-local-http"),
        QStringLiteral(
            "Allow plain http on the loopback address, as the configuration's allow_local_http.") };
    QCommandLineOption memory_percent { QStringLiteral("memory-percent"),
        QStringLiteral("The governor's memory share, 10 to 90."), QStringLiteral("n") };
    QCommandLineOption performance { QStringLiteral("performance"),
        QStringLiteral(
            "Log the cloud performance records (vorlenfile.cloud.performance at info).") };

    void add_to(QCommandLineParser &parser) const;
};

// Parses without exiting: unknown options and missing values give false.
[[nodiscard]] bool parse(
    QCommandLineParser &parser, const QStringList &arguments, const QString &program);
// The usage on standard error; the exit status of a usage error.
int usage(const QCommandLineParser &parser);
// The governor's memory share from the option (70 when unset); nothing when out of range.
[[nodiscard]] std::optional<int> memory_percent(
    const QCommandLineParser &parser, const CommonOptions &options);
// Starts the log in the folder and the performance category when asked.
void start_log(const QCommandLineParser &parser, const CommonOptions &options, const char *name);
[[nodiscard]] std::shared_ptr<native::TransferResources> make_governor(int percent);
[[nodiscard]] qint64 memory_budget_bytes(native::TransferResources &governor);

[[nodiscard]] QString read_stdin_line();
[[nodiscard]] QString base64url(const QByteArray &bytes);
[[nodiscard]] std::optional<QByteArray> from_base64url(const QString &text);

// A public record written whole or not at all: temp file, sync, rename, folder sync.
[[nodiscard]] bool write_durably(const QString &path, const QByteArray &bytes);
// Nothing when the file is missing or is not one JSON object.
[[nodiscard]] std::optional<QJsonObject> read_json(const QString &path);

[[nodiscard]] QJsonObject checkpoint_json(const native::CloudCheckpoint &checkpoint);
// Nothing unless every field is present, typed and the checkpoint valid.
[[nodiscard]] std::optional<native::CloudCheckpoint> checkpoint_from_json(const QJsonObject &json);

// The coordinator over one control adapter; the adapter keeps the latest rotated cookie.
class Control
{
public:
    Control(native::NativeSecureStore &store, const QUrl &api_origin, bool allow_local_http);

    native::CloudTransferCoordinator &coordinator() { return *coordinator_; }
    [[nodiscard]] QString cookie() const { return *cookie_; }
    void set_cookie(const QString &cookie) { *cookie_ = cookie; }

private:
    QNetworkAccessManager manager_;
    std::shared_ptr<QString> cookie_ = std::make_shared<QString>();
    std::unique_ptr<native::QtCloudControlAdapter> adapter_;
    std::unique_ptr<native::CloudTransferCoordinator> coordinator_;
};

// The platform secure store of the peer; null with a "failed" line printed when it is absent.
[[nodiscard]] std::unique_ptr<desktop::SecureStore> open_secure_store();

// The checkpoint-progress callback as the runtime binds it: the secret journal is written,
// then `publish` makes the public checkpoint durable; "cloud_peer.checkpoint.saved" follows.
class CheckpointSaver
{
public:
    CheckpointSaver(native::NativeSecureStore &store, native::CloudCheckpointSecret secret,
        QString path, std::optional<native::CloudCheckpoint> published);

    bool save(const native::CloudCheckpoint &checkpoint);
    [[nodiscard]] std::optional<native::CloudCheckpoint> published() const;
    [[nodiscard]] QString last_error() const;
    // Saves published since the saver was made.
    [[nodiscard]] int saves() const;

private:
    mutable std::mutex mutex_;
    native::CloudCheckpointStore store_;
    native::CloudCheckpointSecret secret_;
    QString path_;
    std::optional<native::CloudCheckpoint> published_;
    QString error_;
    int saves_ = 0;
};

} // namespace vorlen::tools::cloud_peer
