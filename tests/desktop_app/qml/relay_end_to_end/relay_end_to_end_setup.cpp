/*
 * Runs two relay agents against one devservice host for the QML end-to-end tests: one sits behind
 * the window's controller, the other plays the peer. start() builds the whole set and returns the
 * controller, and stop() takes it down in the order its parts depend on each other. Between the
 * two, a test makes files, drives the peer by RPC and waits for its rows. The peer calls share
 * peer_rows_before_, the row ids seen before a request, by which waitForPeerRow() tells the new
 * row from older ones.
 */
#include "relay_end_to_end_setup.h"

#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_transfer_snapshot_decoder.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "devservice/core/dev_service_host.h"
#include "end_to_end_support.h"
#include "native_relay/send/relay_directory_selection.h"
#include "support/relay_agent_process.h"

#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>

using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::testing::RelayAgentProcess;
namespace ipc = vorlen::desktop::ipc;

namespace {

const QString kWindowUser = QStringLiteral("sam");
const QString kPeerUser = QStringLiteral("kim");
const QString kRelayPassword = QStringLiteral("correct horse battery");
const QString kPrivateWorkspace = QStringLiteral("private");
// Milliseconds, so 30 seconds for a wait on the peer; peerCloudReceive() allows twice that.
constexpr int kWaitMs = 30000;

// Reads the ids from the agent's stored rows. Taken before a request, the set shows later which
// row is new: with a and b before and a, b and c after, the new one is c.
QSet<QString> stored_row_ids(const RelayAgentProcess &agent)
{
    QSet<QString> ids;
    for (const DesktopTransferQueueRecord &row : agent.stored_relay_rows())
        ids.insert(row.queue_id);
    return ids;
}

} // namespace

RelayEndToEndSetup::RelayEndToEndSetup() = default;

// Calls stop() explicitly so that the agents are shut down while the host still exists, whatever
// order the members are declared in.
RelayEndToEndSetup::~RelayEndToEndSetup()
{
    stop();
}

// On failure the reason is written through error, which therefore must not be null.
bool RelayEndToEndSetup::signIn(RelayAgentProcess &agent, const QString &user, QString *error)
{
    if (!agent.sign_in(host_->service(), user, kRelayPassword, error))
        return false;
    // Forced, so the limits are loaded before the first send.
    const ipc::RpcResponse limits = agent.request(QStringLiteral("relay.refreshProductContext"),
        { { QStringLiteral("expected_workspace_id"), kPrivateWorkspace },
            { QStringLiteral("force"), true } });
    // A reply can arrive and be accepted as an RPC while the operation inside it reports failure,
    // so the result's own "ok" is checked as well. The peer calls below test the same three
    // levels.
    if (!limits.valid || !limits.ok || !limits.result.value(u"ok").toBool()) {
        *error = QStringLiteral("limits of %1: %2")
                     .arg(user, limits.result.value(u"relay")[u"error"].toString());
        return false;
    }
    return true;
}

// The returned controller belongs to window_ and is gone after the next stop() or start(). A null
// return means a step failed; the parts already made stay until then.
QObject *RelayEndToEndSetup::start()
{
    // Lets a test call start() again without a stop() of its own, and clears what a failed start
    // left behind.
    stop();
    // stop() does not reset this counter, so a second run names its agents with 2 and does not
    // reuse the names of the first.
    ++runs_;
    host_ = std::make_unique<vorlen::devservice::DevServiceHost>();
    files_ = std::make_unique<QTemporaryDir>();
    if (!host_->started() || !files_->isValid()) {
        qWarning("devservice or the files folder did not start");
        return nullptr;
    }
    // The accounts have to exist before the agents sign in with the same names and password
    // further down.
    for (const QString &user : { kWindowUser, kPeerUser }) {
        vorlen::devservice::DevAccount account;
        account.username = user;
        account.email = user + QStringLiteral("@example.test");
        account.password = kRelayPassword;
        host_->service().add_account(account);
    }
    // Both agents get the same configuration, so they meet at the same service.
    const QJsonObject config = RelayAgentProcess::service_config(host_->service());
    window_agent_ = std::make_unique<RelayAgentProcess>(
        QStringLiteral("relay-e2e-window-%1").arg(runs_), config);
    peer_agent_ = std::make_unique<RelayAgentProcess>(
        QStringLiteral("relay-e2e-peer-%1").arg(runs_), config);
    QString error;
    // The conditions run from left to right and stop at the first failure, so both agents are
    // running before either signs in, and error describes the step that failed.
    if (!window_agent_->start(&error) || !peer_agent_->start(&error)
        || !signIn(*window_agent_, kWindowUser, &error) || !signIn(*peer_agent_, kPeerUser, &error)) {
        qWarning("agents: %s", qPrintable(error));
        return nullptr;
    }

    // The database lies in the temporary folder, so each run begins with a new one and it is
    // removed together with files_.
    store_ = std::make_unique<vorlen::desktop::SqliteDesktopStateStore>(
        files_->filePath(QStringLiteral("window-state.sqlite")));
    if (!store_->open(&error)) {
        qWarning("state store: %s", qPrintable(error));
        return nullptr;
    }
    window_ = std::make_unique<end_to_end_support::WindowController>();
    // The window gets a bare pointer to the store, which is why stop() destroys window_ before
    // store_.
    if (!window_->start(*host_, store_.get(), *window_agent_, &error)) {
        qWarning("controller: %s", qPrintable(error));
        return nullptr;
    }
    return window_->controller();
}

// The window goes first because it uses the store and its agent, then the agents while their
// service is still up, and the folder with the database last. Resetting an empty pointer does
// nothing, so this also works after a partial start or when called twice.
void RelayEndToEndSetup::stop()
{
    window_.reset();
    store_.reset();
    for (auto *agent : { &window_agent_, &peer_agent_ }) {
        // The pointer is empty if start() failed early, and an agent that is not running needs no
        // stop. A failed stop is only logged, so the remaining parts are still taken down.
        if (*agent && (*agent)->running()) {
            QString error;
            if (!(*agent)->stop(&error))
                qWarning("agent stop: %s", qPrintable(error));
        }
        agent->reset();
    }
    host_.reset();
    files_.reset();
    peer_rows_before_.clear();
}

// Returns the full path, or an empty string when start() has not made the folder or the write
// failed.
QString RelayEndToEndSetup::writeFile(const QString &name, qint64 size, quint32 seed)
{
    if (!files_)
        return {};
    const QString path = files_->filePath(name);
    return end_to_end_support::write_random_file(path, size, seed) ? path : QString();
}

QString RelayEndToEndSetup::sha256(const QString &path) const
{
    return end_to_end_support::sha256_of(path);
}

QString RelayEndToEndSetup::homePath() const
{
    return QDir::homePath();
}

// Hidden entries are included, so a leftover whose name begins with a dot shows up too. Order and
// names are those of one level; subfolders are not entered.
QStringList RelayEndToEndSetup::listFolder(const QString &path) const
{
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Also true when the folder is already there, and missing parents are created.
bool RelayEndToEndSetup::makeFolder(const QString &path) const
{
    return QDir().mkpath(path);
}

// Builds a tree with the cases a folder transfer has to handle: a nested folder, an empty file,
// two files with content and a symbolic link. top.bin has 1536 * 1024 = 1572864 bytes and
// inner.bin 300 * 1024 + 7 = 307207, which is no multiple of 1024.
QString RelayEndToEndSetup::writeFolderTree(const QString &name)
{
    if (!files_)
        return {};
    const QString root = files_->filePath(name);
    // Creates the root along with the nested folder, so the writes below find both.
    if (!QDir().mkpath(root + QStringLiteral("/nested")))
        return {};
    QFile empty(root + QStringLiteral("/nested/empty.txt"));
    if (!empty.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    empty.close();
    const QString top = writeFile(name + QStringLiteral("/top.bin"), 1536 * 1024, 41);
    // QFile::link() does not replace an existing entry, so a second call with the same name in one
    // run returns an empty string.
    if (top.isEmpty() || writeFile(name + QStringLiteral("/nested/inner.bin"), 300 * 1024 + 7, 42).isEmpty()
        || !QFile::link(top, root + QStringLiteral("/link-to-top")))
        return {};
    return root;
}

// Maps each relative path to "link", "folder" or a file's digest. Two trees under different roots
// can be compared directly, since the keys leave out the root and the map is sorted.
QVariantMap RelayEndToEndSetup::treeDigests(const QString &root) const
{
    QVariantMap entries;
    const QDir base(root);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString relative = base.relativeFilePath(path);
        // Links are tested first because isDir() and reading the file both follow them; otherwise
        // link-to-top would be entered with the digest of top.bin.
        if (info.isSymLink())
            entries.insert(relative, QStringLiteral("link"));
        else if (info.isDir())
            entries.insert(relative, QStringLiteral("folder"));
        else
            entries.insert(relative, sha256(path));
    }
    return entries;
}

int RelayEndToEndSetup::devPost(const QString &path, const QVariantMap &body)
{
    return end_to_end_support::dev_post(host_.get(), path, body);
}

QVariantMap RelayEndToEndSetup::devGet(const QString &path)
{
    return end_to_end_support::dev_get(host_.get(), path);
}

// Returns once the agent has accepted the request, not when the file has arrived; waitForPeerRow()
// waits for that.
bool RelayEndToEndSetup::peerBeginReceive(const QString &link, const QString &outputPath)
{
    if (!peer_agent_)
        return false;
    // Taken before the request, since a row made by a quick agent would otherwise count as old and
    // never be found.
    peer_rows_before_ = stored_row_ids(*peer_agent_).values();
    const ipc::RpcResponse begun = peer_agent_->request(QStringLiteral("relay.beginReceive"),
        { { QStringLiteral("download_link"), link }, { QStringLiteral("output_path"), outputPath } });
    if (!begun.valid || !begun.ok || !begun.result.value(u"ok").toBool()) {
        qWarning("relay.beginReceive: %s %s", qPrintable(begun.local_error),
            qPrintable(begun.result.value(u"relay")[u"receive_error"].toString()));
        return false;
    }
    return true;
}

bool RelayEndToEndSetup::peerBeginBundleReceive(const QString &link, const QString &destination)
{
    if (!peer_agent_)
        return false;
    // The folder the user would have chosen exists.
    if (!QDir().mkpath(destination))
        return false;
    // The same snapshot as for a single file, so waitForPeerRow() works after either kind of
    // receive.
    peer_rows_before_ = stored_row_ids(*peer_agent_).values();
    const ipc::RpcResponse begun = peer_agent_->request(QStringLiteral("relay.beginBundleReceive"),
        { { QStringLiteral("download_link"), link },
            { QStringLiteral("destination_directory"), destination } });
    if (!begun.valid || !begun.ok || !begun.result.value(u"ok").toBool()) {
        qWarning("relay.beginBundleReceive: %s %s", qPrintable(begun.local_error),
            qPrintable(begun.result.value(u"relay")[u"receive_error"].toString()));
        return false;
    }
    return true;
}

// Returns the share link, or an empty string if the send was refused or no link appeared in time.
QString RelayEndToEndSetup::peerSend(const QString &path)
{
    if (!peer_agent_)
        return {};
    const QSet<QString> before = stored_row_ids(*peer_agent_);
    peer_rows_before_ = before.values();
    const QFileInfo info(path);
    const QJsonObject file { { QStringLiteral("local_path"), path },
        { QStringLiteral("display_name"), info.fileName() }, { QStringLiteral("size"), info.size() },
        { QStringLiteral("last_modified_ms"), info.lastModified().toMSecsSinceEpoch() } };
    const ipc::RpcResponse sent = peer_agent_->request(QStringLiteral("relay.beginSend"),
        { { QStringLiteral("files"), QJsonArray { file } },
            { QStringLiteral("workspace_id"), kPrivateWorkspace },
            { QStringLiteral("history_file_name"), info.fileName() } });
    if (!sent.valid || !sent.ok || !sent.result.value(u"ok").toBool()) {
        qWarning("relay.beginSend: %s %s", qPrintable(sent.local_error),
            qPrintable(sent.result.value(u"relay")[u"error"].toString()));
        return {};
    }
    // The share link of the one transfer whose row is new.
    QString link;
    // The outcome of the wait is not needed: on a timeout link is still empty, and that is what
    // the caller gets.
    peer_agent_->wait_for(
        [&] {
            QString transfer_id;
            int fresh = 0;
            for (const QJsonValue &row : peer_agent_->queue_rows()) {
                if (before.contains(row[u"queue_id"].toString()))
                    continue;
                ++fresh;
                transfer_id = row[u"transfer_id"].toString();
            }
            // Exactly one new row is expected. With none yet, or a row that has no transfer id so
            // far, the wait looks again.
            if (fresh != 1 || transfer_id.isEmpty())
                return false;
            // The queue row does not supply the link here, so the transfer with the same id is
            // looked up for its share_url, which may be filled in later than the row.
            for (const QJsonValue &transfer : peer_agent_->transfers()) {
                if (transfer[u"transfer_id"].toString() == transfer_id)
                    link = transfer[u"share_url"].toString();
            }
            return !link.isEmpty();
        },
        kWaitMs);
    return link;
}

// Use after peerSend(), peerBeginReceive() or peerBeginBundleReceive(), which set the rows to
// leave out. The cloud calls do not update that list.
bool RelayEndToEndSetup::waitForPeerRow(const QString &state, int timeoutMs)
{
    if (!peer_agent_)
        return false;
    const QSet<QString> before(peer_rows_before_.cbegin(), peer_rows_before_.cend());
    return peer_agent_->wait_for(
        [&] {
            int fresh = 0;
            bool reached = false;
            for (const QJsonValue &row : peer_agent_->queue_rows()) {
                if (before.contains(row[u"queue_id"].toString()))
                    continue;
                ++fresh;
                reached = row[u"state"].toString() == state;
            }
            // An old row that is already in the wanted state does not count. With a known and
            // completed and b new and running, waiting for "completed" goes on until b gets there.
            return fresh == 1 && reached;
        },
        timeoutMs);
}

// Gives the peer's queue and relay state as compact JSON, handy as the text of a failed check.
QString RelayEndToEndSetup::peerDescription() const
{
    if (!peer_agent_)
        return {};
    const QJsonObject snapshot = peer_agent_->snapshot();
    return QString::fromUtf8(
        QJsonDocument(QJsonObject { { QStringLiteral("transfer_queue"), snapshot.value(u"transfer_queue") },
                          { QStringLiteral("relay"), snapshot.value(u"relay") } })
            .toJson(QJsonDocument::Compact));
}

// Accepts a file or a folder, as the scan turns either into the list of files to send. It returns
// the link only after the upload is complete, so the receiver can begin at once.
QString RelayEndToEndSetup::peerCloudSend(const QString &path, const QString &password)
{
    if (!peer_agent_)
        return {};
    const vorlen::native::RelayDirectorySelection selection
        = vorlen::native::relay_scan_directory_selection({ path }, {});
    if (!selection.ok) {
        qWarning("selection: %s", qPrintable(selection.error));
        return {};
    }
    QJsonObject params { { QStringLiteral("files"),
                             vorlen::desktop::relay::relay_file_snapshots_to_json(selection.files) },
        { QStringLiteral("workspace_id"), kPrivateWorkspace },
        { QStringLiteral("transport_mode"), QStringLiteral("cloud_backed") },
        { QStringLiteral("funding"), QStringLiteral("free_account") },
        { QStringLiteral("cloud_policy_accepted"), true },
        { QStringLiteral("password"), password } };
    // Only a folder needs the manifest, which describes its tree beside the flat list of files.
    if (QFileInfo(path).isDir())
        params.insert(QStringLiteral("tree_manifest"),
            vorlen::desktop::relay::relay_bundle_manifest_to_json(selection.manifest));
    const ipc::RpcResponse sent = peer_agent_->request(QStringLiteral("relay.beginSend"), params);
    if (!sent.valid || !sent.ok || !sent.result.value(u"ok").toBool()) {
        qWarning("cloud relay.beginSend: %s %s", qPrintable(sent.local_error),
            qPrintable(sent.result.value(u"relay")[u"error"].toString()));
        return {};
    }
    // The link of the transfer whose upload completed.
    QString link;
    peer_agent_->wait_for(
        [&] {
            QString transfer_id;
            for (const DesktopTransferQueueRecord &row : peer_agent_->stored_relay_rows())
                if (row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:"))
                    && row.state == vorlen::desktop::DesktopTransferQueueState::completed)
                    transfer_id = row.transfer_id;
            // transfer_id serves only as the sign that a cloud parent row is completed. The link
            // itself is recognised by "cloud=" in the share URL.
            if (transfer_id.isEmpty())
                return false;
            for (const QJsonValue &transfer : peer_agent_->transfers())
                if (transfer[u"share_url"].toString().contains(QStringLiteral("cloud=")))
                    link = transfer[u"share_url"].toString();
            return !link.isEmpty();
        },
        kWaitMs);
    return link;
}

// An empty map stands for a failed request as well as for a reply without metadata.
QVariantMap RelayEndToEndSetup::peerCloudMetadata(const QString &link, const QString &password)
{
    if (!peer_agent_)
        return {};
    const ipc::RpcResponse looked_up = peer_agent_->request(
        QStringLiteral("relay.fetchDownloadMetadata"),
        { { QStringLiteral("download_link"), link }, { QStringLiteral("password"), password } });
    if (!looked_up.valid || !looked_up.ok)
        return {};
    return looked_up.result.value(u"download_metadata").toObject().toVariantMap();
}

// Unlike peerBeginReceive() this blocks until the download is completed, so no waitForPeerRow() is
// needed after it. The output path is a folder, created here if missing.
bool RelayEndToEndSetup::peerCloudReceive(
    const QString &link, const QString &password, const QString &destination)
{
    if (!peer_agent_ || !QDir().mkpath(destination))
        return false;
    const ipc::RpcResponse begun = peer_agent_->request(QStringLiteral("relay.beginReceive"),
        { { QStringLiteral("download_link"), link }, { QStringLiteral("output_path"), destination },
            { QStringLiteral("password"), password } });
    if (!begun.valid || !begun.ok || !begun.result.value(u"ok").toBool()) {
        qWarning("cloud relay.beginReceive: %s %s", qPrintable(begun.local_error),
            qPrintable(begun.result.value(u"relay")[u"receive_error"].toString()));
        return false;
    }
    // Waits up to 60 seconds. The first cloud receive parent row decides: any state but completed
    // means look again.
    return peer_agent_->wait_for(
        [&] {
            for (const DesktopTransferQueueRecord &row : peer_agent_->stored_relay_rows())
                if (row.queue_id.startsWith(QStringLiteral("relay:cloud-receive-parent:")))
                    return row.state == vorlen::desktop::DesktopTransferQueueState::completed;
            return false;
        },
        kWaitMs * 2);
}

bool RelayEndToEndSetup::acceptSaveDialog(QObject *dialog, const QString &path)
{
    return end_to_end_support::accept_save_dialog(dialog, path);
}

QString RelayEndToEndSetup::clipboardText() const
{
    return QGuiApplication::clipboard()->text();
}

QVariantMap RelayEndToEndSetup::saveScreenshot(QObject *window, const QString &name)
{
    // The folder is fixed when the program is built, and VF_SCREENSHOT_DIR has to be a string
    // literal for QStringLiteral to accept it.
    return end_to_end_support::save_screenshot(window, QStringLiteral(VF_SCREENSHOT_DIR), name);
}
