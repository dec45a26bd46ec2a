/*
 * Runs two devices, A and B, with an agent each, against one local service and one vault, and
 * gives a QML test the steps and checks of a sync walk. write() gives every version a label, a
 * digest and a size of its own, and the ledger of these lets later checks find each version in the
 * folders, Sync Trash and the vault. Most sync steps send a request, then read the agent's
 * snapshot and log until the pass is over; their QString result is empty on success and a message
 * otherwise. The waits share one time budget that starts with the object and is not renewed by
 * start().
 */
#include "vault_sync_end_to_end_setup.h"

#include "core/desktop_diagnostics.h"
#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_test_access.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_encrypted_metadata.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "devservice/core/dev_service_host.h"
#include "end_to_end_support.h"
#include "support/relay_agent_process.h"
#include "support/tree_digests.h"
#include "support/vault_devservice_seed.h"
#include "support/vault_sync_agent.h"
#include "support/vault_sync_peer.h"
#include "support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>

using vorlen::desktop::diagnostic_fingerprint;
using vorlen::desktop::testing::RelayAgentProcess;
using vorlen::desktop::testing::VaultSyncAgent;
using vorlen::desktop::vault::testing::SeedAccount;
using vorlen::desktop::vault::testing::SeedVault;
using vorlen::desktop::vault::testing::VaultDevServiceSeed;
using vorlen::desktop::vault::testing::VaultSyncPeer;
namespace ipc = vorlen::desktop::ipc;

// One side of the sync. The name is "A" or "B", the folder is the one handed to vault.sync.enable,
// and the agent owns the process and is dropped with the device.
struct VaultSyncEndToEndSetup::Device
{
    QString name;
    QString folder;
    std::unique_ptr<VaultSyncAgent> agent;
};

namespace vault_sync_end_to_end_setup {

// The longest a single wait may take; wait_ms() shortens it as the budget below runs out.
constexpr int kSyncWaitMs = 180000;
// Every wait ends by this deadline, counted from the program's start and short of ctest's
// 300 s TIMEOUT with room to stop the agents: a step that never comes fails with its message
// and the steps after it fail at once, where the whole program would be killed without one.
constexpr qint64 kWalkBudgetMs = 285000;
const QString kSyncControlFolder = QStringLiteral(".vorlenfile-sync");
// The closing slash matters: it keeps a sibling with a longer name from matching, and cutting this
// many characters off a path leaves it relative to the trash.
const QString kSyncTrashFolder = QStringLiteral(".vorlenfile-sync/trash/");
const QString kSyncConflictMark = QStringLiteral(" (VorlenFile conflict ");
// Incomplete on purpose of matching: the sync root's fingerprint and a space are appended before a
// search, so plan lines of another root are not counted.
const QByteArray kSyncPlanLine = "desktop_vault_sync worker_plan sync_root_fp=";

QString bracketed(const QStringList &items)
{
    return QLatin1Char('[') + items.join(QLatin1Char(' ')) + QLatin1Char(']');
}

// The rows of a list as "<id fingerprint>:<state>", for the window's trace.
QString trace_rows(const QJsonArray &rows, const char *id_key)
{
    QStringList out;
    for (const QJsonValue &value : rows) {
        const QJsonObject row = value.toObject();
        out.append(diagnostic_fingerprint(row.value(QLatin1String(id_key)).toString(), 8)
            + QLatin1Char(':') + row.value(QStringLiteral("state")).toString());
    }
    return bracketed(out);
}

QString trace_ids(const QJsonArray &ids)
{
    QStringList out;
    for (const QJsonValue &value : ids)
        out.append(diagnostic_fingerprint(value.toString(), 8));
    return bracketed(out);
}

// A whole snapshot's vault queue rows and vault transfers.
QString trace_snapshot(const QJsonObject &snapshot)
{
    return QStringLiteral("queue %1 transfers %2")
        .arg(trace_rows(snapshot.value(QStringLiteral("transfer_queue"))
                            .toObject()
                            .value(QStringLiteral("vault_records"))
                            .toArray(),
                 "queue_id"),
            trace_rows(snapshot.value(QStringLiteral("vault"))
                           .toObject()
                           .value(QStringLiteral("transfers"))
                           .toArray(),
                "transfer_id"));
}

// The counts of a plan line that change something on one side or the other.
const QStringList kSyncChangingCounts = { QStringLiteral("uploads"), QStringLiteral("downloads"),
    QStringLiteral("local_trashes"), QStringLiteral("local_tree_trashes"),
    QStringLiteral("remote_authoritative_preserves"), QStringLiteral("remote_deletes"),
    QStringLiteral("remote_renames"), QStringLiteral("remote_moves"),
    QStringLiteral("create_local_dirs"), QStringLiteral("create_remote_dirs"),
    QStringLiteral("tracking_saves"), QStringLiteral("skips"),
    QStringLiteral("remote_local_relocations"), QStringLiteral("deferred_uploads"),
    QStringLiteral("deferred_downloads") };

// A missing key or a value that is not a string gives an empty string.
QString text_of(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

// The slash in the prefix test keeps a user's folder such as ".vorlenfile-sync-old" out; the
// equality test covers the control folder itself.
bool under_control_folder(const QString &relative_path)
{
    return relative_path == kSyncControlFolder || relative_path.startsWith(kSyncControlFolder + QLatin1Char('/'));
}

// cleanPath works on the text alone: it folds double slashes and resolves "..", and does not ask
// whether the path exists.
QString joined(const QString &root, const QString &relative_path)
{
    return QDir::cleanPath(root + QLatin1Char('/') + relative_path);
}

// The scheduler has taken the result of the root's last started pass: its "poll_armed" line
// stands after the pass's "start" line. A snapshot that reads current may still be the one from
// before the pass.
bool last_pass_taken(const QString &log, const QString &sync_root_id)
{
    // These are positions in the log, so a larger one is a later line. With the start at 1000,
    // poll_armed at 4000, the watches dropped at 3000 and back at 3500, the pass is taken; were
    // the last install at 500, it would not be. A log without a start line counts as taken, as
    // there is no pass to wait for.
    const qsizetype started = log.lastIndexOf(QStringLiteral("desktop_agent vault_sync start sync_root_fp=%1 ").arg(diagnostic_fingerprint(sync_root_id)));
    const qsizetype armed = log.lastIndexOf(QStringLiteral("desktop_agent vault_sync poll_armed sync_root_fp=%1 ").arg(diagnostic_fingerprint(sync_root_id)));
    // The folder watches a pass drops at its end are back: a change made before that is never
    // seen (the watcher does not look again once they are installed), so the walk waits for it.
    const qsizetype dropped_final = log.lastIndexOf(QStringLiteral("reason=apply-final-paths"));
    const qsizetype installed = log.lastIndexOf(QStringLiteral("reason=final-paths requested="));
    return started < 0 || (armed > started && (dropped_final < 0 || installed > dropped_final));
}

} // namespace vault_sync_end_to_end_setup

using namespace vault_sync_end_to_end_setup;

// The budget's clock starts here and runs on through every stop() and start(), so several runs of
// one object share the same 285 seconds.
VaultSyncEndToEndSetup::VaultSyncEndToEndSetup()
    : held_(std::make_unique<end_to_end_support::HeldReply>())
{
    walk_.start();
}

// 10 s into the walk 275 s are left and the cap gives 180 s; at 200 s the wait may take 85 s; from
// 285 s on it is 0, so a later wait has no time left.
int VaultSyncEndToEndSetup::wait_ms() const
{
    return static_cast<int>(std::clamp<qint64>(kWalkBudgetMs - walk_.elapsed(), 0, kSyncWaitMs));
}

// What is left of the whole budget, without the cap on a single wait: at 10 s into the walk it
// gives 275000.
int VaultSyncEndToEndSetup::remainingMs() const
{
    return static_cast<int>(std::max<qint64>(kWalkBudgetMs - walk_.elapsed(), 0));
}

VaultSyncEndToEndSetup::~VaultSyncEndToEndSetup()
{
    stop();
}

// The names are case-sensitive. An unknown name warns; "A" or "B" before start() gives null
// without a warning, so callers check the result.
VaultSyncEndToEndSetup::Device *VaultSyncEndToEndSetup::device(const QString &name) const
{
    if (name == QLatin1String("A"))
        return a_.get();
    if (name == QLatin1String("B"))
        return b_.get();
    qWarning("no device %s", qPrintable(name));
    return nullptr;
}

// Builds the service, the seeded account and vault, both devices, the store and the window, in
// that order, because each stage is handed something of an earlier one. A failure returns null and
// leaves the pieces made so far in place; the next stop() clears them.
QObject *VaultSyncEndToEndSetup::start()
{
    stop();
    ++runs_;
    host_ = std::make_unique<vorlen::devservice::DevServiceHost>();
    files_ = std::make_unique<QTemporaryDir>();
    if (!host_->started() || !files_->isValid()) {
        qWarning("devservice or the files folder did not start");
        return nullptr;
    }
    // The seed works on the host, and the account and vault come from the seed, so stop() releases
    // the three in the opposite order and the host after them.
    seed_ = std::make_unique<VaultDevServiceSeed>(*host_);
    account_ = std::make_unique<SeedAccount>(seed_->account(QStringLiteral("ada")));
    const auto made = seed_->first_personal_vault(*account_, QStringLiteral("Household"));
    if (!made) {
        qWarning("vault: %s", qPrintable(seed_->last_error()));
        return nullptr;
    }
    vault_ = std::make_unique<SeedVault>(*made);
    // Every earlier revision is kept, so a version each device's user wrote over is still one
    // the ledger can find.
    vorlen::desktop::vault::VaultUpdateSettingsRequest settings;
    settings.display_name = QStringLiteral("Household");
    settings.keep_revision_count = 100;
    settings.versioning_enabled = true;
    const auto updated = vorlen::desktop::vault::VaultClient(seed_->config(*account_, vault_->authorization_generation))
                             .update_settings(vault_->vault_id, settings);
    if (!updated.ok) {
        qWarning("vault settings: %d %s %s", updated.http_status, qPrintable(updated.error_code), qPrintable(updated.error));
        return nullptr;
    }
    // Set before either agent starts, so the plan they load already has Vault Sync switched on;
    // enable() waits for the agent to report it as available.
    host_->service().set_entitlements(QString(),
        { { QStringLiteral("plan"), QStringLiteral("Brenmoor") },
            { QStringLiteral("vault_sync_enabled"), true },
            { QStringLiteral("resume_enabled"), true } });

    // arg() fills the lowest-numbered marker, so the run number takes %1 here and %2 stays open
    // for the device's name in the loop. The first run gives vault-sync-e2e-1-a and
    // vault-sync-e2e-1-b.
    const QString profile = QStringLiteral("vault-sync-e2e-%1-%2").arg(runs_);
    a_ = std::make_unique<Device>();
    a_->name = QStringLiteral("A");
    a_->folder = QDir::homePath() + QStringLiteral("/Household A");
    b_ = std::make_unique<Device>();
    b_->name = QStringLiteral("B");
    // B's folder lies in the temporary folder and goes with files_, while A's lies in the home
    // folder.
    b_->folder = files_->filePath(QStringLiteral("Household B"));
    // Both agents sign in to the same account on the same service but under different profiles,
    // which makes them two devices of one user.
    for (Device *device : { a_.get(), b_.get() }) {
        device->agent = std::make_unique<VaultSyncAgent>(profile.arg(device->name.toLower()),
            RelayAgentProcess::service_config(host_->service()));
        const QString error = sign_in(*device);
        if (!error.isEmpty() || !QDir().mkpath(device->folder)) {
            qWarning("device %s: %s", qPrintable(device->name), qPrintable(error));
            return nullptr;
        }
    }

    QString error;
    store_ = std::make_unique<vorlen::desktop::SqliteDesktopStateStore>(
        files_->filePath(QStringLiteral("window-state.sqlite")));
    if (!store_->open(&error)) {
        qWarning("state store: %s", qPrintable(error));
        return nullptr;
    }
    window_ = std::make_unique<end_to_end_support::WindowController>();
    // The window is connected to A's agent. B has no window and is driven through its agent alone.
    if (!window_->start(*host_, store_.get(), a_->agent->process(), &error)) {
        qWarning("controller: %s", qPrintable(error));
        return nullptr;
    }
    // Connected after the controller's own, so a line is written once the window applied it.
    if (ipc::LocalRpcAsyncClient *client
        = DesktopAppControllerTestAccess(*window_->controller()).client()) {
        // Qt runs the slots of a signal in the order they were connected, which is what the order
        // of these lines rests on. Three kinds of event leave a trace line, each with the event's
        // sequence number; others are passed over.
        connect(client, &ipc::LocalRpcAsyncClient::event_received, this,
            [this](const ipc::RpcEvent &event) {
                const QJsonObject &p = event.payload;
                if (event.event == QLatin1String("agent.transferQueueChanged"))
                    note_window_trace(
                        QStringLiteral("queue#%1 reset %2 removed %3 vault %4")
                            .arg(event.sequence)
                            .arg(p.value(QStringLiteral("reset")).toBool())
                            .arg(trace_ids(p.value(QStringLiteral("removed_queue_ids")).toArray()),
                                trace_rows(p.value(QStringLiteral("vault_records")).toArray(),
                                    "queue_id")));
                else if (event.event == QLatin1String("agent.vaultTransfersChanged"))
                    note_window_trace(
                        QStringLiteral("transfers#%1 removed %2 upserts %3")
                            .arg(event.sequence)
                            .arg(trace_ids(
                                     p.value(QStringLiteral("removed_transfer_ids")).toArray()),
                                trace_rows(
                                    p.value(QStringLiteral("upserts")).toArray(), "transfer_id")));
                else if (event.event == QLatin1String("agent.snapshotChanged"))
                    note_window_trace(QStringLiteral("snapshot#%1 %2")
                                          .arg(event.sequence)
                                          .arg(trace_snapshot(p)));
            });
        // Answers can carry a whole snapshot too, so they belong in the same trace. "answer#12/11"
        // means that the result had sequence 12 and the snapshot inside it 11.
        connect(client, &ipc::LocalRpcAsyncClient::request_finished, this,
            [this](const ipc::RpcResponse &response) {
                const QJsonObject snapshot
                    = response.result.value(QStringLiteral("snapshot")).toObject();
                // An answer without a snapshot has no queue or transfer rows to trace.
                if (snapshot.isEmpty())
                    return;
                note_window_trace(
                    QStringLiteral("answer#%1/%2 %3")
                        .arg(response.result.value(QStringLiteral("sequence")).toInteger())
                        .arg(snapshot.value(QStringLiteral("sequence")).toInteger())
                        .arg(trace_snapshot(snapshot)));
            });
    }
    return window_->controller();
}

// Returns an empty string once the agent runs, is signed in and has the vault unlocked, and the
// agent's error otherwise. The sign-in password is made from the username; account_->password is
// passed on separately.
QString VaultSyncEndToEndSetup::sign_in(Device &device)
{
    QString error;
    if (!device.agent->start(&error))
        return error;
    if (!device.agent->sign_in_and_unlock(host_->service(), account_->username,
            QStringLiteral("sign-in password of ") + account_->username, account_->password, &error))
        return error;
    return {};
}

// The window goes first because it uses the store, the host and A's agent. The ledger and the
// sizes start afresh with the next run, but runs_ keeps counting, so profile names differ between
// runs, and the walk's clock keeps running.
void VaultSyncEndToEndSetup::stop()
{
    window_.reset();
    store_.reset();
    // A path prefix for copies of both logs: with /tmp/run the copies are /tmp/run_A.log and
    // /tmp/run_B.log. Unset or empty means no copy.
    const QString keep = qEnvironmentVariable("VF_VAULT_SYNC_E2E_KEEP_LOGS");
    for (auto *device : { &a_, &b_ }) {
        if (!*device)
            continue;
        if (!keep.isEmpty()) {
            const QString copy = QStringLiteral("%1_%2.log").arg(keep, (*device)->name);
            // QFile::copy does not overwrite, so a copy from an earlier run has to go first. The
            // log's path is asked of the agent, so this must happen before the device is reset.
            QFile::remove(copy);
            QFile::copy((*device)->agent->process().fixture().log_file(), copy);
        }
        if ((*device)->agent && (*device)->agent->process().running()) {
            QString error;
            if (!(*device)->agent->stop(&error))
                qWarning("agent %s stop: %s", qPrintable((*device)->name), qPrintable(error));
        }
        device->reset();
    }
    vault_.reset();
    account_.reset();
    seed_.reset();
    host_.reset();
    files_.reset();
    versions_.clear();
    // Sizes may start over because the ledger was emptied just above; with old versions still in
    // it, a size would no longer tell two of them apart.
    next_size_ = 301;
    // A new object forgets any hold that belonged to the host just released. held_ is thus set
    // from the constructor on, and its users do not test it for null.
    held_ = std::make_unique<end_to_end_support::HeldReply>();
}

QString VaultSyncEndToEndSetup::folder(const QString &name) const
{
    const Device *d = device(name);
    return d ? d->folder : QString();
}

QString VaultSyncEndToEndSetup::folderUrl(const QString &name) const
{
    return QUrl::fromLocalFile(folder(name)).toString();
}

// Writes one version of a file and enters it in the ledger. The label is the version's identity:
// an empty one is refused because an empty label means "not known" elsewhere, and a repeated one
// because two versions could not be told apart. Parent folders are made as needed, and an existing
// file is overwritten.
bool VaultSyncEndToEndSetup::write(const QString &name, const QString &relative_path, const QString &label)
{
    const Device *d = device(name);
    if (!d || label.isEmpty())
        return false;
    for (const Version &v : versions_) {
        if (v.label == label) {
            qWarning("label %s used twice", qPrintable(label));
            return false;
        }
    }
    // Sizes differ from one version to the next, so an earlier vault revision, which the
    // service lists by size only, is known by its size.
    QByteArray bytes = label.toUtf8() + '\n';
    // The first version of a run is 301 bytes, the next 312, then 323. A label too long for its
    // turn gets its own length plus the newline and one more byte, and the following sizes go on
    // from there, so sizes only grow.
    const qint64 size = std::max<qint64>(next_size_, bytes.size() + 1);
    next_size_ = size + 11;
    // Pads with letters chosen by position: after "one" and the newline, 4 bytes, the padding
    // begins with "e". The label at the front is what makes the content, and so its digest,
    // differ.
    while (bytes.size() < size)
        bytes += static_cast<char>('a' + bytes.size() % 26);
    const QString path = joined(d->folder, relative_path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    // A short write or a failed flush returns false before the version is entered in the ledger.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()
        || !file.flush())
        return false;
    file.close();
    // Entered only after the bytes are written; lostVersions() would otherwise report a version
    // that no folder ever held.
    versions_.push_back({ label, vf::test_support::sha256_of(bytes).toHex(), size });
    return true;
}

// Moves a file or folder within one device's folder with a single rename. Parents of the target
// are not created, so a missing one makes the move fail.
bool VaultSyncEndToEndSetup::move(const QString &name, const QString &from, const QString &to)
{
    const Device *d = device(name);
    if (!d)
        return false;
    const QString target = joined(d->folder, to);
    // On POSIX systems rename() silently replaces an existing file, which would destroy a version,
    // so an occupied target is refused. A change of case alone, "Notes.txt" to "notes.txt", is let
    // through, because on a case-insensitive file system the target found is the source itself.
    if (QFileInfo::exists(target) && QString::compare(from, to, Qt::CaseInsensitive) != 0)
        return false;
    return std::rename(QFile::encodeName(joined(d->folder, from)).constData(),
               QFile::encodeName(target).constData())
        == 0;
}

// Deletes a file or a whole folder directly, past any trash. A blank path is refused because it
// would mean the device's whole folder, and the control folder is refused because Sync Trash lives
// in it.
bool VaultSyncEndToEndSetup::remove(const QString &name, const QString &relative_path)
{
    const Device *d = device(name);
    if (!d || relative_path.trimmed().isEmpty() || under_control_folder(relative_path))
        return false;
    const QString path = joined(d->folder, relative_path);
    const QFileInfo info(path);
    // isDir() follows links, so a link to a folder has to be told apart: the link itself is
    // removed and what it points to is left alone.
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    return QFile::remove(path);
}

// Empties the folder as a user would, hidden entries included, but leaves the control folder. An
// already empty folder gives true.
bool VaultSyncEndToEndSetup::emptyFolder(const QString &name)
{
    const Device *d = device(name);
    if (!d)
        return false;
    bool removed = true;
    for (const QString &entry :
        QDir(d->folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        // remove() stands first in the expression, so one failure does not keep the remaining
        // entries from being tried.
        if (entry != kSyncControlFolder)
            removed = remove(name, entry) && removed;
    }
    return removed;
}

// Follows links: a link whose target is gone counts as not existing.
bool VaultSyncEndToEndSetup::exists(const QString &name, const QString &relative_path) const
{
    const Device *d = device(name);
    return d && QFileInfo::exists(joined(d->folder, relative_path));
}

// Knows a file by its content, not its name, so a version is still recognised after a move. Empty
// when the file can't be read or its content is not in the ledger.
QString VaultSyncEndToEndSetup::labelAt(const QString &name, const QString &relative_path) const
{
    const Device *d = device(name);
    if (!d)
        return {};
    const QByteArray digest = vf::test_support::sha256_of_file(joined(d->folder, relative_path)).toHex();
    for (const Version &v : versions_) {
        if (!digest.isEmpty() && v.sha256_hex == digest)
            return v.label;
    }
    return {};
}

QVariantMap VaultSyncEndToEndSetup::request(const QString &name, const QString &method, const QVariantMap &params)
{
    Device *d = device(name);
    if (!d)
        return end_to_end_support::rpc_failure(QStringLiteral("no device"));
    return end_to_end_support::rpc_answer(d->agent->request(method, QJsonObject::fromVariantMap(params), wait_ms()));
}

// Turns sync on for the device's folder and waits for the first pass to end. Empty on success;
// otherwise the message says whether sync was unavailable, the request was refused or the pass did
// not finish.
QString VaultSyncEndToEndSetup::enable(const QString &name)
{
    Device *d = device(name);
    if (!d)
        return QStringLiteral("no device");
    // As the block offers it: once the agent has loaded the plan and says Vault Sync is available.
    if (!d->agent->wait_for_sync(
            [](const QJsonObject &sync) {
                return sync.value(u"available").toBool() && !sync.value(u"context_loading").toBool()
                    && !sync.value(u"busy").toBool();
            },
            wait_ms()))
        return QStringLiteral("Vault Sync never became available");
    // Taken before the request: a pass can start before the reply is back, and a mark taken
    // afterwards would already include it, leaving the wait below looking for a second one.
    const int mark = d->agent->passes_started();
    const ipc::RpcResponse reply = d->agent->enable(d->folder);
    if (!VaultSyncAgent::result_ok(reply))
        return QStringLiteral("vault.sync.enable refused: %1 %2")
            .arg(reply.error_message,
                QString::fromUtf8(QJsonDocument(VaultSyncAgent::sync_of(reply)).toJson(QJsonDocument::Compact)).left(3000));
    QString error;
    return d->agent->wait_for_pass_after(mark, &error, wait_ms()) ? finish_pass(*d) : error + logTail(name, 2000);
}

QString VaultSyncEndToEndSetup::rootId(const QString &name) const
{
    const Device *d = device(name);
    return d ? d->agent->sync_root_id() : QString();
}

QVariantMap VaultSyncEndToEndSetup::syncState(const QString &name) const
{
    const Device *d = device(name);
    return d ? d->agent->sync().toVariantMap() : QVariantMap();
}

// Waits for work that is already due, without asking for a pass first. finish_pass() may still ask
// for one when the status does not become current by itself.
QString VaultSyncEndToEndSetup::settle(const QString &name)
{
    Device *d = device(name);
    if (!d)
        return QStringLiteral("no device");
    QString error;
    return d->agent->wait_until_current(&error, wait_ms()) ? finish_pass(*d) : error + logTail(name, 2000);
}

// Tells from the log whether the scheduler set a short timer for this root. If the last poll_armed
// line says interval_ms=250, a follow-up is due; 30000 is an ordinary poll and is not. Without
// such a line nothing is due.
bool VaultSyncEndToEndSetup::follow_up_due(Device &d)
{
    const QString log = d.agent->log_text();
    const QString marker = QStringLiteral("desktop_agent vault_sync poll_armed sync_root_fp=%1 interval_ms=")
                               .arg(diagnostic_fingerprint(d.agent->sync_root_id()));
    const qsizetype at = log.lastIndexOf(marker);
    if (at < 0)
        return false;
    return log.mid(at + marker.size()).section(QLatin1Char(' '), 0, 0).toLongLong() <= 1000;
}

// Brings the device to rest after a pass, in three steps: the pass's result is taken, no work or
// transfer is left, and the status reads current. When the first two hold but the status lags
// behind, it asks for another pass and repeats. The other sync steps end here, so what they leave
// behind is the same state.
QString VaultSyncEndToEndSetup::finish_pass(Device &d)
{
    const QString root = d.agent->sync_root_id();
    if (!d.agent->process().wait_for_unasked([&] { return last_pass_taken(d.agent->log_text(), root); },
            wait_ms()))
        return QStringLiteral("the last pass never ended") + logTail(d.name, 2000);
    // Nothing runs and no transfer of the root is unfinished; a pass that queued transfers keeps
    // saying so until the next pass, which is asked for at once instead of at the next poll.
    const auto quiet = [&] {
        return !d.agent->sync().value(u"background_busy").toBool()
            && d.agent->unfinished_sync_rows(d.agent->sync_root_id()).empty();
    };
    for (int nudges = 0;; ++nudges) {
        // Comes before the status is read, as a status seen while transfers still run says nothing
        // about the end state.
        if (!d.agent->process().wait_for(quiet, wait_ms()))
            return QStringLiteral("transfers or work never ended: status \"%1\", %2 unfinished sync rows")
                       .arg(d.agent->sync().value(u"status_text").toString())
                       .arg(d.agent->unfinished_sync_rows(d.agent->sync_root_id()).size())
                + logTail(d.name, 2000);
        const QString status = d.agent->sync().value(u"status_text").toString();
        if (status == QLatin1String("Vault Sync is current"))
            return {};
        // Four passes are asked for at most; if the fifth look at the status is still not current,
        // the message quotes that status.
        if (nudges >= 4)
            return QStringLiteral("never current: \"%1\"").arg(status) + logTail(d.name, 2000);
        const int mark = d.agent->passes_started();
        const ipc::RpcResponse reply = d.agent->request(QStringLiteral("vault.sync.now"), {}, wait_ms());
        if (!VaultSyncAgent::result_ok(reply))
            return QStringLiteral("\"%1\" and Sync now refused: %2")
                       .arg(status, VaultSyncAgent::sync_of(reply).value(u"error").toString())
                + logTail(d.name, 2000);
        const QJsonObject sync = VaultSyncAgent::sync_of(reply);
        // A busy reply means the request fell in with work under way, and no new start line need
        // follow. If the reply is not busy, a new start must show in the log: without that
        // condition the wait would end at once on the previous pass, which is already taken.
        const bool taken = sync.value(u"background_busy").toBool() || sync.value(u"busy").toBool();
        if (!d.agent->process().wait_for_unasked(
                [&] {
                    return (taken || d.agent->passes_started() > mark)
                        && last_pass_taken(d.agent->log_text(), root);
                },
                wait_ms()))
            return QStringLiteral("the asked pass never ended") + logTail(d.name, 2000);
    }
}

// Compares one top-level field of the sync snapshot with the value given. False on a timeout and
// for an unknown device.
bool VaultSyncEndToEndSetup::waitForSync(const QString &name, const QString &key, const QVariant &value)
{
    Device *d = device(name);
    return d
        && d->agent->wait_for_sync(
            [&](const QJsonObject &sync) { return sync.value(key).toVariant() == value; }, wait_ms());
}

// Asks for a pass and waits until it and its transfers are done. The device is first brought to
// rest, so that the pass which starts after the request is one that sees the changes made before
// this call.
QString VaultSyncEndToEndSetup::syncNow(const QString &name)
{
    Device *d = device(name);
    if (!d)
        return QStringLiteral("no device");
    // A request that finds a pass, a "Delete now" job or a control under way is taken by that
    // work and starts nothing (its reply's snapshot says busy): wait for it, then ask again.
    for (int asked = 0; asked < 4; ++asked) {
        const QString idle = finish_pass(*d);
        if (!idle.isEmpty())
            return idle;
        // Taken only when the device is idle, so the earlier passes that finish_pass() may have
        // asked for are not mistaken for this one.
        const int mark = d->agent->passes_started();
        const ipc::RpcResponse reply = d->agent->request(QStringLiteral("vault.sync.now"), {}, wait_ms());
        const QJsonObject sync = VaultSyncAgent::sync_of(reply);
        if (!VaultSyncAgent::result_ok(reply))
            return QStringLiteral("vault.sync.now refused: %1 %2").arg(reply.error_message, sync.value(u"error").toString())
                + logTail(name, 2000);
        // Going round again leads to finish_pass(), which waits for that other work. After four
        // busy answers the step gives up with a message.
        if (sync.value(u"background_busy").toBool() || sync.value(u"busy").toBool())
            continue;
        QString error;
        return d->agent->wait_for_pass_after(mark, &error, wait_ms()) ? finish_pass(*d) : error + logTail(name, 2000);
    }
    return QStringLiteral("every Sync now found other work under way") + logTail(name, 2000);
}

// Pausing is done when the root reads paused and the background work has ended; a pass under way
// when the request is accepted may outlast the reply.
QString VaultSyncEndToEndSetup::pause(const QString &name)
{
    Device *d = device(name);
    if (!d)
        return QStringLiteral("no device");
    const ipc::RpcResponse reply = d->agent->request(QStringLiteral("vault.sync.pause"),
        { { QStringLiteral("sync_root_id"), d->agent->sync_root_id() } }, wait_ms());
    if (!VaultSyncAgent::result_ok(reply))
        return QStringLiteral("pause refused: %1 %2")
            .arg(reply.error_message, VaultSyncAgent::sync_of(reply).value(u"error").toString());
    const bool paused = d->agent->wait_for_sync(
        [](const QJsonObject &sync) {
            return sync.value(u"paused").toBool() && !sync.value(u"background_busy").toBool();
        },
        wait_ms());
    return paused ? QString() : QStringLiteral("never paused and quiet");
}

QString VaultSyncEndToEndSetup::resume(const QString &name)
{
    Device *d = device(name);
    if (!d)
        return QStringLiteral("no device");
    // Resuming is expected to start a pass of its own, so the mark is taken before the request, as
    // in enable().
    const int mark = d->agent->passes_started();
    const ipc::RpcResponse reply = d->agent->request(QStringLiteral("vault.sync.resume"),
        { { QStringLiteral("sync_root_id"), d->agent->sync_root_id() } }, wait_ms());
    if (!VaultSyncAgent::result_ok(reply))
        return QStringLiteral("resume refused: %1 %2")
            .arg(reply.error_message, VaultSyncAgent::sync_of(reply).value(u"error").toString());
    QString error;
    return d->agent->wait_for_pass_after(mark, &error, wait_ms()) ? finish_pass(*d) : error + logTail(name, 2000);
}

bool VaultSyncEndToEndSetup::waitForLog(const QString &name, const QString &text, int count)
{
    Device *d = device(name);
    return d && d->agent->wait_for_log_count(text, count, wait_ms());
}

// Counts from the start of the log, so a caller interested in one step compares the numbers before
// and after it. An unknown device gives 0, the same as text that is absent.
int VaultSyncEndToEndSetup::logCount(const QString &name, const QString &text)
{
    Device *d = device(name);
    return d ? d->agent->log_count(text) : 0;
}

// Finds the last place of the closing text, then the nearest opening text at or before it, and
// counts the pass starts between them. A log with opening, start, start, closing gives 2. The
// result is -1 if either text is missing, which keeps "not found" apart from "no pass".
int VaultSyncEndToEndSetup::passesBetween(const QString &name, const QString &first, const QString &last)
{
    Device *d = device(name);
    if (!d)
        return -1;
    const QString log = d->agent->log_text();
    const qsizetype end = log.lastIndexOf(last);
    const qsizetype begin = end < 0 ? -1 : log.lastIndexOf(first, end);
    if (begin < 0)
        return -1;
    return static_cast<int>(log.mid(begin, end - begin).count(QStringLiteral("desktop_agent vault_sync start sync_root_fp=")));
}

// Adds up the local deletions planned after a given line of the log. skip is the number of earlier
// occurrences to pass over: 0 starts at the first, 2 at the third. The result is -1 when the text
// does not occur often enough.
int VaultSyncEndToEndSetup::trashesPlannedAfter(const QString &name, const QString &text, int skip)
{
    Device *d = device(name);
    if (!d)
        return -1;
    const QString log = d->agent->log_text();
    qsizetype from = -1;
    for (int seen = 0; seen <= skip; ++seen) {
        // Starting from -1 makes the first search begin at 0, and the + 1 moves each later search
        // past the match just found.
        from = log.indexOf(text, from + 1);
        if (from < 0)
            return -1;
    }
    // Covers both counts, so " local_trashes=2 local_tree_trashes=1" adds 3. The space in front
    // keeps a longer name that merely ends this way from matching.
    static const QRegularExpression trashes(QStringLiteral(" local_(?:tree_)?trashes=([0-9]+)"));
    int planned = 0;
    for (const QString &line : log.mid(from).split(QLatin1Char('\n'))) {
        if (!line.contains(QString::fromLatin1(kSyncPlanLine)))
            continue;
        auto it = trashes.globalMatch(line);
        while (it.hasNext())
            planned += it.next().captured(1).toInt();
    }
    return planned;
}

int VaultSyncEndToEndSetup::passes(const QString &name)
{
    Device *d = device(name);
    return d ? d->agent->passes_started() : 0;
}

// The number of plan lines for this root so far. Taken before a step, it is the "from" that
// plan_changes_since() needs to see only that step's plans.
int VaultSyncEndToEndSetup::plan_count(Device &device)
{
    const QByteArray marker = kSyncPlanLine + diagnostic_fingerprint(device.agent->sync_root_id()).toUtf8() + ' ';
    return static_cast<int>(device.agent->log_text().toUtf8().count(marker));
}

// Gives one entry for each plan line after the first "from" ones. An entry is empty when its plan
// changes nothing, while an empty vector means that no plan was logged, and callers must keep the
// two apart. A line with uploads=1 and downloads=0 gives the entry "uploads=1".
std::vector<QStringList> VaultSyncEndToEndSetup::plan_changes_since(Device &device, int from)
{
    std::vector<QStringList> changes;
    const QByteArray marker = kSyncPlanLine + diagnostic_fingerprint(device.agent->sync_root_id()).toUtf8() + ' ';
    static const QRegularExpression pair(QStringLiteral("([a-z_]+)=([0-9]+)"));
    int seen = 0;
    for (const QByteArray &line : device.agent->log_text().toUtf8().split('\n')) {
        const qsizetype at = line.indexOf(marker);
        if (at < 0 || seen++ < from)
            continue;
        QStringList changed;
        auto it = pair.globalMatch(QString::fromUtf8(line.mid(at + marker.size())));
        while (it.hasNext()) {
            const auto match = it.next();
            if (kSyncChangingCounts.contains(match.captured(1)) && match.captured(2) != QLatin1String("0"))
                changed.append(match.captured(1) + QLatin1Char('=') + match.captured(2));
        }
        changes.push_back(changed);
    }
    return changes;
}

// Syncs A and then B in each round, so what A uploads can reach B in the same round, while B's
// changes reach A in the next. Needs both devices to exist, that is, a start() that got that far.
QString VaultSyncEndToEndSetup::converge(int rounds)
{
    return rounds_until_quiet({ a_.get(), b_.get() }, rounds);
}

QString VaultSyncEndToEndSetup::quiet(const QString &name, int rounds)
{
    Device *d = device(name);
    return d ? rounds_until_quiet({ d }, rounds) : QStringLiteral("no device");
}

// Repeats rounds of one sync per device until a round in which no plan changed anything. If A
// uploads and B downloads in round 1 and both plans are empty in round 2, it succeeds after round
// 2. It fails at the first step that fails, or when the rounds run out.
QString VaultSyncEndToEndSetup::rounds_until_quiet(const std::vector<Device *> &devices, int rounds)
{
    QStringList last;
    for (int round = 0; round < rounds; ++round) {
        bool quiet = true;
        // Cleared each round, so the failure message shows the plans of the last round alone.
        last.clear();
        for (Device *d : devices) {
            const int from = plan_count(*d);
            const QString error = syncNow(d->name);
            if (!error.isEmpty())
                return d->name + QStringLiteral(": ") + error;
            // A pass that asked for its follow-up (a deletion waiting out its 1500 ms, say) has
            // not finished its work: the scheduler's own follow-up pass is part of this round.
            for (int follow_ups = 0; follow_up_due(*d); ++follow_ups) {
                // Bounds a device that keeps arming short timers: after eight follow-ups in one
                // round the step fails instead of using up the budget.
                if (follow_ups >= 8)
                    return d->name + QStringLiteral(": follow-ups never ended") + logTail(d->name, 2000);
                // The follow-up is not asked for here but started by the scheduler, so the wait
                // looks for a start beyond this mark.
                const int mark = d->agent->passes_started();
                if (!d->agent->process().wait_for_unasked([&] { return d->agent->passes_started() > mark; },
                        wait_ms()))
                    return d->name + QStringLiteral(": the follow-up pass never started") + logTail(d->name, 2000);
                const QString finished = finish_pass(*d);
                if (!finished.isEmpty())
                    return d->name + QStringLiteral(": ") + finished;
            }
            const std::vector<QStringList> planned = plan_changes_since(*d, from);
            // No plan line at all is no proof of quiet, so it counts as an error and not as an
            // empty plan.
            if (planned.empty())
                return d->name + QStringLiteral(": a pass planned nothing it logged\n") + logTail(d->name, 2000);
            for (const QStringList &changes : planned) {
                quiet = quiet && changes.isEmpty();
                last.append(d->name + QStringLiteral(": ") + changes.join(QLatin1Char(' ')));
            }
        }
        if (quiet)
            return {};
    }
    return QStringLiteral("no quiet round in %1; the last: %2").arg(rounds).arg(last.join(QStringLiteral("; ")));
}

// One further pass on each device, to check that a settled state stays settled. Empty when neither
// plans a change; otherwise it names the device and its counts, such as "A: uploads=1". An error
// of a sync comes back in the same string.
QString VaultSyncEndToEndSetup::planAgain()
{
    QStringList planned;
    for (Device *d : { a_.get(), b_.get() }) {
        const int from = plan_count(*d);
        const QString error = syncNow(d->name);
        if (!error.isEmpty())
            return d->name + QStringLiteral(": ") + error;
        for (const QStringList &changes : plan_changes_since(*d, from)) {
            if (!changes.isEmpty())
                planned.append(d->name + QStringLiteral(": ") + changes.join(QLatin1Char(' ')));
        }
    }
    return planned.join(QStringLiteral("; "));
}

// Maps each relative path to its content digest, with "-" standing for a folder. With kept set it
// holds only the control folder and what is in it, without it only the user's part; the two never
// overlap.
std::map<QString, QByteArray> VaultSyncEndToEndSetup::folder_tree(const QString &name, bool kept) const
{
    std::map<QString, QByteArray> tree;
    const Device *d = device(name);
    if (!d)
        return tree;
    for (const auto &[path, digest] : vf::test_support::tree_of(d->folder)) {
        if (under_control_folder(path) == kept)
            tree[path] = digest;
    }
    return tree;
}

// Folders are compared too, so an empty folder on one side alone is a difference. The control
// folders are left out, as each device has its own. Empty means equal; otherwise there is one line
// per path.
QString VaultSyncEndToEndSetup::compareFolders() const
{
    const auto a = folder_tree(QStringLiteral("A"), false);
    const auto b = folder_tree(QStringLiteral("B"), false);
    if (a == b)
        return {};
    QStringList differences;
    for (const auto &[path, digest] : a) {
        const auto other = b.find(path);
        if (other == b.end())
            differences.append(QStringLiteral("only on A: ") + path);
        else if (other->second != digest)
            differences.append(QStringLiteral("differs: ") + path);
    }
    for (const auto &[path, digest] : b) {
        if (a.find(path) == a.end())
            differences.append(QStringLiteral("only on B: ") + path);
    }
    return differences.join(QLatin1Char('\n'));
}

// Lists the user's part in path order: a folder as "Photos/", a file as "a.txt = label". Content
// that is not in the ledger shows as "a.txt = " with nothing after it.
QStringList VaultSyncEndToEndSetup::entries(const QString &name) const
{
    QStringList out;
    for (const auto &[path, digest] : folder_tree(name, false)) {
        if (digest == "-") {
            out.append(path + QLatin1Char('/'));
            continue;
        }
        QString label;
        for (const Version &v : versions_) {
            if (v.sha256_hex == digest)
                label = v.label;
        }
        out.append(path + QStringLiteral(" = ") + label);
    }
    return out;
}

// The paths the agent keeps tracking rows for, sorted so that a test can compare them with a fixed
// list.
QStringList VaultSyncEndToEndSetup::trackedPaths(const QString &name) const
{
    const Device *d = device(name);
    QStringList paths;
    if (!d)
        return paths;
    for (const vorlen::desktop::DesktopVaultSyncItem &row : d->agent->tracking_rows(d->agent->sync_root_id()))
        paths.append(row.local_relative_path);
    paths.sort();
    return paths;
}

QStringList VaultSyncEndToEndSetup::conflictCopies(const QString &name) const
{
    QStringList copies;
    for (const auto &[path, digest] : folder_tree(name, false)) {
        // Looks at the last part of the path only, so an ordinary file inside a folder that
        // carries the mark is not taken for a conflict copy.
        if (digest != "-" && QFileInfo(path).fileName().contains(kSyncConflictMark))
            copies.append(path);
    }
    return copies;
}

// Takes the stamp, eight digits, a dash and six digits, out of the copy's name and has the sync
// code's own path rule build the name again from the original. Using that rule means the check
// follows its handling of extensions and long names. False when the name has no stamp.
bool VaultSyncEndToEndSetup::conflictCopyNamedFor(const QString &copy, const QString &original) const
{
    static const QRegularExpression stamp(QStringLiteral(" \\(VorlenFile conflict ([0-9]{8}-[0-9]{6})\\)"));
    const QRegularExpressionMatch match = stamp.match(copy);
    if (!match.hasMatch())
        return false;
    namespace sync = vorlen::desktop::vault_sync;
    return sync::normalize_relative_path(sync::conflict_path(original, match.captured(1))) == copy;
}

QStringList VaultSyncEndToEndSetup::syncTrashFiles(const QString &name) const
{
    QStringList files;
    for (const auto &[path, digest] : folder_tree(name, true)) {
        if (digest != "-" && path.startsWith(kSyncTrashFolder))
            files.append(path.mid(kSyncTrashFolder.size()));
    }
    return files;
}

// Searches every place that can hold a version and lists, for each label, where it was found. A
// label found nowhere has no entry, which is what lostVersions() relies on. It reads both folders
// and decrypts the vault's metadata on each call, so the answer is of the moment and not cheap.
std::map<QString, QStringList> VaultSyncEndToEndSetup::places()
{
    std::map<QString, QStringList> found;
    const auto label_of = [this](const QByteArray &digest) {
        for (const Version &v : versions_) {
            if (v.sha256_hex == digest)
                return v.label;
        }
        return QString();
    };
    const auto note = [&](const QString &label, const QString &place) {
        // Content outside the ledger has an empty label and is dropped here; a place is listed
        // once, even if it is found twice.
        if (!label.isEmpty() && !found[label].contains(place))
            found[label].append(place);
    };
    for (const Device *d : { a_.get(), b_.get() }) {
        for (const auto &[path, digest] : folder_tree(d->name, false)) {
            if (digest == "-")
                continue;
            note(label_of(digest),
                QFileInfo(path).fileName().contains(kSyncConflictMark)
                    ? QStringLiteral("conflict copy on %1: %2").arg(d->name, path)
                    : QStringLiteral("current on %1: %2").arg(d->name, path));
        }
        for (const auto &[path, digest] : folder_tree(d->name, true)) {
            if (digest != "-" && path.startsWith(kSyncTrashFolder))
                note(label_of(digest), QStringLiteral("Sync Trash on %1: %2").arg(d->name, path.mid(kSyncTrashFolder.size())));
        }
    }
    for (const VaultObject &object : vault_objects()) {
        if (object.folder)
            continue;
        note(label_of(object.sha256_hex), object.in_vault_trash ? QStringLiteral("Vault Trash: ") + object.path
                                                                : QStringLiteral("vault: ") + object.path);
        // Earlier revisions are listed without their content: known by their distinct size.
        for (const qint64 size : object.earlier_revision_sizes) {
            // Matches by size alone, which is enough only because write() gives no two versions
            // the same size.
            for (const Version &v : versions_) {
                if (v.size == size)
                    note(v.label, QStringLiteral("vault revision: ") + object.path);
            }
        }
    }
    return found;
}

// Labels of versions that are in no folder, Sync Trash, Vault Trash or vault revision, in the
// order they were written. Empty means that no content was lost.
QStringList VaultSyncEndToEndSetup::lostVersions()
{
    const auto found = places();
    QStringList lost;
    for (const Version &v : versions_) {
        if (found.find(v.label) == found.end())
            lost.append(v.label);
    }
    return lost;
}

QStringList VaultSyncEndToEndSetup::whereabouts(const QString &label)
{
    const auto found = places();
    const auto it = found.find(label);
    return it == found.end() ? QStringList() : it->second;
}

QStringList VaultSyncEndToEndSetup::ledgerLabels() const
{
    QStringList labels;
    for (const Version &v : versions_)
        labels.append(v.label);
    return labels;
}

// Lists the vault's objects with readable paths. It takes three steps: index the objects by id,
// open each one's metadata, then build the paths. The last needs all names opened first, because a
// parent can come after its child in the hash's order. The root is left out, as paths are relative
// to it.
std::vector<VaultSyncEndToEndSetup::VaultObject> VaultSyncEndToEndSetup::vault_objects()
{
    std::vector<VaultObject> out;
    if (!host_ || !vault_)
        return out;
    namespace vault = vorlen::desktop::vault;
    // Read from the service's own state with the vault's keys, so what Vault Trash holds (which
    // the sync snapshot leaves out) is opened too.
    QHash<QString, QJsonObject> by_id;
    for (const QJsonValue &value : host_->service().vault_state(vault_->vault_id).value(u"objects").toArray())
        by_id.insert(text_of(value.toObject(), "id"), value.toObject());
    QHash<QString, QJsonObject> metadata_of;
    for (auto it = by_id.cbegin(); it != by_id.cend(); ++it) {
        if (it.key() == vault_->root_object_id)
            continue;
        const QJsonObject &object = it.value();
        // The vault, parent, type and object ids go in beside the key, so they must be those the
        // service holds for this very object.
        const vault::VaultMetadataDecryptResult opened = vault::decrypt_vault_object_metadata(vault_->root_dir_key,
            vault::encrypted_metadata_from_json(object.value(u"encrypted_metadata").toObject()), vault_->vault_id,
            text_of(object, "parent_object_id"), text_of(object, "type"), vault_->intake,
            vault::VaultObjectUuid(it.key()));
        // An object that does not open is warned about but still listed, with an empty name in its
        // path.
        if (opened.ok)
            metadata_of.insert(it.key(), opened.metadata);
        else
            qWarning("vault object %s: %s", qPrintable(it.key()), qPrintable(opened.error));
    }
    for (auto it = by_id.cbegin(); it != by_id.cend(); ++it) {
        if (it.key() == vault_->root_object_id)
            continue;
        VaultObject entry;
        entry.object_id = it.key();
        entry.folder = text_of(it.value(), "type") == QLatin1String("folder");
        entry.sha256_hex = vault::vault_plaintext_sha256_hex_from_metadata(metadata_of.value(it.key())).toLatin1();
        QStringList parts;
        QString at = it.key();
        // Climbs from the object to the root and puts each name in front, so c inside b gives
        // "b/c". A flag on any folder on the way counts for the object as well: with b in Vault
        // Trash, c is too. The limit of 64 ends the climb if parents ever form a circle, and an
        // unknown parent ends it early.
        for (int depth = 0; depth < 64 && at != vault_->root_object_id && by_id.contains(at); ++depth) {
            entry.in_vault_trash = entry.in_vault_trash || by_id.value(at).value(u"is_pending_delete").toBool();
            parts.prepend(metadata_of.value(at).value(u"name").toString());
            at = text_of(by_id.value(at), "parent_object_id");
        }
        entry.path = parts.join(QLatin1Char('/'));
        const QJsonArray revisions = it.value().value(u"revisions").toArray();
        // Leaves out the last revision, which is the current one and known by its digest. Three
        // revisions give two sizes; none or one gives no size.
        for (qsizetype i = 0; i + 1 < revisions.size(); ++i)
            entry.earlier_revision_sizes.push_back(revisions.at(i).toObject().value(u"plain_byte_size").toInteger());
        out.push_back(entry);
    }
    return out;
}

QString VaultSyncEndToEndSetup::vaultObjectAt(const QString &relative_path)
{
    for (const VaultObject &object : vault_objects()) {
        if (object.path == relative_path)
            return object.object_id;
    }
    return {};
}

// False both for a live object and for a path the vault does not have; vaultObjectAt() tells these
// apart.
bool VaultSyncEndToEndSetup::vaultInTrash(const QString &relative_path)
{
    for (const VaultObject &object : vault_objects()) {
        if (object.path == relative_path)
            return object.in_vault_trash;
    }
    return false;
}

// Sorted because the objects come out of a hash, whose order can change from run to run.
QStringList VaultSyncEndToEndSetup::vaultPaths()
{
    QStringList paths;
    for (const VaultObject &object : vault_objects())
        paths.append(object.in_vault_trash ? object.path + QStringLiteral(" [Vault Trash]") : object.path);
    paths.sort();
    return paths;
}

// Deletes for good what lies in Vault Trash, acting as a separate peer and not through either
// device's agent. Returns the number of trashed subtrees removed, or -1; deletions made before a
// failure stay done.
int VaultSyncEndToEndSetup::emptyVaultTrash()
{
    if (!host_ || !vault_)
        return -1;
    VaultSyncPeer peer(*seed_, *account_, *vault_);
    QHash<QString, QJsonObject> by_id;
    const QJsonArray objects = host_->service().vault_state(vault_->vault_id).value(u"objects").toArray();
    for (const QJsonValue &value : objects)
        by_id.insert(text_of(value.toObject(), "id"), value.toObject());
    int purged = 0;
    for (const QJsonObject &object : std::as_const(by_id)) {
        // The top of each trashed subtree; its subtree goes with it.
        const QJsonObject parent = by_id.value(text_of(object, "parent_object_id"));
        // With a trashed folder and three trashed files in it, only the folder passes, so there is
        // one deletion and the count goes up by 1. Asking for the files as well would address
        // objects that went with their folder.
        if (!object.value(u"is_pending_delete").toBool() || parent.value(u"is_pending_delete").toBool())
            continue;
        if (!peer.delete_now(text_of(object, "id"))) {
            qWarning("Vault Trash: %s", qPrintable(peer.last_error()));
            return -1;
        }
        ++purged;
    }
    return purged;
}

// Empty until start() has made the vault, as the route contains its id.
QString VaultSyncEndToEndSetup::vault_route(const QString &suffix) const
{
    return vault_ ? QStringLiteral("/api/v1/vaults/%1/%2").arg(vault_->vault_id, suffix) : QString();
}

bool VaultSyncEndToEndSetup::holdNextVaultReply(const QString &suffix)
{
    return vault_ && held_->hold(host_.get(), vault_route(suffix));
}

// The wait for the held request is bounded by the walk's budget like any other.
bool VaultSyncEndToEndSetup::releaseHeld()
{
    return held_->release(host_.get(), wait_ms());
}

void VaultSyncEndToEndSetup::dropHeld()
{
    held_->drop(host_.get());
}

// A negative number restores the default of 5 GiB, 5368709120 bytes; 0 is passed on as a real
// quota of nothing. False before start() has made the account.
bool VaultSyncEndToEndSetup::setStorageQuota(qint64 bytes)
{
    constexpr qint64 kDefaultQuota = qint64 { 5 } * 1024 * 1024 * 1024;
    return host_ && account_ && host_->service().vault_storage(account_->username, bytes < 0 ? kDefaultQuota : bytes);
}

// Goes at the end of failure messages, so it starts on a new line with the device's name. An
// unknown device adds nothing.
QString VaultSyncEndToEndSetup::logTail(const QString &name, int bytes)
{
    Device *d = device(name);
    return d ? QStringLiteral("\n--- %1's log ---\n").arg(name) + d->agent->log_text().right(bytes) : QString();
}

// Keeps the newest 60 lines: the 61st pushes out the first, so a long run does not grow the trace
// without limit.
void VaultSyncEndToEndSetup::note_window_trace(const QString &line)
{
    window_trace_.append(line);
    if (window_trace_.size() > 60)
        window_trace_.removeFirst();
}

// Sets what the window holds against what it was sent: the result describes the controller's
// present queue and transfers, and the events that led there go to stderr. Ids are shortened with
// the same fingerprint as in the trace, so rows of both can be matched.
QString VaultSyncEndToEndSetup::windowTrace() const
{
    if (!window_ || !window_->controller())
        return QStringLiteral("no window");
    const DesktopAppControllerTestAccess access(*window_->controller());
    QStringList held;
    for (const QString &id : access.queue_ids()) {
        const vorlen::desktop::DesktopTransferQueueRecord record = access.queue_record(id);
        // The queue can hold records of other products; the trace follows the vault's rows only,
        // so the same choice is made here.
        if (record.product == vorlen::desktop::DesktopTransferQueueProduct::vault)
            held.append(diagnostic_fingerprint(id, 8) + QLatin1Char(':')
                + vorlen::desktop::desktop_transfer_queue_state_to_string(record.state));
    }
    QStringList transfers;
    for (const QString &id : access.vault_transfer_ids())
        transfers.append(diagnostic_fingerprint(id, 8) + QLatin1Char(':')
            + vorlen::desktop::vault::vault_transfer_state_to_string(
                access.vault_transfer(id).state));
    const QString state
        = QStringLiteral(" window applied #%1 sync progress active %2 background busy %3 "
                         "holds queue %4 transfers %5")
              .arg(access.applied_sequence())
              .arg(access.sync_progress().active)
              .arg(access.sync_background_busy())
              .arg(bracketed(held), bracketed(transfers));
    // The events are too many for a failure's message, which the test framework cuts short.
    std::fprintf(stderr, "--- what the window was given, newest last ---\n%s\n",
        qPrintable(window_trace_.join(QLatin1Char('\n'))));
    return state;
}

QString VaultSyncEndToEndSetup::homePath() const
{
    return QDir::homePath();
}

QVariantMap VaultSyncEndToEndSetup::saveScreenshot(QObject *window, const QString &name)
{
    return end_to_end_support::save_screenshot(window, QStringLiteral(VF_SCREENSHOT_DIR), name);
}
