#include "vault_sync_two_devices.h"

#include "core/desktop_diagnostics.h"
#include "crypto_hash/digest.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "support/wait_until.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <algorithm>
#include <set>
#include <cstdio>

namespace vorlen::desktop::vault_sync::two_devices {

int TwoDevicesTest::profiles = 0;

namespace vault_sync_two_devices {

QString text_of(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

QByteArray read_log(Device &device)
{
    return device.process().fixture().log_bytes();
}

// A request left without an answer: the agent's log says whether it closed the connection and
// why (a full event mailbox, a client's backlog, an expired identity).
std::string ipc_lines(Device &device)
{
    QList<QByteArray> kept;
    for (const QByteArray &line : read_log(device).split('\n')) {
        if (line.contains("desktop_ipc"))
            kept.append(line);
    }
    if (kept.isEmpty())
        return "\nno desktop_ipc lines in the agent's log";
    return "\nthe agent's desktop_ipc lines:\n" + kept.join('\n').right(4000).toStdString();
}

} // namespace vault_sync_two_devices

using namespace vault_sync_two_devices;

int Device::passes()
{
    return vf::test_support::vault_sync_passes_started(read_log(*this), root_id);
}

std::vector<PlanCounts> Device::plans()
{
    return vf::test_support::vault_sync_plans(read_log(*this), root_id);
}

bool Device::follow_up_due()
{
    const QByteArray log = read_log(*this);
    if (!vf::test_support::vault_sync_last_result_taken(log, root_id))
        return true;
    const std::vector<qint64> intervals = vf::test_support::vault_sync_poll_intervals(log, root_id);
    return !intervals.empty() && intervals.back() <= 1000;
}

std::string Device::log_tail(int bytes)
{
    return read_log(*this).right(bytes).toStdString();
}

bool rename_path(const QString &from, const QString &to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

FolderView view_of(const QString &folder)
{
    FolderView view;
    const QString control = QString::fromLatin1(kControlFolder);
    for (const auto &[path, digest] : vf::test_support::tree_of(folder)) {
        if (path == control || path.startsWith(control + QLatin1Char('/')))
            view.kept[path] = digest;
        else
            view.current[path] = digest;
    }
    return view;
}

std::map<QString, QByteArray> subtree(const std::map<QString, QByteArray> &tree, const QString &prefix)
{
    std::map<QString, QByteArray> below;
    for (const auto &[path, digest] : tree) {
        if (prefix.isEmpty() || path == prefix || path.startsWith(prefix + QLatin1Char('/')))
            below[path] = digest;
    }
    return below;
}

std::string describe(const std::map<QString, QByteArray> &tree)
{
    return vf::test_support::describe(tree);
}

QByteArray Ledger::content(const QString &label)
{
    QByteArray bytes = label.toUtf8() + '\n';
    const qint64 size = std::max<qint64>(next_size_, bytes.size() + 1);
    next_size_ = size + 7;
    while (bytes.size() < size)
        bytes += static_cast<char>('a' + bytes.size() % 26);
    return bytes;
}

QByteArray Ledger::made(const QString &label)
{
    const QByteArray bytes = content(label);
    recorded_.record(QStringLiteral("vault"), label, bytes);
    versions_.push_back({label, vf::test_support::sha256_of(bytes).toHex(), bytes.size()});
    return bytes;
}

bool Ledger::write(const QString &path, const QString &label)
{
    const QByteArray bytes = content(label);
    const QFileInfo info(path);
    if (!recorded_.write(info.absolutePath(), info.fileName(), bytes, label))
        return false;
    versions_.push_back({label, vf::test_support::sha256_of(bytes).toHex(), bytes.size()});
    return true;
}

bool Ledger::write(const QString &path, const QString &label, const QByteArray &bytes)
{
    const QFileInfo info(path);
    if (!recorded_.write(info.absolutePath(), info.fileName(), bytes, label))
        return false;
    observe(label, vf::test_support::sha256_of(bytes).toHex(), bytes.size());
    return true;
}

void Ledger::observe(const QString &label, const QByteArray &sha256_hex, qint64 size)
{
    if (label_of(sha256_hex).isEmpty())
        versions_.push_back({label, sha256_hex, size});
}

std::vector<Ledger::Version> Ledger::versions_with_prefix(const QString &prefix) const
{
    std::vector<Version> out;
    for (const Version &v : versions_) {
        if (v.label.startsWith(prefix))
            out.push_back(v);
    }
    return out;
}

std::optional<Ledger::Version> Ledger::version(const QString &label) const
{
    for (const Version &v : versions_) {
        if (v.label == label)
            return v;
    }
    return std::nullopt;
}

QString Ledger::label_of(const QByteArray &sha256_hex) const
{
    for (const Version &v : versions_) {
        if (v.sha256_hex == sha256_hex)
            return v.label;
    }
    return {};
}

void TwoDevicesTest::SetUp()
{
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(host.started());
    account = seed.account(QStringLiteral("ada"));
    auto made = seed.first_personal_vault(account, QStringLiteral("Both"));
    ASSERT_TRUE(made) << seed.last_error().toStdString();
    vault = *made;
    // The account's plan includes Vault Sync.
    host.service().set_entitlements(QString(), {{QStringLiteral("plan"), QStringLiteral("Pro")},
                                                 {QStringLiteral("max_file_size"), QStringLiteral("5368709120")},
                                                 {QStringLiteral("resume_enabled"), true},
                                                 {QStringLiteral("max_concurrent_relay_streams"), 4},
                                                 {QStringLiteral("vault_sync_enabled"), true}});
    const int n = ++profiles;
    a.name = QStringLiteral("A");
    b.name = QStringLiteral("B");
    a.folder = dir.filePath(QStringLiteral("A"));
    b.folder = dir.filePath(QStringLiteral("B"));
    a.agent = std::make_unique<VaultSyncAgent>(QStringLiteral("two-devices-a-%1").arg(n),
                                               RelayAgentProcess::service_config(host.service()));
    b.agent = std::make_unique<VaultSyncAgent>(QStringLiteral("two-devices-b-%1").arg(n),
                                               RelayAgentProcess::service_config(host.service()));
}

void TwoDevicesTest::TearDown()
{
    if (status_timer_) {
        // The state the case ends in is judged too: two more looks at it.
        const std::size_t looked = samples_.size();
        (void)vf::test_support::wait_until([&] { return samples_.size() >= looked + 2; }, 10000);
        status_timer_->stop();
        status_timer_.reset();
        EXPECT_EQ(contradictions_, QStringList()) << "a device said it was current while it was not";
        EXPECT_GT(judged_, 0) << "no \"current\" was judged in " << samples_.size() << " samples";
    }
    for (Device *device : {&a, &b}) {
        if (device->agent && device->process().running()) {
            QString error;
            EXPECT_TRUE(device->agent->stop(&error)) << device->name.toStdString() << ": " << error.toStdString();
        }
    }
    // Logs name items only by fingerprints; the stopped agents' databases map them to paths.
    if (qEnvironmentVariableIsSet("H101E2E_KEEP_LOGS")) {
        // One pair of files a case, so a run of several keeps each case's own.
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        QString name = QString::fromLatin1(info->name());
        name.replace(QLatin1Char('/'), QLatin1Char('_'));
        const QString keep = qEnvironmentVariable("H101E2E_KEEP_LOGS") + QLatin1Char('_') + name;
        for (Device *device : {&a, &b}) {
            if (!device->agent)
                continue;
            const QString stem = keep + QLatin1Char('_') + device->name;
            QFile::remove(stem + QStringLiteral(".log"));
            QFile::remove(stem + QStringLiteral(".sqlite"));
            QFile::copy(device->process().fixture().log_file(), stem + QStringLiteral(".log"));
            QFile::copy(device->process().state_database_path(), stem + QStringLiteral(".sqlite"));
        }
    }
}

bool TwoDevicesTest::fresh_device(Device &device, const QString &kind)
{
    const int n = ++profiles;
    device.name = QStringLiteral("A");
    device.folder = dir.filePath(QStringLiteral("%1-%2").arg(kind).arg(n));
    device.agent = std::make_unique<VaultSyncAgent>(QStringLiteral("two-devices-%1-%2").arg(kind).arg(n),
                                                    RelayAgentProcess::service_config(host.service()));
    VaultSyncPeer other = peer();
    for (const QJsonValue &value : vault_objects()) {
        const QString id = text_of(value.toObject(), "id");
        if (id != vault.root_object_id && text_of(value.toObject(), "parent_object_id") == vault.root_object_id
            && !other.delete_now(id)) {
            ADD_FAILURE() << other.last_error().toStdString();
            return false;
        }
    }
    return true;
}

bool TwoDevicesTest::start_device(Device &device, const QString &crash_point)
{
    QString error;
    const QString sign_in_password = QStringLiteral("sign-in password of ") + account.username;
    if (!device.agent->start(&error, crash_point)
        || !(device.remember_password
                 ? device.agent->sign_in_and_unlock(host.service(), account.username, sign_in_password,
                                                    account.password, &error)
                 : device.agent->sign_in_and_unlock_with_recovery(host.service(), account.username,
                                                                  sign_in_password, account.recovery_phrase, &error))) {
        ADD_FAILURE() << device.name.toStdString() << " did not start and open its vault: " << error.toStdString();
        return false;
    }
    return true;
}

bool TwoDevicesTest::restart_device(Device &device, const QString &crash_point)
{
    if (!device.remember_password) {
        ADD_FAILURE() << device.name.toStdString() << " opened its vault with the recovery phrase, so nothing "
                      << "brings it back after a restart: set remember_password before its start";
        return false;
    }
    if (device.process().running())
        device.process().kill();
    QString error;
    if (!device.agent->start(&error, crash_point)) {
        ADD_FAILURE() << device.name.toStdString() << " did not start again: " << error.toStdString();
        return false;
    }
    // The remembered session and vault password open the vault by themselves; the root comes
    // back from the profile's database.
    const QString root_id = device.root_id;
    const bool back = device.process().wait_for_snapshot(
        [&root_id](const QJsonObject &s) {
            const QJsonObject vault = s.value(QStringLiteral("vault")).toObject();
            const QJsonObject sync = sync_section(s);
            return vault.value(QStringLiteral("unlocked")).toBool()
                   && (root_id.isEmpty()
                       || sync.value(QStringLiteral("root")).toObject().value(QStringLiteral("sync_root_id")).toString()
                              == root_id);
        },
        kSettleMs);
    EXPECT_TRUE(back) << device.name.toStdString() << " did not come back unlocked with its root\n"
                      << device.log_tail();
    return back;
}

bool TwoDevicesTest::sync_request(Device &device, const QString &method, const QJsonObject &params)
{
    const ipc::RpcResponse reply = device.agent->request(method, params, kSettleMs);
    last_reply = reply.result;
    last_envelope_error = !reply.valid ? QStringLiteral("no answer") + reply.local_error
                          : reply.ok   ? QString()
                                       : reply.error_code + QStringLiteral(": ") + reply.error_message;
    if (!reply.valid || !reply.ok)
        return false;
    return reply.result.value(QStringLiteral("ok")).toBool();
}

std::string TwoDevicesTest::last_refusal() const
{
    if (!last_envelope_error.isEmpty())
        return last_envelope_error.toStdString();
    return sync_section(last_reply.value(QStringLiteral("snapshot")).toObject())
        .value(QStringLiteral("error"))
        .toString()
        .toStdString();
}

bool TwoDevicesTest::enable(Device &device)
{
    if (!QDir().mkpath(device.folder))
        return false;
    const int before = device.passes();
    if (!sync_request(device, QStringLiteral("vault.sync.enable"),
                      {{QStringLiteral("local_path"), device.folder}})) {
        ADD_FAILURE() << device.name.toStdString() << " enable refused: " << last_refusal()
                      << (last_envelope_error.isEmpty() ? std::string() : ipc_lines(device));
        return false;
    }
    const QJsonObject sync = sync_section(last_reply.value(QStringLiteral("snapshot")).toObject());
    device.root_id = sync.value(QStringLiteral("root")).toObject().value(QStringLiteral("sync_root_id")).toString();
    EXPECT_FALSE(device.root_id.isEmpty());
    EXPECT_EQ(sync.value(QStringLiteral("status_text")).toString(), QStringLiteral("Vault Sync is enabled"));
    return !device.root_id.isEmpty() && settle(device, before);
}

bool TwoDevicesTest::settle(Device &device, int passes_before, int timeout_ms)
{
    // A pass that queued transfers leaves its status until the next poll (a minute); once the
    // transfers have ended the test asks for that pass itself, as a user would with Sync now.
    // While the other device is still sending, each asked pass can find more of its work to
    // fetch, so the asking ends when the status is current or the time is up, not after a
    // fixed number of passes.
    const QDeadlineTimer deadline(timeout_ms);
    const auto left = [&deadline] { return static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)); };
    QString error;
    QStringList queued;
    bool settled = false;
    while (!settled) {
        const bool ended = device.process().wait_for_unasked([&] { return device.passes() > passes_before; }, left());
        // Follow-ups the passes asked for come a second apart; wait for the one that asks none.
        const bool idle = ended
                          && device.process().wait_for([&] {
                                 return !device.sync().value(QStringLiteral("background_busy")).toBool()
                                        && device.agent->unfinished_sync_rows(device.root_id).empty()
                                        && !device.follow_up_due();
                             },
                                                       left());
        if (!idle) {
            error = ended ? QStringLiteral("transfers or a pass never ended (busy %1, unfinished rows %2, follow-up due %3)")
                                .arg(device.sync().value(QStringLiteral("background_busy")).toBool())
                                .arg(device.agent->unfinished_sync_rows(device.root_id).size())
                                .arg(device.follow_up_due())
                          : QStringLiteral("no pass ended");
            break;
        }
        // Current, or nothing more to come: skips that stay are spaced out and judged by the
        // caller; only a status that still counts queued transfers waits for a pass.
        const QString status = device.sync().value(QStringLiteral("status_text")).toString();
        // Transfers of an earlier pass still running when this one ended: the paths it left
        // to them are planned only by a later pass.
        settled = status == QLatin1String(kCurrentText)
                  || (!status.contains(QLatin1String(" queued")) && !status.contains(QLatin1String(" still in progress")));
        if (!settled) {
            queued.append(status);
            if (deadline.hasExpired()) {
                error = QStringLiteral("still queueing after %1 asked passes").arg(queued.size());
                break;
            }
            passes_before = device.passes();
            const ipc::RpcResponse reply = device.agent->request(QStringLiteral("vault.sync.now"));
            if (!VaultSyncAgent::result_ok(reply)) {
                error = QStringLiteral("sync now refused: ") + VaultSyncAgent::sync_of(reply).value(QStringLiteral("error")).toString();
                break;
            }
        }
    }
    EXPECT_TRUE(settled) << device.name.toStdString() << " never settled: " << error.toStdString() << "; status \""
                         << device.sync().value(QStringLiteral("status_text")).toString().toStdString() << "\" error \""
                         << device.sync().value(QStringLiteral("error")).toString().toStdString() << "\" passes "
                         << device.passes() << "; queued after asked passes: "
                         << queued.mid(std::max<qsizetype>(0, queued.size() - 8)).join(QStringLiteral(" | ")).toStdString()
                         << "\n"
                         << device.log_tail();
    return settled;
}

bool TwoDevicesTest::sync_now(Device &device, std::vector<PlanCounts> *planned)
{
    const std::size_t plans_before = device.plans().size();
    const int before = device.passes();
    if (!sync_request(device, QStringLiteral("vault.sync.now"))) {
        ADD_FAILURE() << device.name.toStdString() << " sync now refused: " << last_refusal()
                      << (last_envelope_error.isEmpty() ? std::string() : ipc_lines(device));
        return false;
    }
    if (!settle(device, before, settle_ms))
        return false;
    if (planned) {
        const std::vector<PlanCounts> all = device.plans();
        planned->assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(plans_before, all.size())), all.end());
    }
    return true;
}

bool TwoDevicesTest::converge(std::vector<Device *> devices, int rounds)
{
    if (devices.empty())
        devices = {&a, &b};
    for (int round = 0; round < rounds; ++round) {
        bool quiet = true;
        for (Device *device : devices) {
            std::vector<PlanCounts> planned;
            if (!sync_now(*device, &planned))
                return false;
            for (const PlanCounts &counts : planned)
                quiet = quiet && plan_changes_besides_skips(counts).isEmpty();
        }
        if (quiet)
            return true;
    }
    ADD_FAILURE() << "the devices did not converge in " << rounds << " rounds";
    return false;
}

bool TwoDevicesTest::pause(Device &device)
{
    return sync_request(device, QStringLiteral("vault.sync.pause"), {{QStringLiteral("sync_root_id"), device.root_id}})
           && device.agent->wait_for_sync(
               [](const QJsonObject &sync) {
                   return sync.value(QStringLiteral("paused")).toBool()
                          && !sync.value(QStringLiteral("background_busy")).toBool();
               },
               kSettleMs);
}

bool TwoDevicesTest::resume(Device &device)
{
    const int before = device.passes();
    return sync_request(device, QStringLiteral("vault.sync.resume"), {{QStringLiteral("sync_root_id"), device.root_id}})
           && settle(device, before);
}

bool TwoDevicesTest::paired(const std::function<bool(const QString &a_root)> &prepare)
{
    if (!QDir().mkpath(a.folder) || !QDir().mkpath(b.folder))
        return false;
    if (prepare && !prepare(a.folder))
        return false;
    return start_device(a) && enable(a) && start_device(b) && enable(b);
}

void TwoDevicesTest::expect_equal_folders()
{
    const FolderView on_a = view_of(a.folder);
    const FolderView on_b = view_of(b.folder);
    EXPECT_EQ(on_a.current, on_b.current) << "A:" << describe(on_a.current) << "\nB:" << describe(on_b.current);
}

void TwoDevicesTest::expect_steady(bool skips_repeat)
{
    const FolderView before_a = view_of(a.folder);
    const FolderView before_b = view_of(b.folder);
    host.service().clear_requests();
    for (Device *device : {&a, &b}) {
        std::vector<PlanCounts> planned;
        ASSERT_TRUE(sync_now(*device, &planned));
        ASSERT_FALSE(planned.empty()) << device->name.toStdString() << " ran no pass";
        for (const PlanCounts &counts : planned)
            EXPECT_EQ(skips_repeat ? plan_changes_besides_skips(counts) : plan_changes(counts), QStringList())
                << device->name.toStdString();
    }
    EXPECT_EQ(vault_writes(), QStringList());
    EXPECT_EQ(view_of(a.folder).current, before_a.current);
    EXPECT_EQ(view_of(b.folder).current, before_b.current);
}

QStringList TwoDevicesTest::vault_writes()
{
    QStringList writes;
    for (const devservice::DevRequest &request : host.service().requests()) {
        if (request.method != "GET" && request.path.startsWith(QStringLiteral("/api/v1/vaults/")))
            writes.append(QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path);
    }
    return writes;
}

QJsonArray TwoDevicesTest::vault_objects()
{
    return host.service().vault_state(vault.vault_id).value(QStringLiteral("objects")).toArray();
}

QStringList TwoDevicesTest::open_uploads()
{
    QStringList open;
    for (const QJsonValue &value : host.service().vault_state(vault.vault_id).value(QStringLiteral("uploads")).toArray()) {
        if (!value.toObject().value(QStringLiteral("finalized")).toBool())
            open.append(value.toObject().value(QStringLiteral("object_id")).toString());
    }
    return open;
}

int TwoDevicesTest::empty_vault_trash()
{
    VaultSyncPeer other = peer();
    const QJsonArray objects = vault_objects();
    QSet<QString> pending;
    for (const QJsonValue &value : objects) {
        if (value.toObject().value(QStringLiteral("is_pending_delete")).toBool())
            pending.insert(text_of(value.toObject(), "id"));
    }
    int emptied = 0;
    for (const QJsonValue &value : objects) {
        const QString id = text_of(value.toObject(), "id");
        // A folder's "Delete now" takes what it holds with it.
        if (!pending.contains(id) || pending.contains(text_of(value.toObject(), "parent_object_id")))
            continue;
        if (!other.delete_now(id)) {
            ADD_FAILURE() << other.last_error().toStdString();
            return emptied;
        }
        ++emptied;
    }
    return emptied;
}

QString TwoDevicesTest::object_at(const QString &relative_path)
{
    VaultSyncPeer other = peer();
    QHash<QString, QJsonObject> by_id;
    for (const QJsonValue &value : vault_objects())
        by_id.insert(text_of(value.toObject(), "id"), value.toObject());
    const auto path_of = [&](const QString &id) {
        QStringList parts;
        QString at = id;
        for (int depth = 0; depth < 64 && at != vault.root_object_id && by_id.contains(at); ++depth) {
            const auto object = other.object(at);
            if (!object)
                return QString();
            parts.prepend(object->metadata.value(QStringLiteral("name")).toString());
            at = text_of(by_id.value(at), "parent_object_id");
        }
        return at == vault.root_object_id ? parts.join(QLatin1Char('/')) : QString();
    };
    for (auto it = by_id.cbegin(); it != by_id.cend(); ++it) {
        if (it.key() != vault.root_object_id && path_of(it.key()) == relative_path)
            return it.key();
    }
    return {};
}

QStringList TwoDevicesTest::vault_listing(const QString &prefix, const Ledger &ledger)
{
    VaultSyncPeer other = peer();
    QHash<QString, QJsonObject> by_id;
    for (const QJsonValue &value : vault_objects())
        by_id.insert(text_of(value.toObject(), "id"), value.toObject());
    QStringList lines;
    for (auto it = by_id.cbegin(); it != by_id.cend(); ++it) {
        QStringList parts;
        bool trashed = false;
        QString at = it.key();
        for (int depth = 0; depth < 64 && at != vault.root_object_id && by_id.contains(at); ++depth) {
            const std::optional<QJsonObject> metadata = other.listed_metadata(by_id.value(at));
            parts.prepend(metadata ? metadata->value(QStringLiteral("name")).toString() : QStringLiteral("?"));
            trashed = trashed || by_id.value(at).value(QStringLiteral("is_pending_delete")).toBool();
            at = text_of(by_id.value(at), "parent_object_id");
        }
        const QString path = parts.join(QLatin1Char('/'));
        if (at != vault.root_object_id || !(path == prefix || path.startsWith(prefix + QLatin1Char('/'))))
            continue;
        QStringList revisions;
        const QJsonArray listed = it.value().value(QStringLiteral("revisions")).toArray();
        for (qsizetype i = 0; i + 1 < listed.size(); ++i) {
            const qint64 size = listed.at(i).toObject().value(QStringLiteral("plain_byte_size")).toInteger();
            QString label = QStringLiteral("size %1").arg(size);
            for (const Ledger::Version &v : ledger.versions()) {
                if (v.size == size)
                    label = v.label.section(QLatin1Char('/'), -1);
            }
            revisions.append(label);
        }
        const bool file = text_of(it.value(), "type") == QLatin1String("file");
        if (file) {
            const QString current = ledger.label_of(other.listed_plaintext_sha256(it.value()).toLatin1());
            revisions.append(current.isEmpty() ? QStringLiteral("unknown bytes") : current.section(QLatin1Char('/'), -1));
        }
        lines.append(QStringLiteral("%1 %2 object_fp=%3%4%5")
                         .arg(path, text_of(it.value(), "type"), diagnostic_fingerprint(it.key(), 12),
                              trashed ? QStringLiteral(" in Vault Trash") : QString(),
                              file ? QStringLiteral(" revisions ") + revisions.join(QStringLiteral(", ")) : QString()));
    }
    lines.sort();
    return lines;
}

Whereabouts TwoDevicesTest::whereabouts(const Ledger &ledger, std::vector<const Device *> devices)
{
    if (devices.empty())
        devices = {&a, &b};
    Whereabouts found;
    const auto note = [&](const QByteArray &digest, const QString &place) {
        const QString label = ledger.label_of(digest);
        if (!label.isEmpty() && !found.places[label].contains(place))
            found.places[label].append(place);
    };
    for (const Device *device : devices) {
        const FolderView view = view_of(device->folder);
        for (const auto &[path, digest] : view.current) {
            if (digest == "-")
                continue;
            note(digest, path.contains(QLatin1String(kConflictMark))
                             ? QStringLiteral("conflict copy on %1: %2").arg(device->name, path)
                             : QStringLiteral("current on %1: %2").arg(device->name, path));
        }
        for (const auto &[path, digest] : view.kept) {
            if (digest != "-")
                note(digest, QStringLiteral("Sync Trash on %1").arg(device->name));
        }
    }
    VaultSyncPeer other = peer();
    QHash<QString, QJsonObject> by_id;
    const QJsonArray objects = vault_objects();
    for (const QJsonValue &value : objects)
        by_id.insert(text_of(value.toObject(), "id"), value.toObject());
    const auto in_vault_trash = [&](QString id) {
        for (int depth = 0; depth < 64 && by_id.contains(id); ++depth) {
            const QJsonObject object = by_id.value(id);
            if (object.value(QStringLiteral("is_pending_delete")).toBool())
                return true;
            id = text_of(object, "parent_object_id");
        }
        return false;
    };
    for (const QJsonValue &value : objects) {
        const QJsonObject object = value.toObject();
        if (text_of(object, "type") != QLatin1String("file"))
            continue;
        const QString id = text_of(object, "id");
        // The digest is read from the object's metadata as listed: opened again only once that changed.
        const QString key = id + QLatin1Char(':')
            + QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("m"), object.value(QStringLiteral("encrypted_metadata"))}})
                                    .toJson(QJsonDocument::Compact));
        auto cached = vault_digests_.constFind(key);
        if (cached == vault_digests_.cend())
            cached = vault_digests_.insert(key, other.listed_plaintext_sha256(object).toLatin1());
        const QByteArray digest = *cached;
        note(digest, in_vault_trash(id) ? QStringLiteral("Vault Trash") : QStringLiteral("vault"));
        // Earlier revisions are listed without their content: known by their distinct size.
        const QJsonArray revisions = object.value(QStringLiteral("revisions")).toArray();
        for (qsizetype i = 0; i + 1 < revisions.size(); ++i) {
            const qint64 size = revisions.at(i).toObject().value(QStringLiteral("plain_byte_size")).toInteger();
            for (const Ledger::Version &v : ledger.versions()) {
                if (v.size == size && !found.places[v.label].contains(QStringLiteral("vault revision")))
                    found.places[v.label].append(QStringLiteral("vault revision"));
            }
        }
    }
    return found;
}

void TwoDevicesTest::watch_current_status()
{
    status_timer_ = std::make_unique<QTimer>();
    status_timer_->setInterval(500);
    QObject::connect(status_timer_.get(), &QTimer::timeout, [this] { sample_status(); });
    status_timer_->start();
}

VaultTree TwoDevicesTest::vault_tree()
{
    VaultSyncPeer other = peer();
    QHash<QString, QJsonObject> by_id;
    const QJsonArray objects = vault_objects();
    for (const QJsonValue &value : objects)
        by_id.insert(text_of(value.toObject(), "id"), value.toObject());
    const auto sealed_key = [&](const QString &id) {
        return id + QLatin1Char(':')
               + QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("m"), by_id.value(id).value(QStringLiteral("encrypted_metadata"))}})
                                       .toJson(QJsonDocument::Compact));
    };
    // Names and digests are opened from this listing's own envelopes: asked of the vault as it is
    // a moment later, a file that changed meanwhile paired this listing's revisions with the next
    // revision's bytes, and a version the vault held was taken for one it never had.
    const auto name_of = [&](const QString &id) {
        const QString key = sealed_key(id);
        auto cached = vault_names_.constFind(key);
        if (cached == vault_names_.cend()) {
            const std::optional<QJsonObject> metadata = other.listed_metadata(by_id.value(id));
            cached = vault_names_.insert(key, metadata ? metadata->value(QStringLiteral("name")).toString() : QString());
        }
        return *cached;
    };
    VaultTree tree;
    for (auto it = by_id.cbegin(); it != by_id.cend(); ++it) {
        if (it.key() == vault.root_object_id)
            continue;
        QStringList parts;
        bool trashed = false;
        QString at = it.key();
        for (int depth = 0; depth < 64 && at != vault.root_object_id && by_id.contains(at); ++depth) {
            parts.prepend(name_of(at));
            trashed = trashed || by_id.value(at).value(QStringLiteral("is_pending_delete")).toBool();
            at = text_of(by_id.value(at), "parent_object_id");
        }
        if (at != vault.root_object_id)
            continue;
        QByteArray digest = "-";
        if (text_of(it.value(), "type") == QLatin1String("file")) {
            const QString key = sealed_key(it.key());
            auto cached = vault_digests_.constFind(key);
            if (cached == vault_digests_.cend())
                cached = vault_digests_.insert(key, other.listed_plaintext_sha256(it.value()).toLatin1());
            digest = *cached;
            tree.digests.insert(digest);
        }
        const QString path = parts.join(QLatin1Char('/'));
        const QJsonArray revisions = it.value().value(QStringLiteral("revisions")).toArray();
        for (qsizetype i = 0; i + 1 < revisions.size(); ++i)
            tree.earlier_sizes[path].insert(revisions.at(i).toObject().value(QStringLiteral("plain_byte_size")).toInteger());
        std::map<QString, QByteArray> &side = trashed ? tree.trashed : tree.live;
        if (side.count(path) || (!trashed && tree.live.count(path)))
            tree.doubled.insert(parent_relative_path(path));
        side[path] = digest;
    }
    return tree;
}

void TwoDevicesTest::sample_status()
{
    // A look that waits on the devservice turns the event loop: the timer may fire within it.
    if (sampling_)
        return;
    sampling_ = true;
    StatusSample sample;
    const auto look = [](Device &device, StatusSample::Of &of) {
        if (!device.agent || !device.process().running() || device.root_id.isEmpty())
            return;
        // The snapshot as the agent has it now, not as its events have brought it here so far,
        // between two counts of its passes: a pass begun meanwhile leaves the look unjudged.
        const int before = device.passes();
        const ipc::RpcResponse reply = device.process().request(QStringLiteral("agent.snapshot"), {}, 30000);
        of.passes = device.passes();
        of.pid = device.process().fixture().pid();
        of.folder = view_of(device.folder).current;
        for (const auto &[path, digest] : of.folder) {
            if (digest != "-")
                of.sizes[path] = QFileInfo(device.folder + QLatin1Char('/') + path).size();
        }
        if (!reply.valid || !reply.ok || of.passes != before)
            return;
        const QJsonObject sync = VaultSyncAgent::sync_of(reply.result.value(QStringLiteral("snapshot")).toObject());
        // A paused root shows as paused, whatever its last pass said.
        of.current = sync.value(QStringLiteral("status_text")).toString() == QLatin1String(kCurrentText)
                     && !sync.value(QStringLiteral("background_busy")).toBool()
                     && !sync.value(QStringLiteral("paused")).toBool();
    };
    look(a, sample.a);
    look(b, sample.b);
    sample.vault = vault_tree();
    for (const QByteArray &digest : sample.vault.digests)
        vault_versions_.insert(QString::fromLatin1(digest));
    for (const auto &[path, sizes] : sample.vault.earlier_sizes)
        vault_earlier_sizes_[path].insert(sizes.begin(), sizes.end());
    samples_.push_back(std::move(sample));
    judge_current(true);
    judge_current(false);
    sampling_ = false;
}

bool TwoDevicesTest::speaks_for_now(bool device_a, bool vault_too) const
{
    const auto of = [device_a](const StatusSample &sample) -> const StatusSample::Of & {
        return device_a ? sample.a : sample.b;
    };
    const std::size_t last = samples_.size() - 1;
    const StatusSample &now = samples_[last];
    if (!of(now).current)
        return false;
    // The pass that said so began after the sample before its first one.
    std::size_t first = last;
    while (first > 0 && of(samples_[first - 1]).passes == of(now).passes)
        --first;
    if (first == 0)
        return false;
    // The pass was this agent's, begun after it was looked at without it.
    if (of(now).pid == 0 || of(samples_[first - 1]).pid != of(now).pid)
        return false;
    // A change the test made just now may not have reached the agent yet: its "current" speaks
    // for a folder that stood as it is since before the pass, or for a whole look's time.
    if (of(samples_[first - 1]).folder != of(now).folder
        && (first == last || !of(samples_[last - 1]).current))
        return false;
    for (std::size_t i = first; i < last; ++i) {
        if (of(samples_[i]).folder != of(now).folder)
            return false;
    }
    // A vault change after the pass read the vault is the next pass's.
    for (std::size_t i = first - 1; vault_too && i < last; ++i) {
        if (!(samples_[i].vault == now.vault))
            return false;
    }
    return true;
}

void TwoDevicesTest::judge_current(bool device_a)
{
    const StatusSample &now = samples_.back();
    if (!speaks_for_now(device_a, false))
        return;
    ++judged_;
    const StatusSample::Of &self = device_a ? now.a : now.b;
    const auto doubled = [&now](const QString &path) {
        for (QString at = parent_relative_path(path);; at = parent_relative_path(at)) {
            if (now.vault.doubled.count(at))
                return true;
            if (at.isEmpty())
                return false;
        }
    };
    QStringList wrong;
    // No version of its own only on its disk: each file's bytes are, or were, in the vault
    // (another device may have moved or changed them since this pass read the vault, faster
    // than a look sees). A version the vault held only between two looks, already replaced by
    // another device's, is still there as an earlier revision of its path.
    const auto earlier_revision = [this, &self](const QString &path) {
        const auto sizes = vault_earlier_sizes_.find(path);
        const auto size = self.sizes.find(path);
        return sizes != vault_earlier_sizes_.end() && size != self.sizes.end() && sizes->second.count(size->second);
    };
    for (const auto &[path, digest] : self.folder) {
        if (digest != "-" && !doubled(path) && !vault_versions_.contains(QString::fromLatin1(digest))
            && !earlier_revision(path)) {
            const auto live = now.vault.live.find(path);
            wrong.append(QStringLiteral("%1 (%2) is only on its disk as it is there (vault: %3)")
                             .arg(path, QString::fromLatin1(digest.left(8)),
                                  live == now.vault.live.end() ? QStringLiteral("none") : QString::fromLatin1(live->second.left(8))));
        }
    }
    if (speaks_for_now(device_a, true)) {
        for (const auto &[path, digest] : now.vault.live) {
            const auto here = self.folder.find(path);
            if (!doubled(path) && (here == self.folder.end() || here->second != digest))
                wrong.append(QStringLiteral("the vault's %1 is not in its folder as it is in the vault").arg(path));
        }
        // Both current over the same vault: the two folders are equal but for what waits in
        // Vault Trash (deleted elsewhere, kept here).
        if (!device_a && speaks_for_now(true, true)) {
            std::set<QString> paths;
            for (const auto &[path, digest] : now.a.folder)
                paths.insert(path);
            for (const auto &[path, digest] : now.b.folder)
                paths.insert(path);
            for (const QString &path : paths) {
                const auto on_a = now.a.folder.find(path);
                const auto on_b = now.b.folder.find(path);
                const bool same
                    = on_a != now.a.folder.end() && on_b != now.b.folder.end() && on_a->second == on_b->second;
                if (!same && !now.vault.trashed.count(path) && !doubled(path))
                    wrong.append(QStringLiteral("%1 differs between the two current folders").arg(path));
            }
        }
    }
    if (wrong.isEmpty())
        return;
    QStringList held;
    for (const auto &[path, digest] : now.vault.live)
        held.append(path + QLatin1Char('=') + QString::fromLatin1(digest.left(8)));
    for (const auto &[path, digest] : now.vault.trashed)
        held.append(path + QStringLiteral(" in Vault Trash=") + QString::fromLatin1(digest.left(8)));
    const QString line = QStringLiteral("%1 said \"%2\" after pass %3 (sample %4) while: %5\n  the vault: %6")
                             .arg(device_a ? a.name : b.name, QLatin1String(kCurrentText))
                             .arg(self.passes)
                             .arg(samples_.size())
                             .arg(wrong.join(QStringLiteral("; ")), held.join(QStringLiteral(", ")));
    // Once for each pass that said so.
    if (contradictions_.isEmpty() || contradictions_.last() != line)
        contradictions_.append(line);
}

QStringList TwoDevicesTest::lost(const Ledger &ledger, std::vector<const Device *> devices)
{
    const Whereabouts found = whereabouts(ledger, std::move(devices));
    QStringList missing;
    for (const Ledger::Version &v : ledger.versions()) {
        if (found.of(v.label).isEmpty())
            missing.append(v.label);
    }
    return missing;
}

} // namespace vorlen::desktop::vault_sync::two_devices
