/*
 * Blocks a test until the effects of its agent requests can be seen in a snapshot, in the log or
 * in the profile database. Opening a vault runs in a fixed order: sign in, list workspaces,
 * unlock, wait for the browser, then wait for the deferred bootstrap. A sync pass is followed by
 * counting its start lines in the log: take a mark, send the request, wait for the count to exceed
 * the mark, then wait for the current state. The ledger works apart from the agent, hashing
 * content as the test writes it and later comparing those digests with the ones the test
 * collected. Most failures come back as false with text stored through `error`, which must then
 * point to a valid string.
 */
#include "support/vault_sync_agent.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "devservice/core/dev_service.h"
#include "support/tree_digests.h"
#include "support/vault_sync_agent_log.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace vorlen::desktop::testing {

namespace {

// Applied separately to the browser wait and to the bootstrap wait, so one unlock can spend up to
// 180 seconds in the two together, besides its requests.
constexpr int kUnlockWaitMs = 90000;
// Compared for equality with the whole status text, so a pass summary does not count as current.
const QString kCurrent = QStringLiteral("Vault Sync is current");
// Stops before the fingerprint value, so counting this text counts the passes of every root in the
// log.
const QString kPassStarted = QStringLiteral("desktop_agent vault_sync start sync_root_fp=");

// cleanPath folds doubled slashes and resolves dot segments: "/tmp/a/" with "b/../c.txt" gives
// "/tmp/a/c.txt".
QString joined(const QString &root, const QString &relative_path)
{
    return QDir::cleanPath(root + QLatin1Char('/') + relative_path);
}

// mkpath also succeeds when the directory already exists, so repeated writes to one folder pass
// through here unharmed.
bool make_parent(const QString &path)
{
    return QDir().mkpath(QFileInfo(path).absolutePath());
}

// The ledger compares digests byte for byte, so whatever is handed to `lost` must be lower-case
// hex as well; upper-case digits or raw digest bytes would match nothing.
QByteArray digest_of(const QByteArray &content)
{
    return vf::test_support::sha256_of(content).toHex();
}

// write() may take fewer bytes than offered, so the loop goes on from where it stopped: if 4 of 10
// bytes are accepted, the next call offers 6 from offset 4. Empty content makes no call and
// succeeds.
bool write_all(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0)
            return false;
        done += n;
    }
    return true;
}

// Written through a plain descriptor so the kernel sees exactly the calls a shell makes.
bool write_file(const QString &path, const QByteArray &bytes, int flags)
{
    // The mode matters only when O_CREAT makes a new file, and the umask still applies to it.
    // O_CLOEXEC keeps the descriptor from being inherited by a program started while it is open.
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // fsync runs only after a complete write, so success means that the content was both written
    // and flushed.
    const bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    // close comes first in the condition so that the descriptor is released even when the write or
    // the flush failed.
    return ::close(fd) == 0 && ok;
}

QString sync_error_text(const QJsonObject &sync)
{
    return QStringLiteral("status \"%1\", error \"%2\", background_busy %3")
        .arg(sync.value(u"status_text").toString(), sync.value(u"error").toString(),
             sync.value(u"background_busy").toBool() ? QStringLiteral("true") : QStringLiteral("false"));
}

} // namespace

// ---- Ledger ------------------------------------------------------------------------------------

bool VaultSyncLedger::write(const QString &root, const QString &relative_path,
                            const QByteArray &content, const QString &where)
{
    // An existing file keeps its inode and is cut to zero length before the new bytes arrive, so a
    // watcher can see it empty for a moment. The version is recorded only once the write has
    // succeeded; otherwise `lost` would look for content that never fully reached the disk.
    const QString path = joined(root, relative_path);
    if (!make_parent(path) || !write_file(path, content, O_WRONLY | O_CREAT | O_TRUNC))
        return false;
    record(where, relative_path, content);
    return true;
}

bool VaultSyncLedger::append(const QString &root, const QString &relative_path,
                             const QByteArray &more, const QString &where)
{
    const QString path = joined(root, relative_path);
    QFile before(path);
    // The file must already exist: neither this open nor the append below creates one.
    if (!before.open(QIODevice::ReadOnly))
        return false;
    // The digest must cover the whole file, not just the added bytes: appending "c" to "ab"
    // records the digest of "abc". That holds as long as nothing else changes the file between
    // this read and the append.
    const QByteArray content = before.readAll() + more;
    before.close();
    if (!write_file(path, more, O_WRONLY | O_APPEND))
        return false;
    record(where, relative_path, content);
    return true;
}

bool VaultSyncLedger::save_atomically(const QString &root, const QString &relative_path,
                                      const QByteArray &content, const QString &where)
{
    const QString path = joined(root, relative_path);
    // The scratch file sits in the target's own directory, so "notes/a.txt" is written through
    // "notes/.a.txt.swp" and the rename stays within one directory.
    const QFileInfo info(path);
    // Named as editors name theirs; Vault Sync ignores such scratch files.
    const QString temporary = info.absolutePath() + QStringLiteral("/.") + info.fileName()
                              + QStringLiteral(".swp");
    // O_EXCL refuses a scratch file that already exists, so two saves of the same path cannot
    // share one.
    if (!make_parent(path) || !write_file(temporary, content, O_WRONLY | O_CREAT | O_EXCL))
        return false;
    // The system rename replaces an existing target in one step, whereas QFile::rename refuses to
    // overwrite. Readers see either the old content or the new, and the path ends up on a new
    // inode.
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0) {
        // Left in place, the scratch file would make the next save of this path fail on O_EXCL.
        QFile::remove(temporary);
        return false;
    }
    record(where, relative_path, content);
    return true;
}

void VaultSyncLedger::record(const QString &where, const QString &relative_path,
                             const QByteArray &content)
{
    // Nothing is merged: writing the same content twice leaves two entries, which `lost` then
    // checks separately.
    versions_.push_back(Version{where, relative_path, digest_of(content)});
}

// Only the digest decides; the place, the path and the number of copies found play no part. With
// versions X, X and Y and only X found, the result is Y alone, because one copy of X accounts for
// both entries.
std::vector<VaultSyncLedger::Version> VaultSyncLedger::lost(const std::multiset<QByteArray> &found) const
{
    std::vector<Version> missing;
    for (const Version &version : versions_) {
        if (found.find(version.sha256) == found.end())
            missing.push_back(version);
    }
    return missing;
}

// Each version starts on a new line so the text can be added straight to a failure message, and an
// empty list adds nothing. Twelve hex digits are enough to tell versions apart by eye.
std::string VaultSyncLedger::describe(const std::vector<Version> &versions)
{
    std::string text;
    for (const Version &version : versions) {
        text += "\n  " + version.where.toStdString() + ":" + version.relative_path.toStdString()
                + " " + version.sha256.left(12).toStdString();
    }
    return text;
}

// ---- Agent -------------------------------------------------------------------------------------

VaultSyncAgent::VaultSyncAgent(const QString &profile, const QJsonObject &config)
    : agent_(profile, config)
{
}

bool VaultSyncAgent::start(QString *error, const QString &crash_point)
{
    return agent_.start(error, crash_point);
}

bool VaultSyncAgent::stop(QString *error)
{
    return agent_.stop(error);
}

void VaultSyncAgent::set_environment_value(const QString &name, const QString &value)
{
    agent_.fixture().set_environment_value(name, value);
}

bool VaultSyncAgent::sign_in_and_unlock(vorlen::devservice::DevService &service,
                                        const QString &identifier, const QString &sign_in_password,
                                        const QString &vault_password, QString *error)
{
    // The unlock is tried only after sign-in and listing have succeeded, so `error` keeps the text
    // of the first step that failed.
    return sign_in_and_list(service, identifier, sign_in_password, error) && unlock(vault_password, error);
}

bool VaultSyncAgent::sign_in_and_unlock_with_recovery(vorlen::devservice::DevService &service,
                                                      const QString &identifier,
                                                      const QString &sign_in_password,
                                                      const QString &recovery_phrase, QString *error)
{
    return sign_in_and_list(service, identifier, sign_in_password, error)
           && unlock_with({{QStringLiteral("secret"), recovery_phrase}, {QStringLiteral("method"), QStringLiteral("recovery")}},
                          error);
}

bool VaultSyncAgent::sign_in_and_list(vorlen::devservice::DevService &service, const QString &identifier,
                                      const QString &sign_in_password, QString *error)
{
    if (!agent_.sign_in(service, identifier, sign_in_password, error))
        return false;
    // A missing "vault" section in the reply reads as an empty string, so the error text below can
    // be built from whatever came back.
    const ipc::RpcResponse listed = agent_.request(QStringLiteral("vault.refreshWorkspaces"));
    if (!result_ok(listed)) {
        *error = QStringLiteral("vault.refreshWorkspaces failed: %1 %2")
                     .arg(listed.error_message,
                          listed.result.value(u"vault")[u"error"].toString());
        return false;
    }
    return true;
}

bool VaultSyncAgent::unlock(const QString &vault_password, QString *error)
{
    return unlock_with({{QStringLiteral("secret"), vault_password}, {QStringLiteral("remember_password"), true}}, error);
}

// Sends the unlock only if the vault still looks locked, and leaves the verdict to the waits at
// the end. Password and recovery phrase take the same path and differ only in `params`.
bool VaultSyncAgent::unlock_with(const QJsonObject &params, QString *error)
{
    // A restarted agent with a remembered password may be unlocking by itself already: a
    // refusal then is no failure as long as the vault opens.
    QString refused;
    if (!agent_.snapshot().value(u"vault")[u"unlocked"].toBool()) {
        const ipc::RpcResponse unlocked = agent_.request(QStringLiteral("vault.unlock"), params);
        // The agent can unlock itself between the snapshot check and this request, so a refusal is
        // kept as text instead of being returned as a failure.
        if (!result_ok(unlocked)) {
            refused = QStringLiteral("vault.unlock refused: %1 %2; ")
                          .arg(unlocked.error_message,
                               unlocked.result.value(u"vault")[u"unlock_error"].toString());
        } else if (!unlocked.result.value(u"vault")[u"unlocked"].toBool()
                   && unlocked.result.value(u"vault")[u"workspaces"].toArray().isEmpty()) {
            // Only a remembered password makes a restarted agent list its workspaces by itself;
            // otherwise the window's list does, and this unlock opened the key material alone.
            const ipc::RpcResponse listed = agent_.request(QStringLiteral("vault.refreshWorkspaces"));
            if (!result_ok(listed))
                refused = QStringLiteral("vault.refreshWorkspaces failed: %1 %2; ")
                              .arg(listed.error_message, listed.result.value(u"vault")[u"error"].toString());
        }
    }
    // `refused` reaches the caller only as the start of the error when the vault stays closed; if
    // the vault opens anyway, it is dropped. The bootstrap wait comes second because the bootstrap
    // may re-open a vault that already looked open.
    return wait_until_open(error, refused) && wait_for_deferred_bootstrap(error);
}

bool VaultSyncAgent::wait_for_deferred_bootstrap(QString *error)
{
    // The background bootstrap after a sign-in waits while requests are in flight and comes
    // back at least a second later to list the workspaces again and re-open the open one, which
    // reloads Vault Sync (its root unloaded meanwhile) and may start a pass.
    const auto settled = [this] {
        return vf::test_support::vault_sync_deferred_bootstrap_settled(log_text().toUtf8());
    };
    // Unasked: a snapshot request in flight would defer the bootstrap once more.
    if (!agent_.wait_for_unasked(settled, kUnlockWaitMs)) {
        // Only the last 12 matching lines are reported: 30 matches start at index 18, while 5
        // matches give a negative start that is raised to 0, so all five are shown.
        QStringList lines;
        for (const QString &line : log_text().split(QLatin1Char('\n'))) {
            if (line.contains(QStringLiteral("vault_sync bootstrap")) || line.contains(QStringLiteral("remembered_unlock")))
                lines.append(line);
        }
        *error = QStringLiteral("the deferred Vault Sync bootstrap did not finish; its lines:\n")
                 + lines.mid(std::max<qsizetype>(0, lines.size() - 12)).join(QLatin1Char('\n'));
        return false;
    }
    return true;
}

bool VaultSyncAgent::wait_until_open(QString *error, const QString &context)
{
    // Both flags are needed, since the keys can be unlocked before the browser has loaded a
    // workspace.
    if (!agent_.wait_for_snapshot(
            [](const QJsonObject &snapshot) {
                const QJsonObject vault = snapshot.value(u"vault").toObject();
                return vault.value(u"unlocked").toBool() && vault.value(u"browser_loaded").toBool();
            },
            kUnlockWaitMs)) {
        *error = context + QStringLiteral("the vault did not open: %1")
                               .arg(agent_.snapshot().value(u"vault")[u"error"].toString());
        return false;
    }
    return true;
}

ipc::RpcResponse VaultSyncAgent::request(const QString &method, const QJsonObject &params,
                                         int timeout_ms)
{
    return agent_.request(method, params, timeout_ms);
}

ipc::RpcResponse VaultSyncAgent::enable(const QString &local_path)
{
    return request(QStringLiteral("vault.sync.enable"), {{QStringLiteral("local_path"), local_path}});
}

bool VaultSyncAgent::enable_and_wait(const QString &local_path, QString *error, int timeout_ms)
{
    // Taken before the request because the first pass may start before the reply arrives. A mark
    // taken afterwards would already include that pass, and the wait would be for another one.
    const int mark = passes_started();
    const ipc::RpcResponse reply = enable(local_path);
    if (!result_ok(reply)) {
        *error = QStringLiteral("vault.sync.enable refused: %1 %2")
                     .arg(reply.error_message, sync_error_text(sync_of(reply)));
        return false;
    }
    return wait_for_pass_after(mark, error, timeout_ms);
}

bool VaultSyncAgent::result_ok(const ipc::RpcResponse &reply)
{
    // A result without an "ok" field reads as false and so counts as a refusal.
    return reply.valid && reply.ok && reply.result.value(u"ok").toBool();
}

QJsonObject VaultSyncAgent::sync_of(const QJsonObject &snapshot)
{
    // Missing sections give an empty object whose flags read false and whose strings read empty.
    // An absent sync section therefore looks not busy, yet cannot pass for current.
    return snapshot.value(u"vault")[u"sync"].toObject();
}

QJsonObject VaultSyncAgent::sync_of(const ipc::RpcResponse &reply)
{
    // These replies carry a whole snapshot under "snapshot", unlike the unlock and workspace
    // replies, whose "vault" section is read directly from the result.
    return sync_of(reply.result.value(u"snapshot").toObject());
}

QJsonObject VaultSyncAgent::sync() const
{
    return sync_of(agent_.snapshot());
}

QString VaultSyncAgent::sync_root_id() const
{
    return sync().value(u"root")[u"sync_root_id"].toString();
}

QString VaultSyncAgent::local_root() const
{
    return sync().value(u"local_path").toString();
}

bool VaultSyncAgent::wait_for_sync(const std::function<bool(const QJsonObject &)> &wanted,
                                   int timeout_ms)
{
    return agent_.wait_for_snapshot(
        [&wanted](const QJsonObject &snapshot) { return wanted(sync_of(snapshot)); }, timeout_ms);
}

bool VaultSyncAgent::wait_until_no_secret_removal(int timeout_ms)
{
    return agent_.wait_for_snapshot(
        [](const QJsonObject &snapshot) {
            // The default of -1 keeps a missing count from being taken for zero, so the wait goes
            // on until the agent really reports both numbers. Both must be zero, as a removal may
            // be queued or already part of a running batch.
            const QJsonValue maintenance = snapshot.value(u"agent_diagnostics")[u"maintenance"];
            return maintenance.isObject() && maintenance[u"pending_secure_removes"].toInt(-1) == 0
                   && maintenance[u"active_secure_remove_batches"].toInt(-1) == 0;
        },
        timeout_ms);
}

bool VaultSyncAgent::wait_until_current(QString *error, int timeout_ms)
{
    // One deadline covers all rounds below, so asking for further passes does not extend the
    // caller's timeout.
    const QDeadlineTimer deadline(timeout_ms);
    bool current = false;
    // Each round ends in one of three ways: current, which leaves the loop with success; settled,
    // which asks for another pass; or timed out. At most five passes are requested, with `nudges`
    // at 0 to 4; a sixth round that is still only settled gives up.
    for (int nudges = 0;; ++nudges) {
        bool settled = false;
        current = agent_.wait_for(
            [&] {
                const QJsonObject state = sync();
                // The snapshot and the database must agree: a pass can be over while its transfers
                // are still queued, and those show up only as unfinished rows.
                const bool quiet = !state.value(u"background_busy").toBool()
                                   && unfinished_sync_rows(sync_root_id()).empty();
                // The transfers a pass queued are done, but its summary ("2 upload(s) queued
                // - …") waits for the next poll (a minute): ask for that pass now.
                const QString status = state.value(u"status_text").toString();
                // A pass summary is recognised by its leading digit, as in "2 upload(s) queued".
                // The emptiness test has to come first, because front() must not be called on an
                // empty string.
                settled = quiet && state.value(u"enabled").toBool() && !state.value(u"paused").toBool()
                          && !status.isEmpty() && status.front().isDigit();
                // A pass that asked for its own follow-up a second later (a local deletion
                // waiting out its grace) gets it unasked: asking sooner finds the same wait.
                if (settled) {
                    const QByteArray log = agent_.fixture().log_bytes();
                    const QString root = sync_root_id();
                    const std::vector<qint64> polls = vf::test_support::vault_sync_poll_intervals(log, root);
                    // Only the latest poll interval counts. If it is 1000 ms or less, the agent is
                    // about to run the follow-up itself and the wait goes on; at 60000 ms, or with
                    // no interval logged, a pass is requested.
                    settled = vf::test_support::vault_sync_last_result_taken(log, root)
                              && (polls.empty() || polls.back() > 1000);
                }
                return (quiet && state.value(u"status_text").toString() == kCurrent) || settled;
            },
            static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)));
        // The wait also succeeds for a settled state, so `current` alone does not prove that the
        // status text was reached.
        if (current && !settled)
            break;
        // Clears the success that a settled state left behind; without this, running out of rounds
        // or time would be reported as current.
        current = false;
        if (!settled || nudges >= 5 || deadline.hasExpired())
            break;
        const int mark = passes_started();
        // If this is refused, the loop simply looks at the state again, and the round limit and
        // deadline still end it.
        const ipc::RpcResponse now = request(QStringLiteral("vault.sync.now"));
        // A pass already under way takes the request as a poll; it is the one to wait for.
        if (result_ok(now) && !sync_of(now).value(u"background_busy").toBool())
            agent_.wait_for([&] { return passes_started() > mark; },
                            static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)));
    }
    if (!current) {
        *error = QStringLiteral("Vault Sync did not become current: %1, %2 unfinished sync rows")
                     .arg(sync_error_text(sync()))
                     .arg(unfinished_sync_rows(sync_root_id()).size());
    }
    return current;
}

int VaultSyncAgent::passes_started()
{
    // The log carries over from one agent start to the next, so the total includes passes from
    // before a restart. Only its growth beyond an earlier mark says anything.
    return log_count(kPassStarted);
}

bool VaultSyncAgent::wait_for_pass_after(int mark, QString *error, int timeout_ms)
{
    // The count must go above the mark: with a mark of 3, the fourth start line ends the wait.
    if (!agent_.wait_for([&] { return passes_started() > mark; }, timeout_ms)) {
        *error = QStringLiteral("no pass started: %1").arg(sync_error_text(sync()));
        return false;
    }
    // The start's log line can be read before its snapshot (busy) is: the newest snapshot seen
    // may still be the idle "current" of the pass before. A reply comes after that broadcast.
    if (!agent_.request(QStringLiteral("agent.snapshot")).valid) {
        *error = QStringLiteral("no snapshot after the pass started: %1").arg(sync_error_text(sync()));
        return false;
    }
    // The full timeout applies again here, so waiting for the start and waiting for the end can
    // each take `timeout_ms`.
    return wait_until_current(error, timeout_ms);
}

bool VaultSyncAgent::sync_now_and_wait(QString *error, int timeout_ms)
{
    const QDeadlineTimer deadline(timeout_ms);
    // Clamped to zero because an expired deadline must not turn into a negative timeout, which Qt
    // commonly treats as waiting forever.
    const auto left = [&deadline] { return static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)); };
    // Repeats until a request is answered by an agent that is not busy, since only then does the
    // next start line belong to a pass begun after the caller's changes.
    for (;;) {
        // Asked while a pass runs, "now" is left to that pass: let it end first.
        if (!wait_for_sync([](const QJsonObject &state) { return !state.value(u"background_busy").toBool(); },
                           left())) {
            *error = QStringLiteral("a pass kept running: %1").arg(sync_error_text(sync()));
            return false;
        }
        // Taken anew in each round and before the request, so that neither an earlier pass nor a
        // quick start is misjudged.
        const int mark = passes_started();
        const ipc::RpcResponse reply = request(QStringLiteral("vault.sync.now"));
        if (!result_ok(reply)) {
            *error = QStringLiteral("vault.sync.now refused: %1 %2")
                         .arg(reply.error_message, sync_error_text(sync_of(reply)));
            return false;
        }
        // The newest snapshot seen can still be the idle one from before a pass that has since
        // begun, maybe before what the caller changed; the answer tells. Then that pass ends,
        // and "now" is asked again.
        if (!sync_of(reply).value(u"background_busy").toBool())
            return wait_for_pass_after(mark, error, left());
        // Checked only after a busy answer, so at least one request is sent even when the timeout
        // is short.
        if (deadline.hasExpired()) {
            *error = QStringLiteral("every vault.sync.now found a pass running: %1").arg(sync_error_text(sync()));
            return false;
        }
    }
}

QString VaultSyncAgent::log_text()
{
    return agent_.fixture().log_text();
}

int VaultSyncAgent::log_count(const QString &text)
{
    // Counts occurrences, not lines, over the entire log text.
    return static_cast<int>(log_text().count(text));
}

bool VaultSyncAgent::wait_for_log_count(const QString &text, int count, int timeout_ms)
{
    // `count` is a total since the log began. To wait for one more occurrence, read `log_count`
    // before the action and pass that number plus one.
    return agent_.wait_for_unasked([&] { return log_count(text) >= count; }, timeout_ms);
}

std::vector<DesktopVaultSyncRoot> VaultSyncAgent::stored_roots() const
{
    // A store is opened for each call and closed with it, so every read sees what the agent has
    // committed by then. An empty list can mean either no roots or a database that did not open.
    SqliteDesktopStateStore store(agent_.state_database_path());
    if (agent_.state_database_path().isEmpty() || !store.open())
        return {};
    return store.vault_sync_roots();
}

std::optional<DesktopVaultSyncRoot> VaultSyncAgent::stored_root(const QString &sync_root_id) const
{
    SqliteDesktopStateStore store(agent_.state_database_path());
    if (agent_.state_database_path().isEmpty() || !store.open())
        return std::nullopt;
    // An empty optional also covers a database that could not be opened, so it does not prove that
    // the root is absent.
    return store.vault_sync_root(sync_root_id);
}

std::vector<DesktopVaultSyncItem> VaultSyncAgent::tracking_rows(const QString &sync_root_id) const
{
    SqliteDesktopStateStore store(agent_.state_database_path());
    if (agent_.state_database_path().isEmpty() || !store.open())
        return {};
    return store.vault_sync_items(sync_root_id);
}

std::vector<DesktopVaultSyncCondition> VaultSyncAgent::conditions(const QString &sync_root_id) const
{
    // As with the other row readers, a failed open gives an empty list; a test that expects no
    // conditions should first know that the database is readable.
    SqliteDesktopStateStore store(agent_.state_database_path());
    if (agent_.state_database_path().isEmpty() || !store.open())
        return {};
    return store.vault_sync_conditions(sync_root_id);
}

std::vector<DesktopVaultSyncMutationIntent> VaultSyncAgent::intents(const QString &sync_root_id) const
{
    SqliteDesktopStateStore store(agent_.state_database_path());
    if (agent_.state_database_path().isEmpty() || !store.open())
        return {};
    return store.vault_sync_mutation_intents(sync_root_id);
}

std::vector<DesktopTransferQueueRecord> VaultSyncAgent::sync_rows(const QString &sync_root_id, bool *read) const
{
    std::vector<DesktopTransferQueueRecord> rows;
    // Set to false up front so that each early return below reports a failed read unless it says
    // otherwise.
    if (read)
        *read = false;
    // No root yet has no rows to read: that is an answer, not a failed read.
    if (sync_root_id.trimmed().isEmpty()) {
        if (read)
            *read = true;
        return rows;
    }
    SqliteDesktopStateStore store(agent_.state_database_path());
    if (agent_.state_database_path().isEmpty() || !store.open())
        return rows;
    QString error;
    const auto records = store.transfer_queue_records(&error);
    // A query can fail after a successful open, and its empty result would look like an empty
    // queue. Returning before `read` is set keeps the two apart.
    if (!error.trimmed().isEmpty())
        return rows;
    if (read)
        *read = true;
    // The queue holds rows of other batches and products too. The batch id is derived from the
    // root id, so both tests below are needed to pick out this root's sync transfers.
    const QString batch = vault_sync::batch_id(sync_root_id);
    for (const DesktopTransferQueueRecord &row : records) {
        if (row.product == DesktopTransferQueueProduct::vault && row.batch_id == batch)
            rows.push_back(row);
    }
    return rows;
}

std::vector<DesktopTransferQueueRecord> VaultSyncAgent::unfinished_sync_rows(
    const QString &sync_root_id) const
{
    bool read = false;
    // An empty root id counts as a successful read with no rows, so before a root exists this
    // returns an empty list and not the placeholder.
    const std::vector<DesktopTransferQueueRecord> all = sync_rows(sync_root_id, &read);
    std::vector<DesktopTransferQueueRecord> rows;
    if (!read) {
        DesktopTransferQueueRecord unknown;
        unknown.display_name = QStringLiteral("(state database unreadable)");
        rows.push_back(unknown);
        return rows;
    }
    for (const DesktopTransferQueueRecord &row : all) {
        if (!desktop_transfer_queue_state_is_terminal(row.state))
            rows.push_back(row);
    }
    return rows;
}

std::optional<QString> VaultSyncAgent::setting(const QString &key) const
{
    SqliteDesktopStateStore store(agent_.state_database_path());
    if (agent_.state_database_path().isEmpty() || !store.open())
        return std::nullopt;
    // A stored value comes back as it is; an empty optional can mean an unopened database, so it
    // is not proof that the key was never set.
    return store.setting(key);
}

} // namespace vorlen::desktop::testing
