// The kept state of a service run with --keep-state: what a signed-in user's accounts, vaults
// and transfer history need, written as one JSON file and read back strictly. Live relay
// sessions are kept with their restart points, as the real service keeps them; faults, holds,
// logs, challenges and sockets belong to one run and are never kept.
#include "devservice/account/dev_service_accounts.h"
#include "devservice/account/dev_service_product.h"
#include "devservice/cloud/dev_service_cloud.h"
#include "devservice/core/dev_service.h"
#include "devservice/core/dev_service_state.h"
#include "devservice/relay/dev_relay_broker.h"
#include "devservice/relay/dev_service_relay.h"
#include "devservice/teams/dev_service_teams.h"
#include "devservice/vault/dev_service_vault.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlen::devservice {

namespace {

// Marks the file as this service's own; load_state_json() compares it before it reads any section.
const QString kFormat = QStringLiteral("vorlenfile-devservice-state");
// Version 2 adds the relay's sessions; a version 1 file loads without any.
constexpr int kVersion = 2;
// With these bounds a file of version 0 or 3 is refused by its number, before a missing or unknown
// key could give a less clear message.
constexpr int kOldestVersion = 1;
// The one name that keep_state() reads and write_file_atomically() replaces, both directly in the
// data folder.
const QString kFileName = QStringLiteral("state.json");

// Thrown while a state file is read and caught at the end of load_state_json(), which hands `why`
// to its caller. It carries the place in the file as well as the complaint.
struct Refused
{
    QString why;
};

// A QHash has no stable iteration order between runs. Sorting the keys makes equal states give
// equal bytes, which save_state() relies on when it compares the new text with the last one
// written.
template <typename Hash> QStringList sorted_keys(const Hash &hash)
{
    QStringList keys = hash.keys();
    std::sort(keys.begin(), keys.end());
    return keys;
}

// `values` is a copy, so sorting leaves the caller's list alone. Lists whose order means
// something, such as a transfer's moves or a bundle's children, are written unsorted; only sets
// ask for sorting.
QJsonArray strings_json(QStringList values, bool sort = false)
{
    if (sort)
        std::sort(values.begin(), values.end());
    return QJsonArray::fromStringList(values);
}

// Sorted for the same reason as hash keys. In::string_set() reads it back and refuses a value
// named twice.
QJsonArray set_json(const QSet<QString> &values)
{
    return strings_json(QStringList(values.begin(), values.end()), true);
}

// Binary members go through base64 because JSON text cannot hold arbitrary bytes; In::bytes() is
// the way back.
QString b64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// One record being read: every key it takes must be there with its type, and a key it does not
// take is refused, so a file of another shape never loads half.
class In
{
public:
    // `where` is the record's place in the file and starts every message about it, such as
    // "state.vault.vaults[3].objects[0]". each() and sub() extend it on the way down.
    In(QJsonObject object, QString where)
        : object_(std::move(object))
        , where_(std::move(where))
    {
    }

    // Never returns, so the readers below can go on after a test without an else branch. The
    // exception leaves every nested read callback at once.
    [[noreturn]] void fail(const QString &what) const { throw Refused { where_ + QStringLiteral(": ") + what }; }

    // These readers insist on the exact JSON type. A null or a number where text is expected
    // refuses the file instead of turning into an empty string.
    QString str(const char *key) { return take(key, QJsonValue::String).toString(); }
    bool flag(const char *key) { return take(key, QJsonValue::Bool).toBool(); }
    QJsonObject obj(const char *key) { return take(key, QJsonValue::Object).toObject(); }
    QJsonArray arr(const char *key) { return take(key, QJsonValue::Array).toArray(); }
    // JSON has one number type, so a fraction passes the type test and is only caught in
    // integer().
    std::int64_t i64(const char *key) { return integer(take(key, QJsonValue::Double), key); }
    // The value is read at 64 bits and then checked against the narrower range, so 3000000000 is
    // refused where a plain cast would have made it negative.
    int i32(const char *key)
    {
        const std::int64_t value = i64(key);
        if (value < INT32_MIN || value > INT32_MAX)
            fail(QStringLiteral("%1 is out of range").arg(QLatin1String(key)));
        return static_cast<int>(value);
    }
    // Null means "no value", but the key itself must be present: take_any() refuses a record
    // without it. That keeps a forgotten member apart from an unset one.
    std::optional<int> optional_i32(const char *key)
    {
        const QJsonValue value = take_any(key);
        if (value.isNull())
            return std::nullopt;
        if (!value.isDouble())
            fail(QStringLiteral("%1 is neither null nor a number").arg(QLatin1String(key)));
        const std::int64_t n = integer(value, key);
        if (n < INT32_MIN || n > INT32_MAX)
            fail(QStringLiteral("%1 is out of range").arg(QLatin1String(key)));
        return static_cast<int>(n);
    }
    // Same rule as optional_i32(): null gives nullopt, an absent key refuses the file, and an
    // empty object is a value of its own.
    std::optional<QJsonObject> optional_obj(const char *key)
    {
        const QJsonValue value = take_any(key);
        if (value.isNull())
            return std::nullopt;
        if (!value.isObject())
            fail(QStringLiteral("%1 is neither null nor an object").arg(QLatin1String(key)));
        return value.toObject();
    }
    // Decoding stops at the first bad character instead of skipping it, so damaged text is refused
    // rather than loaded as other bytes. Empty text decodes to an empty array and is accepted.
    QByteArray bytes(const char *key)
    {
        const auto decoded = QByteArray::fromBase64Encoding(
            str(key).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            fail(QStringLiteral("%1 is not base64").arg(QLatin1String(key)));
        return *decoded;
    }
    QStringList strings(const char *key)
    {
        QStringList out;
        const QJsonArray values = arr(key);
        for (const QJsonValue &value : values) {
            if (!value.isString())
                fail(QStringLiteral("%1 holds a value that is not text").arg(QLatin1String(key)));
            out.append(value.toString());
        }
        return out;
    }
    // The set drops repeats, so a smaller size than the list's shows one: ["a","a"] gives a set of
    // 1 from a list of 2 and is refused.
    QSet<QString> string_set(const char *key)
    {
        const QStringList list = strings(key);
        QSet<QString> out(list.begin(), list.end());
        if (out.size() != list.size())
            fail(QStringLiteral("%1 names one value twice").arg(QLatin1String(key)));
        return out;
    }
    // Each element of the array is a record of its own, read by `read` and then closed.
    template <typename Read> void each(const char *key, Read read)
    {
        const QJsonArray values = arr(key);
        for (qsizetype i = 0; i < values.size(); ++i) {
            // The index counts from 0, so the third element of `uploads` in the vault section is
            // reported as "state.vault.uploads[2]".
            const QString where = QStringLiteral("%1.%2[%3]").arg(where_, QLatin1String(key)).arg(i);
            if (!values.at(i).isObject())
                throw Refused { where + QStringLiteral(": not an object") };
            In record(values.at(i).toObject(), where);
            read(record);
            // Runs after the callback even when that returned early. A callback that leaves a
            // record out must therefore have taken every key first, or the record is refused for
            // an unknown key.
            record.end();
        }
    }
    // The nested record tracks its own keys, and nothing closes it automatically: whoever calls
    // sub() must call end() on the result, or unknown keys inside it go unnoticed.
    In sub(const char *key)
    {
        return In(obj(key), QStringLiteral("%1.%2").arg(where_, QLatin1String(key)));
    }
    // Does not count as taking the key. It only lets a reader choose between two spellings of a
    // record; the chosen key still has to be read.
    [[nodiscard]] bool has(const char *key) const { return object_.contains(QLatin1String(key)); }
    // The other half of the strict reading: a key in the object that no reader asked for refuses
    // the file. Call it after the last read, as keys not taken by then count as unknown.
    void end() const
    {
        for (auto it = object_.constBegin(); it != object_.constEnd(); ++it) {
            if (!seen_.contains(it.key()))
                fail(QStringLiteral("unknown key %1").arg(it.key()));
        }
    }
    const QString &where() const { return where_; }

private:
    // Every read passes through here, which is what makes a key count as taken. A key present with
    // the wrong type is still refused by the caller, so marking it early does no harm.
    QJsonValue take_any(const char *key)
    {
        const QString name = QLatin1String(key);
        const auto it = object_.constFind(name);
        if (it == object_.constEnd())
            fail(QStringLiteral("%1 is missing").arg(name));
        seen_.insert(name);
        return *it;
    }
    // Undefined never gets this far, as an absent key has been refused by take_any(); what remains
    // is a plain comparison of types.
    QJsonValue take(const char *key, QJsonValue::Type type)
    {
        const QJsonValue value = take_any(key);
        if (value.type() != type)
            fail(QStringLiteral("%1 has the wrong type").arg(QLatin1String(key)));
        return value;
    }
    std::int64_t integer(const QJsonValue &value, const char *key) const
    {
        // toInteger() answers its default for a fraction or a value out of range.
        const qint64 a = value.toInteger(0);
        if (a != value.toInteger(1))
            fail(QStringLiteral("%1 is not a whole number").arg(QLatin1String(key)));
        return a;
    }

    QJsonObject object_;
    QString where_;
    // Names taken so far; end() holds the object's keys against it.
    QSet<QString> seen_;
};

// Keys read into a hash must be new there.
template <typename Hash, typename Value>
void insert_new(In &in, Hash &hash, const QString &key, Value value)
{
    // An empty key would be accepted by the hash but could not be told from "none" in members that
    // use an empty string for that.
    if (key.isEmpty())
        in.fail(QStringLiteral("an empty id"));
    // QHash::insert() replaces an existing value without a word, so a repeated key would silently
    // lose the earlier record.
    if (hash.contains(key))
        in.fail(QStringLiteral("%1 appears twice").arg(key));
    hash.insert(key, std::move(value));
}

// Vault block bodies are named relative to the data folder, so a kept run folder may move.
QString relative_block_path(const QString &data_dir, const QString &path)
{
    // With the data folder /run/a, the path /run/a/blocks/b1 becomes blocks/b1. A path outside the
    // folder, or an empty one, is returned as it is; on load a path that is not empty must begin
    // with blocks/.
    const QString prefix = data_dir + QLatin1Char('/');
    return path.startsWith(prefix) ? path.mid(prefix.size()) : path;
}

// Writes a temporary file beside the target, syncs it and renames it over the target, so a reader
// or a crash finds either the old state or the new one, never half of one. `why` is set only when
// the result is false.
bool write_file_atomically(const QString &folder, const QByteArray &bytes, QString *why)
{
    // Both names are in the same folder because rename() replaces a file atomically only within
    // one file system.
    const QByteArray target = QFile::encodeName(folder + QLatin1Char('/') + kFileName);
    const QByteArray temporary = target + ".tmp";
    // O_TRUNC empties a temporary file left behind earlier, so a shorter state does not keep the
    // old tail. The mode given here applies only when the file is newly created.
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // A leftover temporary file of a crashed run may carry wider bits than 0600.
    bool ok = ::fchmod(fd, 0600) == 0;
    qsizetype done = 0;
    // write() may take fewer bytes than it was given, so the loop goes on from `done` until all
    // are out. An empty input skips the loop.
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        // Interrupted by a signal before anything was written: neither progress nor failure, so
        // the same range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? n : 0;
    }
    // The data must be on disk before the rename. In the other order a power loss could leave the
    // final name pointing at an empty or partial file.
    ok = ok && ::fsync(fd) == 0;
    // close() may overwrite errno, so the reason of an earlier failure is put aside first.
    const int saved_errno = errno;
    ok = (::close(fd) == 0) && ok;
    // The rename is attempted only after every step before it succeeded. On either failure the
    // temporary file is removed and the previous state file stays in place.
    if (!ok || ::rename(temporary.constData(), target.constData()) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(ok ? errno : saved_errno));
        ::unlink(temporary.constData());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: by now the new file is in place under its name, so a folder that cannot be
    // opened or synced does not turn the result into a failure.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace

// Builds the whole document from the concerns' in-memory state. The caller holds the service's
// mutex, as save_state() does, so all sections belong to one moment. The key names are a contract
// with load_state_json(), which refuses missing and unknown keys alike: a member added here must
// be read there in the same change, and older files then need a version test.
QJsonObject DevService::state_json_locked(const std::vector<DevRelayKeptStream> &kept_streams) const
{
    const Accounts &a = *accounts_;
    QJsonArray accounts;
    for (const QString &guid : sorted_keys(a.accounts)) {
        // value() returns a copy, and binding it to a const reference keeps it alive for this turn
        // of the loop; `d` points into it.
        const Accounts::Account &account = a.accounts.value(guid);
        const DevAccount &d = account.data;
        accounts.append(QJsonObject {
            { QStringLiteral("username"), d.username },
            { QStringLiteral("email"), d.email },
            { QStringLiteral("password"), d.password },
            { QStringLiteral("home_vertical"), d.home_vertical },
            { QStringLiteral("global_account_guid"), d.global_account_guid },
            { QStringLiteral("email_verified"), d.email_verified },
            { QStringLiteral("totp_secret"), b64(d.totp_secret) },
            { QStringLiteral("recovery_codes"), strings_json(d.recovery_codes) },
            { QStringLiteral("last_totp_step"), static_cast<qint64>(account.last_totp_step) },
        });
    }
    QJsonArray sessions;
    // The cookie is the hash key and no member of the session, so it is written beside the members
    // and read back as the key.
    for (const QString &cookie : sorted_keys(a.sessions)) {
        const Accounts::Session &s = a.sessions.value(cookie);
        sessions.append(QJsonObject {
            { QStringLiteral("cookie"), cookie },
            { QStringLiteral("guid"), s.guid },
            { QStringLiteral("region"), s.region },
            { QStringLiteral("persistent"), s.persistent },
            { QStringLiteral("expires_at"), static_cast<qint64>(s.expires_at) },
            { QStringLiteral("rotated_at"), static_cast<qint64>(s.rotated_at) },
        });
    }
    QJsonArray mailbox;
    for (const Accounts::Mail &mail : a.mailbox) {
        // The casts matter: std::int64_t is `long` on 64-bit Linux while qint64 is `long long`,
        // and QJsonValue has no constructor that fits a `long` unambiguously.
        mailbox.append(QJsonObject { { QStringLiteral("to"), mail.to }, { QStringLiteral("subject"), mail.subject },
            { QStringLiteral("link"), mail.link }, { QStringLiteral("sent_at"), static_cast<qint64>(mail.sent_at) } });
    }
    QJsonArray email_tokens;
    for (const QString &token : sorted_keys(a.email_tokens))
        email_tokens.append(QJsonObject { { QStringLiteral("token"), token }, { QStringLiteral("guid"), a.email_tokens.value(token) } });

    const Product &p = *product_;
    // Shared by entitlements and settings, which are both hashes from a scope to an object.
    // read_scopes in load_state_json() is its counterpart.
    const auto by_scope = [](const QHash<QString, QJsonObject> &hash) {
        QJsonArray out;
        for (const QString &scope : sorted_keys(hash))
            out.append(QJsonObject { { QStringLiteral("scope"), scope }, { QStringLiteral("value"), hash.value(scope) } });
        return out;
    };
    QJsonArray file_passes;
    for (const QString &scope : sorted_keys(p.file_passes))
        file_passes.append(QJsonObject { { QStringLiteral("scope"), scope }, { QStringLiteral("body"), b64(p.file_passes.value(scope)) } });
    QJsonArray pending_email;
    for (const QString &guid : sorted_keys(p.pending_email))
        pending_email.append(QJsonObject { { QStringLiteral("guid"), guid }, { QStringLiteral("email"), p.pending_email.value(guid) } });
    QJsonArray pending_totp;
    for (const QString &guid : sorted_keys(p.pending_totp))
        pending_totp.append(QJsonObject { { QStringLiteral("guid"), guid }, { QStringLiteral("secret"), b64(p.pending_totp.value(guid)) } });
    // Releases are a list and keep their order. The package's bytes go into the state file itself,
    // about a third larger as base64.
    QJsonArray releases;
    for (const DevRelease &r : p.releases) {
        releases.append(QJsonObject {
            { QStringLiteral("component_code"), r.component_code },
            { QStringLiteral("distribution_channel"), r.distribution_channel },
            { QStringLiteral("latest_version"), r.latest_version },
            { QStringLiteral("latest_version_code"), static_cast<qint64>(r.latest_version_code) },
            { QStringLiteral("mandatory"), r.mandatory },
            { QStringLiteral("filename"), r.filename },
            { QStringLiteral("package"), b64(r.package) },
            { QStringLiteral("asset_id"), r.asset_id },
            { QStringLiteral("sha256_override"), r.sha256_override },
            { QStringLiteral("byte_size_override"), static_cast<qint64>(r.byte_size_override) },
        });
    }

    QJsonArray teams;
    for (const QString &id : sorted_keys(teams_->teams)) {
        const Teams::Team &t = teams_->teams.value(id);
        QJsonArray members;
        for (const Teams::Membership &m : t.members) {
            members.append(QJsonObject { { QStringLiteral("id"), m.id }, { QStringLiteral("guid"), m.guid },
                { QStringLiteral("email"), m.email }, { QStringLiteral("role"), m.role }, { QStringLiteral("status"), m.status } });
        }
        QJsonArray permissions;
        // A hash of hashes flattened into two levels of arrays: one entry per vault, holding one
        // entry per account. Both levels are sorted.
        for (const QString &vault_id : sorted_keys(t.permissions)) {
            const QHash<QString, QString> &grants = t.permissions.value(vault_id);
            QJsonArray of_vault;
            for (const QString &guid : sorted_keys(grants))
                of_vault.append(QJsonObject { { QStringLiteral("guid"), guid }, { QStringLiteral("permission"), grants.value(guid) } });
            permissions.append(QJsonObject { { QStringLiteral("vault_id"), vault_id }, { QStringLiteral("grants"), of_vault } });
        }
        teams.append(QJsonObject {
            { QStringLiteral("id"), t.id },
            { QStringLiteral("name"), t.name },
            { QStringLiteral("owner"), t.owner },
            { QStringLiteral("home_region"), t.home_region },
            { QStringLiteral("require_same_region_members"), t.require_same_region_members },
            { QStringLiteral("members"), members },
            { QStringLiteral("access_ready"), t.access_ready },
            { QStringLiteral("open_url"), t.open_url },
            { QStringLiteral("permissions"), permissions },
        });
    }

    const Vault &v = *vault_;
    // Keyed by account; the guid is added to each entry, as the material itself does not name its
    // owner.
    QJsonArray key_material;
    for (const QString &guid : sorted_keys(v.user_key_material)) {
        const Vault::UserKeyMaterial &k = v.user_key_material.value(guid);
        key_material.append(QJsonObject {
            { QStringLiteral("guid"), guid },
            { QStringLiteral("key_version"), k.key_version },
            { QStringLiteral("wrap_version"), k.wrap_version },
            { QStringLiteral("umk_wrap_algorithm"), k.umk_wrap_algorithm },
            { QStringLiteral("access_key_algorithm"), k.access_key_algorithm },
            { QStringLiteral("umk_salt_b64"), k.umk_salt_b64 },
            { QStringLiteral("wrapped_umk_b64"), k.wrapped_umk_b64 },
            { QStringLiteral("wrapped_recovery_umk_b64"), k.wrapped_recovery_umk_b64 },
            { QStringLiteral("wrapped_access_private_key_b64"), k.wrapped_access_private_key_b64 },
            { QStringLiteral("access_public_key_b64"), k.access_public_key_b64 },
        });
    }
    QJsonArray quotas;
    for (const QString &guid : sorted_keys(v.quota_bytes))
        quotas.append(QJsonObject { { QStringLiteral("guid"), guid }, { QStringLiteral("bytes"), static_cast<qint64>(v.quota_bytes.value(guid)) } });
    // Used for the revisions of an object and for the one revision inside an upload, so both have
    // the same shape; read_revision reads either.
    const auto revision_json = [this](const Vault::Revision &r) {
        QJsonArray blocks;
        for (const Vault::StoredBlock &b : r.blocks) {
            // Only the description of a block is written, with its path relative to the data
            // folder. The body stays in its own file, so the state is complete only together with
            // that folder.
            blocks.append(QJsonObject {
                { QStringLiteral("plain_byte_size"), static_cast<qint64>(b.plain_byte_size) },
                { QStringLiteral("cipher_byte_size"), static_cast<qint64>(b.cipher_byte_size) },
                { QStringLiteral("blob_guid"), b.blob_guid },
                { QStringLiteral("path"), relative_block_path(data_dir_, b.path) },
                { QStringLiteral("sha256"), b64(b.sha256) },
                { QStringLiteral("completed"), b.completed },
            });
        }
        return QJsonObject {
            { QStringLiteral("version"), r.version },
            { QStringLiteral("plain_byte_size"), static_cast<qint64>(r.plain_byte_size) },
            { QStringLiteral("stored_byte_size"), static_cast<qint64>(r.stored_byte_size) },
            { QStringLiteral("created_at"), static_cast<qint64>(r.created_at) },
            { QStringLiteral("block_size_bytes"), static_cast<qint64>(r.block_size_bytes) },
            { QStringLiteral("blocks"), blocks },
            { QStringLiteral("wrapped_file_key_b64"), r.wrapped_file_key_b64 },
            { QStringLiteral("key_wrap_version"), r.key_wrap_version },
            { QStringLiteral("file_key_wrap_mode"), r.file_key_wrap_mode },
            { QStringLiteral("vault_intake_key_algorithm"), r.vault_intake_key_algorithm },
            { QStringLiteral("encrypted_file_format"), r.encrypted_file_format },
            { QStringLiteral("finalize_body"), r.finalize_body },
            { QStringLiteral("ready"), r.ready },
        };
    };
    QJsonArray vaults;
    for (const Vault::VaultRecord &r : v.vaults) {
        QJsonArray intakes;
        for (const Vault::Intake &i : r.intakes) {
            intakes.append(QJsonObject { { QStringLiteral("id"), i.id }, { QStringLiteral("token"), i.token },
                { QStringLiteral("status"), i.status }, { QStringLiteral("created_at"), static_cast<qint64>(i.created_at) } });
        }
        QJsonArray team_grants;
        // The grants are keyed by account, with the guid added to each entry for the way back.
        for (const QString &guid : sorted_keys(r.team_grants)) {
            const Vault::TeamGrant &g = r.team_grants.value(guid);
            team_grants.append(QJsonObject { { QStringLiteral("guid"), guid }, { QStringLiteral("sealed_tmk_b64"), g.sealed_tmk_b64 },
                { QStringLiteral("tmk_version"), g.tmk_version }, { QStringLiteral("tmk_wrap_algorithm"), g.tmk_wrap_algorithm } });
        }
        QJsonArray scope_grants;
        for (const Vault::ScopeGrant &g : r.scope_grants) {
            scope_grants.append(QJsonObject {
                { QStringLiteral("id"), g.id },
                { QStringLiteral("guid"), g.guid },
                { QStringLiteral("scope_object_id"), g.scope_object_id },
                { QStringLiteral("wrapped_scope_key_b64"), g.wrapped_scope_key_b64 },
                { QStringLiteral("wrap_algorithm"), g.wrap_algorithm },
                { QStringLiteral("scope_key_version"), g.scope_key_version },
                { QStringLiteral("scope_key_wrap_mode"), g.scope_key_wrap_mode },
                { QStringLiteral("can_write"), g.can_write },
            });
        }
        QJsonArray objects;
        // Objects are written in the order of their ids, not parents first. The loader can
        // therefore check parents only after it has read them all.
        for (const QString &id : sorted_keys(r.objects)) {
            const Vault::Object &o = r.objects.value(id);
            QJsonArray revisions;
            for (const Vault::Revision &rev : o.revisions)
                revisions.append(revision_json(rev));
            objects.append(QJsonObject {
                { QStringLiteral("id"), o.id },
                { QStringLiteral("parent_id"), o.parent_id },
                { QStringLiteral("folder"), o.folder },
                { QStringLiteral("envelope"), o.envelope },
                { QStringLiteral("name_lookup_token_b64"), o.name_lookup_token_b64 },
                { QStringLiteral("search_index"), o.search_index },
                { QStringLiteral("version"), o.version },
                { QStringLiteral("revisions"), revisions },
                { QStringLiteral("seq"), static_cast<qint64>(o.seq) },
                { QStringLiteral("created_at"), static_cast<qint64>(o.created_at) },
                { QStringLiteral("updated_at"), static_cast<qint64>(o.updated_at) },
                { QStringLiteral("deleting_at"), static_cast<qint64>(o.deleting_at) },
                { QStringLiteral("fully_deleted_at"), static_cast<qint64>(o.fully_deleted_at) },
                { QStringLiteral("vault_intake_upload"), o.vault_intake_upload },
                { QStringLiteral("encrypted_sender_note"), o.encrypted_sender_note },
            });
        }
        QJsonArray tombstones;
        // Only the list is written. The set of tombstone ids beside it is derived and is filled
        // again on load.
        for (const Vault::Tombstone &t : r.tombstones) {
            tombstones.append(QJsonObject { { QStringLiteral("id"), t.id }, { QStringLiteral("parent_id"), t.parent_id },
                { QStringLiteral("folder"), t.folder }, { QStringLiteral("deleted_at"), static_cast<qint64>(t.deleted_at) } });
        }
        QJsonArray activity;
        for (const Vault::ActivityEvent &e : r.activity) {
            activity.append(QJsonObject {
                { QStringLiteral("id"), e.id },
                { QStringLiteral("seq"), static_cast<qint64>(e.seq) },
                { QStringLiteral("event_at"), static_cast<qint64>(e.event_at) },
                { QStringLiteral("event_type"), e.event_type },
                { QStringLiteral("actor"), e.actor },
                { QStringLiteral("target_object_id"), e.target_object_id },
                { QStringLiteral("target_parent_object_id"), e.target_parent_object_id },
                { QStringLiteral("target_kind"), e.target_kind },
                { QStringLiteral("object_kind"), e.object_kind },
                { QStringLiteral("envelope"), e.envelope },
                { QStringLiteral("bytes_before"), static_cast<qint64>(e.bytes_before) },
                { QStringLiteral("bytes_after"), static_cast<qint64>(e.bytes_after) },
            });
        }
        QJsonArray share_links;
        // Links keep the order of their list. A link's target must be among the objects of the
        // same vault, or the loader will refuse the file.
        for (const Vault::ShareLink &l : r.share_links) {
            QJsonArray items;
            for (const Vault::ShareItem &i : l.items) {
                items.append(QJsonObject { { QStringLiteral("object_id"), i.object_id },
                    { QStringLiteral("fek_wrapped_for_share_b64"), i.fek_wrapped_for_share_b64 },
                    { QStringLiteral("public_metadata_wrapped_b64"), i.public_metadata_wrapped_b64 } });
            }
            share_links.append(QJsonObject {
                { QStringLiteral("id"), l.id },
                { QStringLiteral("target_object_id"), l.target_object_id },
                { QStringLiteral("public_locator_b64"), l.public_locator_b64 },
                { QStringLiteral("public_locator_hash"), b64(l.public_locator_hash) },
                { QStringLiteral("management_locator_wrapped_b64"), l.management_locator_wrapped_b64 },
                { QStringLiteral("management_secret_wrapped_b64"), l.management_secret_wrapped_b64 },
                { QStringLiteral("guest_key_wrapped_b64"), l.guest_key_wrapped_b64 },
                { QStringLiteral("public_metadata_wrapped_b64"), l.public_metadata_wrapped_b64 },
                { QStringLiteral("items"), items },
                { QStringLiteral("max_downloads"), l.max_downloads },
                { QStringLiteral("download_count"), l.download_count },
                { QStringLiteral("seq"), static_cast<qint64>(l.seq) },
                { QStringLiteral("created_at"), static_cast<qint64>(l.created_at) },
                { QStringLiteral("expires_at"), static_cast<qint64>(l.expires_at) },
                { QStringLiteral("revoked_at"), static_cast<qint64>(l.revoked_at) },
            });
        }
        vaults.append(QJsonObject {
            { QStringLiteral("id"), r.id },
            { QStringLiteral("owner"), r.owner },
            { QStringLiteral("team_id"), r.team_id },
            { QStringLiteral("display_name"), r.display_name },
            { QStringLiteral("metadata_privacy_mode"), r.metadata_privacy_mode },
            { QStringLiteral("encrypted_names_enabled"), r.encrypted_names_enabled },
            { QStringLiteral("is_vault_intake"), r.is_vault_intake },
            { QStringLiteral("keep_revision_count"), r.keep_revision_count },
            { QStringLiteral("versioning_enabled"), r.versioning_enabled },
            { QStringLiteral("updated_at"), static_cast<qint64>(r.updated_at) },
            { QStringLiteral("branding_enabled"), r.branding_enabled },
            { QStringLiteral("branding_display_name"), r.branding_display_name },
            { QStringLiteral("logo"), b64(r.logo) },
            { QStringLiteral("logo_content_type"), r.logo_content_type },
            { QStringLiteral("logo_token"), r.logo_token },
            { QStringLiteral("logo_updated_at"), static_cast<qint64>(r.logo_updated_at) },
            { QStringLiteral("root_object_id"), r.root_object_id },
            { QStringLiteral("generation"), static_cast<qint64>(r.generation) },
            { QStringLiteral("created_at"), static_cast<qint64>(r.created_at) },
            { QStringLiteral("deleting_at"), static_cast<qint64>(r.deleting_at) },
            { QStringLiteral("fully_deleted_at"), static_cast<qint64>(r.fully_deleted_at) },
            { QStringLiteral("root_dir_key_wrap_version"), r.root_dir_key_wrap_version },
            { QStringLiteral("wrapped_root_dir_key_b64"), r.wrapped_root_dir_key_b64 },
            { QStringLiteral("vault_intake_public_key_b64"), r.vault_intake_public_key_b64 },
            { QStringLiteral("wrapped_vault_intake_private_key_b64"), r.wrapped_vault_intake_private_key_b64 },
            { QStringLiteral("vault_intake_key_algorithm"), r.vault_intake_key_algorithm },
            { QStringLiteral("intake_settings"),
                QJsonObject { { QStringLiteral("settings"), r.intake_settings.settings },
                    { QStringLiteral("access_code_salt"), b64(r.intake_settings.access_code_salt) },
                    { QStringLiteral("access_code_hash"), b64(r.intake_settings.access_code_hash) } } },
            { QStringLiteral("intakes"), intakes },
            { QStringLiteral("team_grants"), team_grants },
            { QStringLiteral("scope_grants"), scope_grants },
            { QStringLiteral("revoked"), set_json(r.revoked) },
            { QStringLiteral("objects"), objects },
            { QStringLiteral("tombstones"), tombstones },
            { QStringLiteral("activity"), activity },
            { QStringLiteral("share_links"), share_links },
        });
    }
    QJsonArray upload_sessions;
    // Written in token order. The loader needs the vaults before these and these before the
    // uploads, as each step checks the names of the one before.
    for (const QString &token : sorted_keys(v.upload_sessions)) {
        const Vault::UploadSession &s = v.upload_sessions.value(token);
        upload_sessions.append(QJsonObject {
            { QStringLiteral("token"), s.token },
            { QStringLiteral("vault_id"), s.vault_id },
            { QStringLiteral("guid"), s.guid },
            { QStringLiteral("expires_at"), static_cast<qint64>(s.expires_at) },
            { QStringLiteral("intake_token"), s.intake_token },
            { QStringLiteral("verified"), s.verified },
            { QStringLiteral("folders"), set_json(s.folders) },
            { QStringLiteral("planned_plain_bytes"), static_cast<qint64>(s.planned_plain_bytes) },
        });
    }
    QJsonArray uploads;
    // The open uploads, then the finished ones kept for a repeat, oldest first.
    QList<const Vault::Upload *> kept;
    // Collects pointers instead of copies. They stay valid because the containers are const here
    // and the mutex keeps others from changing them until the loop below is done.
    for (const QString &object_id : sorted_keys(v.uploads))
        kept.append(&*v.uploads.constFind(object_id));
    // Follows the order list rather than sorted keys, as the age of the entries has to survive.
    // Every key in the list must exist in finished_uploads, since the iterator is dereferenced
    // directly.
    for (const QString &key : v.finished_upload_order)
        kept.append(&*v.finished_uploads.constFind(key));
    // Open and finished uploads share one array with no marker between them: on load, the `ready`
    // flag of the revision decides where a record goes.
    for (const Vault::Upload *upload : std::as_const(kept)) {
        const Vault::Upload &u = *upload;
        uploads.append(QJsonObject {
            { QStringLiteral("vault_id"), u.vault_id },
            { QStringLiteral("object_id"), u.object_id },
            { QStringLiteral("session_token"), u.session_token },
            { QStringLiteral("parent_id"), u.parent_id },
            { QStringLiteral("envelope"), u.envelope },
            { QStringLiteral("name_lookup_token_b64"), u.name_lookup_token_b64 },
            { QStringLiteral("search_index"), u.search_index },
            { QStringLiteral("new_object"), u.new_object },
            { QStringLiteral("intake"), u.intake },
            { QStringLiteral("encrypted_sender_note"), u.encrypted_sender_note },
            { QStringLiteral("revision"), revision_json(u.revision) },
        });
    }

    const Cloud &c = *cloud_;
    // The cloud settings are part of the kept state, so a restart brings back the values of the
    // earlier run. The relay's settings, in contrast, are not written.
    const DevCloudSettings &cs = c.settings;
    const QJsonObject cloud_settings {
        { QStringLiteral("max_concurrent_relay_streams"), cs.max_concurrent_relay_streams },
        { QStringLiteral("relay_admission_mode"), cs.relay_admission_mode },
        { QStringLiteral("free_cap_bytes"), static_cast<qint64>(cs.free_cap_bytes) },
        { QStringLiteral("subscription_active"), cs.subscription_active },
        { QStringLiteral("storage_quota_bytes"), static_cast<qint64>(cs.storage_quota_bytes) },
        { QStringLiteral("subscription_included_bytes"), static_cast<qint64>(cs.subscription_included_bytes) },
        { QStringLiteral("dero_zaru_attempt_limit"), cs.dero_zaru_attempt_limit },
        { QStringLiteral("receive_session_limit"), cs.receive_session_limit },
        { QStringLiteral("receive_session_lifetime"), static_cast<qint64>(cs.receive_session_lifetime) },
        { QStringLiteral("revoke_answers_record"), cs.revoke_answers_record },
        { QStringLiteral("get_answers_top_level"), cs.get_answers_top_level },
        { QStringLiteral("upload_grant_lifetime"), static_cast<qint64>(cs.upload_grant_lifetime) },
        { QStringLiteral("download_grant_lifetime"), static_cast<qint64>(cs.download_grant_lifetime) },
        { QStringLiteral("page_size"), cs.page_size },
        { QStringLiteral("grant_edge_origin"), cs.grant_edge_origin },
        { QStringLiteral("parallel_authorizations"), cs.parallel_authorizations },
        { QStringLiteral("rotate_cookie_every"), cs.rotate_cookie_every },
        { QStringLiteral("background_step_ms"), cs.background_step_ms },
        { QStringLiteral("accounting_pages"), cs.accounting_pages },
        { QStringLiteral("cursor_as_text"), cs.cursor_as_text },
    };
    QJsonArray options;
    for (const QString &guid : sorted_keys(c.options))
        options.append(QJsonObject { { QStringLiteral("guid"), guid }, { QStringLiteral("value"), c.options.value(guid) } });
    QJsonArray transfers;
    for (const QString &id : sorted_keys(c.transfers)) {
        const Cloud::Transfer &t = c.transfers.value(id);
        QJsonArray files;
        for (const Cloud::File &f : t.files) {
            QJsonArray segments;
            // Segments are keyed by number, while sorted_keys() yields strings, so the keys are
            // sorted here. As numbers, 10 comes after 9; as text it would come before it.
            QList<std::int64_t> indexes = f.segments.keys();
            std::sort(indexes.begin(), indexes.end());
            for (const std::int64_t index : indexes) {
                const Cloud::Segment &s = f.segments.value(index);
                // `checking` is a worker's job of this run: the next step starts it again.
                segments.append(QJsonObject {
                    { QStringLiteral("index"), static_cast<qint64>(index) },
                    { QStringLiteral("sha512"), s.sha512 },
                    { QStringLiteral("state"), s.state },
                    { QStringLiteral("sequence"), static_cast<qint64>(s.sequence) },
                    { QStringLiteral("ciphertext_bytes"), static_cast<qint64>(s.ciphertext_bytes) },
                    { QStringLiteral("plaintext_bytes"), static_cast<qint64>(s.plaintext_bytes) },
                    { QStringLiteral("etag"), s.etag },
                    { QStringLiteral("authorizations"), s.authorizations },
                    { QStringLiteral("puts"), s.puts },
                    { QStringLiteral("confirmations"), s.confirmations },
                    { QStringLiteral("uploaded_reports"), s.uploaded_reports },
                    { QStringLiteral("grants"), s.grants },
                    { QStringLiteral("gets"), s.gets },
                    { QStringLiteral("put_refusals_412"), s.put_refusals_412 },
                    { QStringLiteral("get_refusals_412"), s.get_refusals_412 },
                });
            }
            files.append(QJsonObject {
                { QStringLiteral("file_id"), f.file_id },
                { QStringLiteral("logical_bytes"), static_cast<qint64>(f.logical_bytes) },
                { QStringLiteral("segment_count"), static_cast<qint64>(f.segment_count) },
                { QStringLiteral("cipher_bytes"), static_cast<qint64>(f.cipher_bytes) },
                { QStringLiteral("segments"), segments },
            });
        }
        QJsonArray receive_sessions;
        // Keyed by the token's hash, which is also a member; the loader builds the key from that
        // member.
        for (const QString &hash : sorted_keys(t.sessions)) {
            const Cloud::ReceiveSession &s = t.sessions.value(hash);
            receive_sessions.append(QJsonObject { { QStringLiteral("token_hash"), s.token_hash },
                { QStringLiteral("region"), s.region }, { QStringLiteral("expires_at"), static_cast<qint64>(s.expires_at) },
                { QStringLiteral("released"), s.released }, { QStringLiteral("saved"), s.saved } });
        }
        // Null stands for an unset value, which In::optional_i32() turns back into nullopt.
        // Leaving the key out would make the record unreadable.
        const auto optional_int = [](const std::optional<int> &value) {
            return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
        };
        transfers.append(QJsonObject {
            { QStringLiteral("id"), t.id },
            { QStringLiteral("owner"), t.owner },
            { QStringLiteral("workspace_id"), t.workspace_id },
            { QStringLiteral("friendly_name"), t.friendly_name },
            { QStringLiteral("password_salt"), b64(t.password_salt) },
            { QStringLiteral("password_hash"), b64(t.password_hash) },
            { QStringLiteral("funding"), t.funding },
            { QStringLiteral("upload_processing_mode"), t.upload_processing_mode },
            { QStringLiteral("encrypted_descriptor"), t.encrypted_descriptor },
            { QStringLiteral("locator_hash"), t.locator_hash },
            { QStringLiteral("recipient_capability_hash"), t.recipient_capability_hash },
            { QStringLiteral("frames_per_segment"), t.frames_per_segment },
            { QStringLiteral("files"), files },
            { QStringLiteral("logical_bytes"), static_cast<qint64>(t.logical_bytes) },
            { QStringLiteral("accounted_bytes"), static_cast<qint64>(t.accounted_bytes) },
            { QStringLiteral("retained_cipher_bytes"), static_cast<qint64>(t.retained_cipher_bytes) },
            { QStringLiteral("created_at"), static_cast<qint64>(t.created_at) },
            { QStringLiteral("expires_at"), static_cast<qint64>(t.expires_at) },
            { QStringLiteral("upload_completed_at"), static_cast<qint64>(t.upload_completed_at) },
            { QStringLiteral("home"), t.home },
            { QStringLiteral("moves"), strings_json(t.moves) },
            { QStringLiteral("storage_prefix"), t.storage_prefix },
            { QStringLiteral("create_body_sha256"), t.create_body_sha256 },
            { QStringLiteral("create_answer"), t.create_answer },
            { QStringLiteral("seal_body"), t.seal_body ? QJsonValue(*t.seal_body) : QJsonValue(QJsonValue::Null) },
            { QStringLiteral("complete"), t.complete },
            { QStringLiteral("revoked"), t.revoked },
            { QStringLiteral("revoked_before_seal"), t.revoked_before_seal },
            { QStringLiteral("forced_expired"), t.forced_expired },
            { QStringLiteral("cleanup_state"), t.cleanup_state },
            { QStringLiteral("auth_code"), t.auth_code },
            { QStringLiteral("dero_zaru_id"), t.dero_zaru_id },
            { QStringLiteral("sessions"), receive_sessions },
            { QStringLiteral("seeded"), t.seeded },
            { QStringLiteral("seeded_upload_state"), optional_int(t.seeded_upload_state) },
            { QStringLiteral("seeded_delivery_state"), optional_int(t.seeded_delivery_state) },
            { QStringLiteral("seeded_extra"), t.seeded_extra },
            { QStringLiteral("next_sequence"), static_cast<qint64>(t.next_sequence) },
            { QStringLiteral("handoff_accepted"), t.handoff_accepted },
            { QStringLiteral("handoff_refused"), t.handoff_refused },
            { QStringLiteral("forced_status"), t.forced_status },
            { QStringLiteral("accounting_pages_left"), t.accounting_pages_left },
        });
    }
    QJsonArray token_owners;
    for (const QString &hash : sorted_keys(c.token_owners))
        token_owners.append(QJsonObject { { QStringLiteral("token_hash"), hash }, { QStringLiteral("transfer_id"), c.token_owners.value(hash) } });
    QJsonArray attempts;
    for (const QString &key : sorted_keys(c.dero_zaru_attempts))
        attempts.append(QJsonObject { { QStringLiteral("key"), key }, { QStringLiteral("count"), c.dero_zaru_attempts.value(key) } });
    // Before the store starts, the records read at load are what there is.
    QJsonObject objects = kept_cloud_objects_;
    // Once the store runs, it is the authority on which objects exist and which are expected. The
    // copy in kept_cloud_objects_ is then no longer used.
    if (c.store) {
        QJsonArray stored;
        // One copy taken before the loop, so the keys and the values looked up by them come from
        // the same moment.
        const auto kept = c.store->objects();
        for (const QString &path : sorted_keys(kept)) {
            stored.append(QJsonObject { { QStringLiteral("path"), path },
                { QStringLiteral("size"), static_cast<qint64>(kept.value(path).size) }, { QStringLiteral("etag"), kept.value(path).etag } });
        }
        QJsonArray expected;
        const auto expectations = c.store->expectations();
        for (const QString &path : sorted_keys(expectations)) {
            expected.append(QJsonObject { { QStringLiteral("path"), path },
                { QStringLiteral("size"), static_cast<qint64>(expectations.value(path).size) },
                { QStringLiteral("sha512"), expectations.value(path).sha512 } });
        }
        objects = QJsonObject { { QStringLiteral("objects"), stored }, { QStringLiteral("expectations"), expected } };
    }
    // No store and nothing loaded, as in a fresh run saved before start. The loader demands both
    // arrays, so an empty object here would make the file refuse to load.
    if (objects.isEmpty())
        objects = QJsonObject { { QStringLiteral("objects"), QJsonArray() }, { QStringLiteral("expectations"), QJsonArray() } };

    const Relay &r = *relay_;
    QJsonArray auth_codes;
    for (const QString &value : sorted_keys(r.auth_codes)) {
        const Relay::AuthCode &code = r.auth_codes.value(value);
        auth_codes.append(QJsonObject { { QStringLiteral("code"), value }, { QStringLiteral("owner"), code.owner },
            { QStringLiteral("scope"), code.scope }, { QStringLiteral("dero_zaru_id"), code.dero_zaru_id },
            { QStringLiteral("pass_limit"), static_cast<qint64>(code.pass_limit) },
            { QStringLiteral("reservation_id"), code.reservation_id },
            { QStringLiteral("lease_expires_at"), static_cast<qint64>(code.lease_expires_at) },
            { QStringLiteral("released"), code.released }, { QStringLiteral("transfer_id"), code.transfer_id } });
    }
    // Only the hash of a token is written, never under the older key "value" that the loader still
    // understands.
    const auto token_json = [](const Relay::Token &token) {
        return QJsonObject { { QStringLiteral("hash"), token.hash },
            { QStringLiteral("expires_at"), static_cast<qint64>(token.expires_at) } };
    };
    QJsonArray relay_transfers;
    // Whether a session is streaming is not written: that depends on open sockets, and the loader
    // sets it to false.
    for (const QString &id : sorted_keys(r.transfers)) {
        const Relay::Transfer &t = r.transfers.value(id);
        relay_transfers.append(QJsonObject { { QStringLiteral("id"), id }, { QStringLiteral("owner"), t.owner },
            { QStringLiteral("scope"), t.scope }, { QStringLiteral("region"), t.region },
            { QStringLiteral("file_size"), static_cast<qint64>(t.file_size) }, { QStringLiteral("file_name"), t.file_name },
            { QStringLiteral("fp_auth_code"), t.fp_auth_code }, { QStringLiteral("token"), token_json(t.token) },
            { QStringLiteral("previous_token"), token_json(t.previous_token) },
            { QStringLiteral("link_expires_at"), static_cast<qint64>(t.link_expires_at) },
            { QStringLiteral("bundle_id"), t.bundle_id }, { QStringLiteral("ordinal"), t.ordinal },
            { QStringLiteral("uploader_grant_hash"), t.uploader_grant_hash },
            { QStringLiteral("receiver_capability_hash"), t.receiver_capability_hash },
            { QStringLiteral("complete"), t.complete }, { QStringLiteral("cancelled"), t.cancelled } });
    }
    QJsonArray single_links;
    // Keyed by the locator's hash. Each link names a transfer, which is why transfers are read
    // before links.
    for (const QString &hash : sorted_keys(r.single_links)) {
        const Relay::SingleLink &link = r.single_links.value(hash);
        single_links.append(QJsonObject { { QStringLiteral("locator_hash"), hash },
            { QStringLiteral("transfer_id"), link.transfer_id },
            { QStringLiteral("encrypted_descriptor"), link.encrypted_descriptor },
            { QStringLiteral("revision"), static_cast<qint64>(link.revision) } });
    }
    QJsonArray bundles;
    for (const QString &id : sorted_keys(r.bundles)) {
        const Relay::Bundle &b = r.bundles.value(id);
        bundles.append(QJsonObject { { QStringLiteral("id"), id }, { QStringLiteral("owner"), b.owner },
            { QStringLiteral("scope"), b.scope }, { QStringLiteral("region"), b.region },
            { QStringLiteral("total_size"), static_cast<qint64>(b.total_size) },
            { QStringLiteral("locator_hash"), b.locator_hash },
            { QStringLiteral("manifest_ciphertext"), b.manifest_ciphertext },
            { QStringLiteral("finalize_capability_hash"), b.finalize_capability_hash },
            { QStringLiteral("cancel_capability_hash"), b.cancel_capability_hash },
            { QStringLiteral("fp_auth_code"), b.fp_auth_code }, { QStringLiteral("children"), strings_json(b.children) },
            { QStringLiteral("expires_at"), static_cast<qint64>(b.expires_at) },
            { QStringLiteral("max_streams"), b.max_streams }, { QStringLiteral("finalized"), b.finalized },
            { QStringLiteral("cancelled"), b.cancelled } });
    }
    QJsonArray streams;
    // The streams come in as a parameter because the broker has to be asked on its own thread and
    // without this mutex. A stream without a session is dropped here, as the loader would refuse
    // the whole file for it.
    for (const DevRelayKeptStream &k : kept_streams) {
        // A session moved to a new id leaves its stream under the old one, which nothing reaches.
        if (!r.transfers.contains(k.transfer_id))
            continue;
        streams.append(QJsonObject { { QStringLiteral("transfer_id"), k.transfer_id },
            { QStringLiteral("bundle_id"), k.bundle_id }, { QStringLiteral("max_streams"), k.max_streams },
            { QStringLiteral("sender_seen"), k.sender_seen }, { QStringLiteral("size"), static_cast<qint64>(k.size) },
            { QStringLiteral("name"), k.name }, { QStringLiteral("encrypted"), k.encrypted },
            { QStringLiteral("attempt_id"), k.attempt_id }, { QStringLiteral("first_tag"), k.first_tag },
            { QStringLiteral("channel_token"), k.channel_token },
            { QStringLiteral("channel_expires_at"), static_cast<qint64>(k.channel_expires_at) },
            { QStringLiteral("receiver_claimed"), k.receiver_claimed },
            { QStringLiteral("r_offset"), static_cast<qint64>(k.r_offset) },
            { QStringLiteral("r_frame"), static_cast<qint64>(k.r_frame) },
            { QStringLiteral("r_chunk"), static_cast<qint64>(k.r_chunk) }, { QStringLiteral("r_tag"), k.r_tag },
            { QStringLiteral("epochs"), strings_json(k.epochs) }, { QStringLiteral("ever_started"), k.ever_started },
            { QStringLiteral("complete"), k.complete },
            { QStringLiteral("furthest_frame"), static_cast<qint64>(k.furthest_frame) },
            { QStringLiteral("furthest_offset"), static_cast<qint64>(k.furthest_offset) },
            { QStringLiteral("sender_wire_total"), static_cast<qint64>(k.sender_wire_total) },
            { QStringLiteral("points"), k.points } });
    }

    // The current version is written whatever version was loaded, so a version 1 file becomes
    // version 2 with the next write. The order of keys here has no effect, as QJsonObject sorts
    // them.
    return QJsonObject {
        { QStringLiteral("format"), kFormat },
        { QStringLiteral("version"), kVersion },
        { QStringLiteral("accounts"),
            QJsonObject { { QStringLiteral("accounts"), accounts }, { QStringLiteral("sessions"), sessions },
                { QStringLiteral("mailbox"), mailbox }, { QStringLiteral("email_tokens"), email_tokens } } },
        { QStringLiteral("product"),
            QJsonObject { { QStringLiteral("entitlements"), by_scope(p.entitlements) },
                { QStringLiteral("settings"), by_scope(p.settings) }, { QStringLiteral("file_passes"), file_passes },
                { QStringLiteral("pending_email"), pending_email }, { QStringLiteral("pending_totp"), pending_totp },
                { QStringLiteral("moving_region"), set_json(p.moving_region) },
                { QStringLiteral("deletion_requested"), set_json(p.deletion_requested) },
                { QStringLiteral("releases"), releases } } },
        { QStringLiteral("teams"), teams },
        { QStringLiteral("vault"),
            QJsonObject { { QStringLiteral("user_key_material"), key_material }, { QStringLiteral("quota_bytes"), quotas },
                { QStringLiteral("vaults"), vaults }, { QStringLiteral("upload_sessions"), upload_sessions },
                { QStringLiteral("uploads"), uploads },
                { QStringLiteral("share_link_seq"), static_cast<qint64>(v.share_link_seq) },
                { QStringLiteral("activity_seq"), static_cast<qint64>(v.activity_seq) },
                { QStringLiteral("object_seq"), static_cast<qint64>(v.object_seq) } } },
        { QStringLiteral("cloud"),
            QJsonObject { { QStringLiteral("settings"), cloud_settings }, { QStringLiteral("options"), options },
                { QStringLiteral("transfers"), transfers }, { QStringLiteral("token_owners"), token_owners },
                { QStringLiteral("dero_zaru_attempts"), attempts }, { QStringLiteral("store"), objects } } },
        { QStringLiteral("relay"),
            QJsonObject { { QStringLiteral("auth_codes"), auth_codes }, { QStringLiteral("transfers"), relay_transfers },
                { QStringLiteral("single_links"), single_links }, { QStringLiteral("bundles"), bundles },
                { QStringLiteral("streams"), streams } } },
    };
}

// Reads and checks the whole document into local objects first and replaces the service's members
// only after the last test. A refused file thus leaves the running state as it was. Returns an
// empty string on success, otherwise the place and the reason. Later sections are checked against
// earlier ones, accounts first, so the order of the reads matters although the order of keys in
// the file does not.
QString DevService::load_state_json(const QJsonObject &root)
{
    try {
        In top(root, QStringLiteral("state"));
        // Format before version: a foreign JSON file is named as such instead of failing over a
        // number it never had.
        if (top.str("format") != kFormat)
            top.fail(QStringLiteral("not a state file of this service"));
        const std::int64_t version = top.i64("version");
        if (version < kOldestVersion || version > kVersion)
            top.fail(QStringLiteral("version %1, this service reads versions %2 to %3")
                         .arg(version)
                         .arg(kOldestVersion)
                         .arg(kVersion));

        // Collects records that are left out on purpose, where refusing everything would be too
        // harsh. It reaches the member only if the load succeeds.
        QStringList warnings;
        auto accounts = std::make_unique<Accounts>(*state_);
        In a = top.sub("accounts");
        // Holds user names and email addresses together, because a user name equal to another
        // account's email would make sign-in ambiguous.
        QSet<QString> logins;
        a.each("accounts", [&](In &in) {
            Accounts::Account account;
            DevAccount &d = account.data;
            d.username = in.str("username");
            d.email = in.str("email");
            d.password = in.str("password");
            d.home_vertical = in.str("home_vertical");
            d.global_account_guid = in.str("global_account_guid");
            d.email_verified = in.flag("email_verified");
            d.totp_secret = in.bytes("totp_secret");
            d.recovery_codes = in.strings("recovery_codes");
            account.last_totp_step = in.i64("last_totp_step");
            // Sign-in finds an account by either name: two accounts must not share one.
            for (const QString &login : { d.username.toLower(), d.email.toLower() }) {
                // Compared in lower case, so "Ann" and "ann" collide. Empty names are passed over:
                // several accounts may lack one.
                if (!login.isEmpty() && logins.contains(login))
                    in.fail(QStringLiteral("the sign-in name %1 belongs to two accounts").arg(login));
                logins.insert(login);
            }
            // The guid is the key under which every later section refers to this account; an empty
            // or repeated one is refused.
            insert_new(in, accounts->accounts, d.global_account_guid, account);
        });
        // Used by the sections below for each account they name. It looks in the newly read
        // accounts, not in the service's present ones, so it must not be called before the
        // accounts are complete.
        const auto known_account = [&](In &in, const QString &guid) {
            if (!accounts->accounts.contains(guid))
                in.fail(QStringLiteral("names the unknown account %1").arg(guid));
        };
        a.each("sessions", [&](In &in) {
            Accounts::Session s;
            const QString cookie = in.str("cookie");
            s.guid = in.str("guid");
            s.region = in.str("region");
            s.persistent = in.flag("persistent");
            s.expires_at = in.i64("expires_at");
            s.rotated_at = in.i64("rotated_at");
            // A session whose account is gone would let a cookie sign in as nobody, so it refuses
            // the file.
            known_account(in, s.guid);
            insert_new(in, accounts->sessions, cookie, s);
        });
        a.each("mailbox", [&](In &in) {
            Accounts::Mail mail;
            mail.to = in.str("to");
            mail.subject = in.str("subject");
            mail.link = in.str("link");
            mail.sent_at = in.i64("sent_at");
            accounts->mailbox.append(mail);
        });
        a.each("email_tokens", [&](In &in) {
            const QString token = in.str("token");
            const QString guid = in.str("guid");
            known_account(in, guid);
            insert_new(in, accounts->email_tokens, token, guid);
        });
        // Closes the section only after all four arrays were taken. A fifth key would be reported
        // here as unknown.
        a.end();

        auto product = std::make_unique<Product>();
        In p = top.sub("product");
        // Tests for repeats itself instead of calling insert_new(), which refuses an empty key: an
        // entry with an empty scope loads.
        const auto read_scopes = [](In &in, const char *key, QHash<QString, QJsonObject> &out) {
            in.each(key, [&](In &entry) {
                const QString scope = entry.str("scope");
                const QJsonObject value = entry.obj("value");
                if (out.contains(scope))
                    entry.fail(QStringLiteral("the scope %1 appears twice").arg(scope));
                out.insert(scope, value);
            });
        };
        read_scopes(p, "entitlements", product->entitlements);
        read_scopes(p, "settings", product->settings);
        p.each("file_passes", [&](In &in) {
            const QString scope = in.str("scope");
            const QByteArray body = in.bytes("body");
            if (product->file_passes.contains(scope))
                in.fail(QStringLiteral("the scope %1 appears twice").arg(scope));
            product->file_passes.insert(scope, body);
        });
        p.each("pending_email", [&](In &in) {
            const QString guid = in.str("guid");
            const QString email = in.str("email");
            known_account(in, guid);
            insert_new(in, product->pending_email, guid, email);
        });
        p.each("pending_totp", [&](In &in) {
            const QString guid = in.str("guid");
            const QByteArray secret = in.bytes("secret");
            known_account(in, guid);
            insert_new(in, product->pending_totp, guid, secret);
        });
        product->moving_region = p.string_set("moving_region");
        product->deletion_requested = p.string_set("deletion_requested");
        // The sets hold bare guids without a record of their own, so a bad one is reported under
        // the product section as a whole.
        for (const QString &guid : product->moving_region + product->deletion_requested)
            known_account(p, guid);
        p.each("releases", [&](In &in) {
            DevRelease r;
            r.component_code = in.str("component_code");
            r.distribution_channel = in.str("distribution_channel");
            r.latest_version = in.str("latest_version");
            r.latest_version_code = in.i64("latest_version_code");
            r.mandatory = in.flag("mandatory");
            r.filename = in.str("filename");
            r.package = in.bytes("package");
            r.asset_id = in.str("asset_id");
            r.sha256_override = in.str("sha256_override");
            r.byte_size_override = in.i64("byte_size_override");
            product->releases.append(r);
        });
        p.end();

        auto teams = std::make_unique<Teams>();
        top.each("teams", [&](In &in) {
            Teams::Team t;
            t.id = in.str("id");
            t.name = in.str("name");
            t.owner = in.str("owner");
            t.home_region = in.str("home_region");
            t.require_same_region_members = in.flag("require_same_region_members");
            known_account(in, t.owner);
            // Membership ids need only be unique within their team, so the set starts afresh for
            // each one.
            QSet<QString> member_ids;
            in.each("members", [&](In &m_in) {
                Teams::Membership m;
                m.id = m_in.str("id");
                m.guid = m_in.str("guid");
                m.email = m_in.str("email");
                m.role = m_in.str("role");
                m.status = m_in.str("status");
                // A membership may have no account yet. Only a guid that is given has to be known.
                if (!m.guid.isEmpty())
                    known_account(m_in, m.guid);
                if (member_ids.contains(m.id))
                    m_in.fail(QStringLiteral("the membership %1 appears twice").arg(m.id));
                member_ids.insert(m.id);
                t.members.append(m);
            });
            t.access_ready = in.flag("access_ready");
            t.open_url = in.str("open_url");
            in.each("permissions", [&](In &p_in) {
                const QString vault_id = p_in.str("vault_id");
                QHash<QString, QString> grants;
                p_in.each("grants", [&](In &g) {
                    const QString guid = g.str("guid");
                    const QString permission = g.str("permission");
                    known_account(g, guid);
                    insert_new(g, grants, guid, permission);
                });
                // Vault ids are not checked against the vaults, which are read later; this test
                // covers only empty and repeated ids.
                insert_new(p_in, t.permissions, vault_id, grants);
            });
            insert_new(in, teams->teams, t.id, t);
        });

        auto vault = std::make_unique<Vault>();
        In v = top.sub("vault");
        v.each("user_key_material", [&](In &in) {
            Vault::UserKeyMaterial k;
            const QString guid = in.str("guid");
            k.key_version = in.i32("key_version");
            k.wrap_version = in.i32("wrap_version");
            k.umk_wrap_algorithm = in.i32("umk_wrap_algorithm");
            k.access_key_algorithm = in.i32("access_key_algorithm");
            k.umk_salt_b64 = in.str("umk_salt_b64");
            k.wrapped_umk_b64 = in.str("wrapped_umk_b64");
            k.wrapped_recovery_umk_b64 = in.str("wrapped_recovery_umk_b64");
            k.wrapped_access_private_key_b64 = in.str("wrapped_access_private_key_b64");
            k.access_public_key_b64 = in.str("access_public_key_b64");
            known_account(in, guid);
            insert_new(in, vault->user_key_material, guid, k);
        });
        // The amount itself is not bounded here; only the account must be known and named once.
        v.each("quota_bytes", [&](In &in) {
            const QString guid = in.str("guid");
            const std::int64_t bytes = in.i64("bytes");
            known_account(in, guid);
            insert_new(in, vault->quota_bytes, guid, bytes);
        });
        const QString data_dir = data_dir_;
        // `missing_body`, when given, is told of a body that is gone instead of refusing it.
        const auto read_revision = [&](In &in, bool *missing_body = nullptr) {
            Vault::Revision r;
            r.version = in.i32("version");
            r.plain_byte_size = in.i64("plain_byte_size");
            r.stored_byte_size = in.i64("stored_byte_size");
            r.created_at = in.i64("created_at");
            r.block_size_bytes = in.i64("block_size_bytes");
            in.each("blocks", [&](In &b_in) {
                Vault::StoredBlock b;
                b.plain_byte_size = b_in.i64("plain_byte_size");
                b.cipher_byte_size = b_in.i64("cipher_byte_size");
                b.blob_guid = b_in.str("blob_guid");
                const QString path = b_in.str("path");
                b.sha256 = b_in.bytes("sha256");
                b.completed = b_in.flag("completed");
                // An empty path is accepted without a look at the disk. Any other must be one
                // plain name under blocks/: "blocks/b1" passes, "blocks/x/b1" has a second slash
                // and "../b1" the wrong start.
                if (!path.isEmpty()) {
                    // Only a body this service wrote, under its own blocks/ folder, and still there.
                    if (!path.startsWith(QLatin1String("blocks/")) || path.contains(QLatin1String(".."))
                        || path.count(QLatin1Char('/')) != 1)
                        b_in.fail(QStringLiteral("the block path %1 is not in blocks/").arg(path));
                    // Undoes relative_block_path() with the data folder of this run, which is what
                    // lets a kept folder be moved or renamed between runs.
                    b.path = data_dir + QLatin1Char('/') + path;
                    // Without `missing_body` a lost file refuses the state at once. With it the
                    // loop goes on, so the whole record is read and the caller can decide with
                    // more knowledge.
                    if (!QFileInfo(b.path).isFile()) {
                        if (!missing_body)
                            b_in.fail(QStringLiteral("the block body %1 is missing").arg(path));
                        *missing_body = true;
                    }
                }
                r.blocks.append(b);
            });
            r.wrapped_file_key_b64 = in.str("wrapped_file_key_b64");
            r.key_wrap_version = in.i32("key_wrap_version");
            r.file_key_wrap_mode = in.str("file_key_wrap_mode");
            r.vault_intake_key_algorithm = in.i32("vault_intake_key_algorithm");
            r.encrypted_file_format = in.obj("encrypted_file_format");
            r.finalize_body = in.obj("finalize_body");
            r.ready = in.flag("ready");
            return r;
        };
        // Each vault is read completely, children included, before its internal references are
        // checked and it is stored. Sessions and uploads below can then rely on a consistent
        // vault.
        v.each("vaults", [&](In &in) {
            Vault::VaultRecord r;
            r.id = in.str("id");
            r.owner = in.str("owner");
            r.team_id = in.str("team_id");
            r.display_name = in.str("display_name");
            r.metadata_privacy_mode = in.str("metadata_privacy_mode");
            r.encrypted_names_enabled = in.flag("encrypted_names_enabled");
            r.is_vault_intake = in.flag("is_vault_intake");
            r.keep_revision_count = in.i32("keep_revision_count");
            r.versioning_enabled = in.flag("versioning_enabled");
            r.updated_at = in.i64("updated_at");
            r.branding_enabled = in.flag("branding_enabled");
            r.branding_display_name = in.str("branding_display_name");
            r.logo = in.bytes("logo");
            r.logo_content_type = in.str("logo_content_type");
            r.logo_token = in.str("logo_token");
            r.logo_updated_at = in.i64("logo_updated_at");
            r.root_object_id = in.str("root_object_id");
            r.generation = in.i64("generation");
            r.created_at = in.i64("created_at");
            r.deleting_at = in.i64("deleting_at");
            r.fully_deleted_at = in.i64("fully_deleted_at");
            r.root_dir_key_wrap_version = in.i32("root_dir_key_wrap_version");
            r.wrapped_root_dir_key_b64 = in.str("wrapped_root_dir_key_b64");
            r.vault_intake_public_key_b64 = in.str("vault_intake_public_key_b64");
            r.wrapped_vault_intake_private_key_b64 = in.str("wrapped_vault_intake_private_key_b64");
            r.vault_intake_key_algorithm = in.i32("vault_intake_key_algorithm");
            {
                // In a block of its own so that `s` is closed and gone before the other nested
                // records are read.
                In s = in.sub("intake_settings");
                r.intake_settings.settings = s.obj("settings");
                r.intake_settings.access_code_salt = s.bytes("access_code_salt");
                r.intake_settings.access_code_hash = s.bytes("access_code_hash");
                s.end();
            }
            in.each("intakes", [&](In &i_in) {
                Vault::Intake i;
                i.id = i_in.str("id");
                i.token = i_in.str("token");
                i.status = i_in.str("status");
                i.created_at = i_in.i64("created_at");
                r.intakes.append(i);
            });
            in.each("team_grants", [&](In &g_in) {
                Vault::TeamGrant g;
                const QString guid = g_in.str("guid");
                g.sealed_tmk_b64 = g_in.str("sealed_tmk_b64");
                g.tmk_version = g_in.i32("tmk_version");
                g.tmk_wrap_algorithm = g_in.i32("tmk_wrap_algorithm");
                known_account(g_in, guid);
                insert_new(g_in, r.team_grants, guid, g);
            });
            in.each("scope_grants", [&](In &g_in) {
                Vault::ScopeGrant g;
                g.id = g_in.str("id");
                g.guid = g_in.str("guid");
                g.scope_object_id = g_in.str("scope_object_id");
                g.wrapped_scope_key_b64 = g_in.str("wrapped_scope_key_b64");
                g.wrap_algorithm = g_in.i32("wrap_algorithm");
                g.scope_key_version = g_in.i32("scope_key_version");
                g.scope_key_wrap_mode = g_in.str("scope_key_wrap_mode");
                g.can_write = g_in.flag("can_write");
                known_account(g_in, g.guid);
                r.scope_grants.append(g);
            });
            // Plain text values here, refused when one is named twice; whether they are known
            // accounts is not asked.
            r.revoked = in.string_set("revoked");
            in.each("objects", [&](In &o_in) {
                Vault::Object o;
                o.id = o_in.str("id");
                o.parent_id = o_in.str("parent_id");
                o.folder = o_in.flag("folder");
                o.envelope = o_in.obj("envelope");
                o.name_lookup_token_b64 = o_in.str("name_lookup_token_b64");
                o.search_index = o_in.obj("search_index");
                o.version = o_in.i32("version");
                // No second argument: a missing body in a stored object's revision is a loss of
                // data, so it refuses the state.
                o_in.each("revisions", [&](In &rev) { o.revisions.append(read_revision(rev)); });
                o.seq = o_in.i64("seq");
                o.created_at = o_in.i64("created_at");
                o.updated_at = o_in.i64("updated_at");
                o.deleting_at = o_in.i64("deleting_at");
                o.fully_deleted_at = o_in.i64("fully_deleted_at");
                o.vault_intake_upload = o_in.flag("vault_intake_upload");
                o.encrypted_sender_note = o_in.obj("encrypted_sender_note");
                // The object's own id becomes its key, and the links and the parent test below
                // look it up there.
                insert_new(o_in, r.objects, o.id, o);
            });
            in.each("tombstones", [&](In &t_in) {
                Vault::Tombstone t;
                t.id = t_in.str("id");
                t.parent_id = t_in.str("parent_id");
                t.folder = t_in.flag("folder");
                t.deleted_at = t_in.i64("deleted_at");
                r.tombstones.append(t);
                // The id set must hold what the list holds. It has no key in the file, so it is
                // rebuilt here entry by entry.
                r.tombstone_ids.insert(t.id);
            });
            in.each("activity", [&](In &e_in) {
                Vault::ActivityEvent e;
                e.id = e_in.str("id");
                e.seq = e_in.i64("seq");
                e.event_at = e_in.i64("event_at");
                e.event_type = e_in.str("event_type");
                e.actor = e_in.str("actor");
                e.target_object_id = e_in.str("target_object_id");
                e.target_parent_object_id = e_in.str("target_parent_object_id");
                e.target_kind = e_in.str("target_kind");
                e.object_kind = e_in.str("object_kind");
                e.envelope = e_in.obj("envelope");
                e.bytes_before = e_in.i64("bytes_before");
                e.bytes_after = e_in.i64("bytes_after");
                r.activity.append(e);
            });
            in.each("share_links", [&](In &l_in) {
                Vault::ShareLink l;
                l.id = l_in.str("id");
                l.target_object_id = l_in.str("target_object_id");
                l.public_locator_b64 = l_in.str("public_locator_b64");
                l.public_locator_hash = l_in.bytes("public_locator_hash");
                l.management_locator_wrapped_b64 = l_in.str("management_locator_wrapped_b64");
                l.management_secret_wrapped_b64 = l_in.str("management_secret_wrapped_b64");
                l.guest_key_wrapped_b64 = l_in.str("guest_key_wrapped_b64");
                l.public_metadata_wrapped_b64 = l_in.str("public_metadata_wrapped_b64");
                l_in.each("items", [&](In &i_in) {
                    Vault::ShareItem i;
                    i.object_id = i_in.str("object_id");
                    i.fek_wrapped_for_share_b64 = i_in.str("fek_wrapped_for_share_b64");
                    i.public_metadata_wrapped_b64 = i_in.str("public_metadata_wrapped_b64");
                    l.items.append(i);
                });
                l.max_downloads = l_in.i32("max_downloads");
                l.download_count = l_in.i32("download_count");
                l.seq = l_in.i64("seq");
                l.created_at = l_in.i64("created_at");
                l.expires_at = l_in.i64("expires_at");
                l.revoked_at = l_in.i64("revoked_at");
                // Needs the objects to be read already, which is why share links come after them.
                // The link's single items are not looked up.
                if (!r.objects.contains(l.target_object_id))
                    l_in.fail(QStringLiteral("the share link's target %1 is not in its vault").arg(l.target_object_id));
                r.share_links.append(l);
            });
            // The tree hangs together: the root is there and every other object's parent too.
            known_account(in, r.owner);
            if (!r.objects.contains(r.root_object_id))
                in.fail(QStringLiteral("the root %1 is not among its objects").arg(r.root_object_id));
            // Runs after all objects are in, as a child may stand before its parent in the file.
            // The root is exempt because it has no parent to find.
            for (const Vault::Object &o : std::as_const(r.objects)) {
                if (o.id != r.root_object_id && !r.objects.contains(o.parent_id))
                    in.fail(QStringLiteral("the object %1's parent %2 is not among its objects").arg(o.id, o.parent_id));
            }
            // The two tests of insert_new(), written out; they come last, after the vault has
            // proved sound in itself.
            if (vault->vaults.contains(r.id))
                in.fail(QStringLiteral("the vault %1 appears twice").arg(r.id));
            if (r.id.isEmpty())
                in.fail(QStringLiteral("an empty id"));
            vault->vaults.insert(r.id, r);
        });
        v.each("upload_sessions", [&](In &in) {
            Vault::UploadSession s;
            s.token = in.str("token");
            s.vault_id = in.str("vault_id");
            s.guid = in.str("guid");
            s.expires_at = in.i64("expires_at");
            s.intake_token = in.str("intake_token");
            s.verified = in.flag("verified");
            s.folders = in.string_set("folders");
            s.planned_plain_bytes = in.i64("planned_plain_bytes");
            // Earlier runs kept these after their vault was deleted: they go, not the state.
            if (!vault->vaults.contains(s.vault_id)) {
                // The message takes the record's place, for instance
                // "state.vault.upload_sessions[0] left out: ...". All keys were read above, so the
                // early return passes the closing test in each().
                warnings.append(QStringLiteral("%1 left out: an upload session of a deleted vault").arg(in.where()));
                return;
            }
            // A session can exist without an account; an empty guid is accepted and only a given
            // one is checked.
            if (!s.guid.isEmpty())
                known_account(in, s.guid);
            insert_new(in, vault->upload_sessions, s.token, s);
        });
        v.each("uploads", [&](In &in) {
            Vault::Upload u;
            u.vault_id = in.str("vault_id");
            u.object_id = in.str("object_id");
            u.session_token = in.str("session_token");
            u.parent_id = in.str("parent_id");
            u.envelope = in.obj("envelope");
            u.name_lookup_token_b64 = in.str("name_lookup_token_b64");
            u.search_index = in.obj("search_index");
            u.new_object = in.flag("new_object");
            u.intake = in.flag("intake");
            u.encrypted_sender_note = in.obj("encrypted_sender_note");
            // The revision is a single nested record and not an array element, so it is opened
            // with sub() and closed by hand.
            In rev = in.sub("revision");
            // Collects the finding instead of failing at once. Whether a lost body matters depends
            // on the vault, the object and `ready`, which are judged below.
            bool missing_body = false;
            u.revision = read_revision(rev, &missing_body);
            rev.end();
            // Must come before the session test: the session of a deleted vault was itself left
            // out above, and its uploads would otherwise refuse the whole file.
            if (!vault->vaults.contains(u.vault_id)) {
                warnings.append(QStringLiteral("%1 left out: an upload of a deleted vault").arg(in.where()));
                return;
            }
            if (!vault->upload_sessions.contains(u.session_token))
                in.fail(QStringLiteral("names an unknown upload session"));
            // Earlier runs kept a finished upload after its object was deleted, bodies and all:
            // such a record answers nothing any more, so it goes rather than the whole state.
            const bool object_gone = !vault->vaults.constFind(u.vault_id)->objects.contains(u.object_id);
            // Both conditions concern finished uploads only. An open upload may name an object its
            // vault does not hold, as that alone is no reason to drop it.
            if (u.revision.ready && (object_gone || missing_body)) {
                warnings.append(QStringLiteral("%1 left out: the finished upload of a deleted object").arg(in.where()));
                return;
            }
            // Only an open upload is left at this point. Its client may still want to go on with
            // the blocks it sent, so a lost body is an error and not a leftover.
            if (missing_body)
                in.fail(QStringLiteral("a block body of the upload is missing"));
            // Open uploads are keyed by their object, so two of them for one object refuse the
            // file.
            if (!u.revision.ready) {
                insert_new(in, vault->uploads, u.object_id, u);
                return;
            }
            // Finished uploads are handed over in file order, which is oldest first as
            // state_json_locked() wrote them.
            vault->keep_finished(u);
        });
        // The counters go on from where the earlier run stopped. Starting them at zero could hand
        // out numbers that loaded records already carry.
        vault->share_link_seq = v.i64("share_link_seq");
        vault->activity_seq = v.i64("activity_seq");
        vault->object_seq = v.i64("object_seq");
        v.end();

        In c = top.sub("cloud");
        // The cloud parts are gathered in locals, because the existing Cloud object is kept and
        // filled in place at the end. Reading straight into it would leave it half changed by a
        // refusal.
        DevCloudSettings settings;
        {
            // Every setting is required; a new member of DevCloudSettings that is written but not
            // read here makes end() refuse the file.
            In s = c.sub("settings");
            settings.max_concurrent_relay_streams = s.i32("max_concurrent_relay_streams");
            settings.relay_admission_mode = s.str("relay_admission_mode");
            settings.free_cap_bytes = s.i64("free_cap_bytes");
            settings.subscription_active = s.flag("subscription_active");
            settings.storage_quota_bytes = s.i64("storage_quota_bytes");
            settings.subscription_included_bytes = s.i64("subscription_included_bytes");
            settings.dero_zaru_attempt_limit = s.i32("dero_zaru_attempt_limit");
            settings.receive_session_limit = s.i32("receive_session_limit");
            settings.receive_session_lifetime = s.i64("receive_session_lifetime");
            settings.revoke_answers_record = s.flag("revoke_answers_record");
            settings.get_answers_top_level = s.flag("get_answers_top_level");
            settings.upload_grant_lifetime = s.i64("upload_grant_lifetime");
            settings.download_grant_lifetime = s.i64("download_grant_lifetime");
            settings.page_size = s.i32("page_size");
            settings.grant_edge_origin = s.flag("grant_edge_origin");
            settings.parallel_authorizations = s.flag("parallel_authorizations");
            settings.rotate_cookie_every = s.i32("rotate_cookie_every");
            settings.background_step_ms = s.i32("background_step_ms");
            settings.accounting_pages = s.i32("accounting_pages");
            settings.cursor_as_text = s.flag("cursor_as_text");
            s.end();
        }
        QHash<QString, QJsonObject> options;
        c.each("options", [&](In &in) {
            const QString guid = in.str("guid");
            const QJsonObject value = in.obj("value");
            known_account(in, guid);
            insert_new(in, options, guid, value);
        });
        QHash<QString, Cloud::Transfer> transfers;
        c.each("transfers", [&](In &in) {
            Cloud::Transfer t;
            t.id = in.str("id");
            t.owner = in.str("owner");
            t.workspace_id = in.str("workspace_id");
            t.friendly_name = in.str("friendly_name");
            t.password_salt = in.bytes("password_salt");
            t.password_hash = in.bytes("password_hash");
            t.funding = in.i32("funding");
            t.upload_processing_mode = in.str("upload_processing_mode");
            t.encrypted_descriptor = in.str("encrypted_descriptor");
            t.locator_hash = in.str("locator_hash");
            t.recipient_capability_hash = in.str("recipient_capability_hash");
            t.frames_per_segment = in.i32("frames_per_segment");
            // File ids must differ within one transfer; the same id in two transfers is no
            // conflict.
            QSet<QString> file_ids;
            in.each("files", [&](In &f_in) {
                Cloud::File f;
                f.file_id = f_in.str("file_id");
                f.logical_bytes = f_in.i64("logical_bytes");
                f.segment_count = f_in.i64("segment_count");
                f.cipher_bytes = f_in.i64("cipher_bytes");
                f_in.each("segments", [&](In &s_in) {
                    Cloud::Segment s;
                    const std::int64_t index = s_in.i64("index");
                    s.sha512 = s_in.str("sha512");
                    s.state = s_in.str("state");
                    s.sequence = s_in.i64("sequence");
                    s.ciphertext_bytes = s_in.i64("ciphertext_bytes");
                    s.plaintext_bytes = s_in.i64("plaintext_bytes");
                    s.etag = s_in.str("etag");
                    s.authorizations = s_in.i32("authorizations");
                    s.puts = s_in.i32("puts");
                    s.confirmations = s_in.i32("confirmations");
                    s.uploaded_reports = s_in.i32("uploaded_reports");
                    s.grants = s_in.i32("grants");
                    s.gets = s_in.i32("gets");
                    s.put_refusals_412 = s_in.i32("put_refusals_412");
                    s.get_refusals_412 = s_in.i32("get_refusals_412");
                    // Needs segment_count, which was read before the segments: a count of 3 allows
                    // the indexes 0, 1 and 2. Gaps are allowed, as not every segment has to be
                    // known yet.
                    if (index < 0 || index >= f.segment_count)
                        s_in.fail(QStringLiteral("the segment index %1 is outside the file's %2").arg(index).arg(f.segment_count));
                    if (f.segments.contains(index))
                        s_in.fail(QStringLiteral("the segment %1 appears twice").arg(index));
                    f.segments.insert(index, s);
                });
                if (file_ids.contains(f.file_id))
                    f_in.fail(QStringLiteral("the file %1 appears twice").arg(f.file_id));
                file_ids.insert(f.file_id);
                t.files.append(f);
            });
            t.logical_bytes = in.i64("logical_bytes");
            t.accounted_bytes = in.i64("accounted_bytes");
            t.retained_cipher_bytes = in.i64("retained_cipher_bytes");
            t.created_at = in.i64("created_at");
            t.expires_at = in.i64("expires_at");
            t.upload_completed_at = in.i64("upload_completed_at");
            t.home = in.str("home");
            t.moves = in.strings("moves");
            t.storage_prefix = in.str("storage_prefix");
            t.create_body_sha256 = in.str("create_body_sha256");
            t.create_answer = in.obj("create_answer");
            // Null is kept apart from an empty object, so "not sealed yet" does not turn into a
            // seal with an empty body.
            t.seal_body = in.optional_obj("seal_body");
            t.complete = in.flag("complete");
            t.revoked = in.flag("revoked");
            t.revoked_before_seal = in.flag("revoked_before_seal");
            t.forced_expired = in.flag("forced_expired");
            t.cleanup_state = in.i32("cleanup_state");
            t.auth_code = in.str("auth_code");
            t.dero_zaru_id = in.str("dero_zaru_id");
            in.each("sessions", [&](In &s_in) {
                Cloud::ReceiveSession s;
                s.token_hash = s_in.str("token_hash");
                s.region = s_in.str("region");
                s.expires_at = s_in.i64("expires_at");
                s.released = s_in.flag("released");
                s.saved = s_in.flag("saved");
                // The hash stored inside the session serves as its key, so the two cannot disagree
                // after a load.
                insert_new(s_in, t.sessions, s.token_hash, s);
            });
            t.seeded = in.flag("seeded");
            t.seeded_upload_state = in.optional_i32("seeded_upload_state");
            t.seeded_delivery_state = in.optional_i32("seeded_delivery_state");
            t.seeded_extra = in.obj("seeded_extra");
            t.next_sequence = in.i64("next_sequence");
            t.handoff_accepted = in.flag("handoff_accepted");
            t.handoff_refused = in.flag("handoff_refused");
            t.forced_status = in.str("forced_status");
            t.accounting_pages_left = in.i32("accounting_pages_left");
            // A seeded record may name an owner no account has; a created one never does.
            if (!t.seeded)
                known_account(in, t.owner);
            insert_new(in, transfers, t.id, t);
        });
        QHash<QString, QString> token_owners;
        c.each("token_owners", [&](In &in) {
            const QString hash = in.str("token_hash");
            const QString id = in.str("transfer_id");
            // Comes after the transfers because each token must lead to one of them.
            if (!transfers.contains(id))
                in.fail(QStringLiteral("names the unknown transfer %1").arg(id));
            insert_new(in, token_owners, hash, id);
        });
        QHash<QString, int> attempts;
        c.each("dero_zaru_attempts", [&](In &in) {
            const QString key = in.str("key");
            const int count = in.i32("count");
            insert_new(in, attempts, key, count);
        });
        // The store's records are checked against its folder once it is known, at start.
        In store = c.sub("store");
        // Resolved in full once, since the same text is used for the file tests below and then
        // stored as the service's folder. Without a configured folder it lies inside the data
        // folder.
        const QString objects_folder = cloud_->objects_folder.isEmpty()
            ? data_dir_ + QStringLiteral("/cloud-objects")
            : QDir(cloud_->objects_folder).absolutePath();
        QSet<QString> paths;
        // Two name parts and a number, and no name part may begin with a dot: /objects/eu/t1/0
        // matches, while /objects/../t1/0 and /objects/eu/t1/x do not.
        const QRegularExpression object_path(QStringLiteral("^/objects/[^/.][^/]*/[^/.][^/]*/[0-9]+$"));
        store.each("objects", [&](In &in) {
            const QString path = in.str("path");
            const std::int64_t size = in.i64("size");
            // The value is not needed yet, but the read checks its type and marks the key as
            // taken. Without this line the record would be refused for an unknown key.
            in.str("etag");
            if (!object_path.match(path).hasMatch())
                in.fail(QStringLiteral("%1 is not an object's path").arg(path));
            // The path begins with a slash, so joining is plain concatenation. A file of another
            // length counts as lost, since the record and the body no longer describe the same
            // object; the content is not hashed here.
            const QFileInfo file(objects_folder + path);
            if (!file.isFile() || file.size() != size)
                in.fail(QStringLiteral("the object %1 is missing or not %2 bytes in %3").arg(path).arg(size).arg(objects_folder));
            if (paths.contains(path))
                in.fail(QStringLiteral("the object %1 appears twice").arg(path));
            paths.insert(path);
        });
        // Only the shape of the path is tested. Unlike the objects above, an expectation is not
        // compared with a file on disk.
        store.each("expectations", [&](In &in) {
            const QString path = in.str("path");
            in.i64("size");
            in.str("sha512");
            if (!object_path.match(path).hasMatch())
                in.fail(QStringLiteral("%1 is not an object's path").arg(path));
        });
        store.end();
        c.end();

        auto relay = std::make_unique<Relay>();
        // The relay's settings are not in the file, so the present ones are carried over into the
        // new object before it replaces the old one.
        relay->settings = relay_->settings;
        // Filled only for version 2. After a version 1 file it stays empty and so replaces
        // whatever streams were held before.
        std::vector<DevRelayKeptStream> relay_streams;
        // A version 1 file must not contain this section at all: it is not taken then, and the
        // closing test at the end would call it unknown.
        if (version >= 2) {
            In r = top.sub("relay");
            // Read first in the section because the transfers refer to these codes.
            r.each("auth_codes", [&](In &in) {
                Relay::AuthCode code;
                const QString value = in.str("code");
                code.owner = in.str("owner");
                code.scope = in.str("scope");
                code.dero_zaru_id = in.str("dero_zaru_id");
                code.pass_limit = in.i64("pass_limit");
                code.reservation_id = in.str("reservation_id");
                code.lease_expires_at = in.i64("lease_expires_at");
                code.released = in.flag("released");
                code.transfer_id = in.str("transfer_id");
                known_account(in, code.owner);
                insert_new(in, relay->auth_codes, value, code);
            });
            // Reads both spellings of a token into the same hash form. The nested record is closed
            // here, so one that carries both "value" and "hash" is refused.
            const auto read_token = [](In &in, const char *key) {
                In t = in.sub(key);
                Relay::Token token;
                // Files written before tokens were kept as hashes hold the token itself.
                if (t.has("value")) {
                    const QString value = t.str("value");
                    // An empty token stays empty instead of becoming the hash of nothing, so the
                    // test for a missing session token still sees it.
                    token.hash = value.isEmpty() ? QString() : dev_relay_token_hash(value);
                } else {
                    token.hash = t.str("hash");
                    // An empty hash is allowed at this point because a session need not have a
                    // previous token. The current token is tested for emptiness by the caller.
                    static const QRegularExpression hex(QStringLiteral("^([0-9a-f]{64})?$"));
                    if (!hex.match(token.hash).hasMatch())
                        t.fail(QStringLiteral("hash is not a SHA-256 in hex"));
                }
                token.expires_at = t.i64("expires_at");
                t.end();
                return token;
            };
            r.each("transfers", [&](In &in) {
                Relay::Transfer t;
                const QString id = in.str("id");
                t.owner = in.str("owner");
                t.scope = in.str("scope");
                t.region = in.str("region");
                t.file_size = in.i64("file_size");
                t.file_name = in.str("file_name");
                t.fp_auth_code = in.str("fp_auth_code");
                t.token = read_token(in, "token");
                t.previous_token = read_token(in, "previous_token");
                t.link_expires_at = in.i64("link_expires_at");
                t.bundle_id = in.str("bundle_id");
                t.ordinal = in.i32("ordinal");
                t.uploader_grant_hash = in.str("uploader_grant_hash");
                t.receiver_capability_hash = in.str("receiver_capability_hash");
                t.complete = in.flag("complete");
                t.cancelled = in.flag("cancelled");
                // No socket outlives the run: the broker marks a stream streaming again once
                // both sides are back.
                t.streaming = false;
                known_account(in, t.owner);
                // The stream checks further down compute with this size and count on it being zero
                // or more.
                if (t.file_size < 0)
                    in.fail(QStringLiteral("file_size is negative"));
                // A previous token may be empty, the current one may not: without it nobody could
                // present themselves for the session.
                if (t.token.hash.isEmpty())
                    in.fail(QStringLiteral("the session has no token"));
                if (!t.fp_auth_code.isEmpty() && !relay->auth_codes.contains(t.fp_auth_code))
                    in.fail(QStringLiteral("names an unknown auth code"));
                insert_new(in, relay->transfers, id, t);
            });
            r.each("single_links", [&](In &in) {
                Relay::SingleLink link;
                const QString hash = in.str("locator_hash");
                link.transfer_id = in.str("transfer_id");
                link.encrypted_descriptor = in.str("encrypted_descriptor");
                link.revision = in.i64("revision");
                if (!relay->transfers.contains(link.transfer_id))
                    in.fail(QStringLiteral("names the unknown transfer %1").arg(link.transfer_id));
                // Revisions count from 1, so 0 cannot come from a link that was ever written.
                if (link.revision < 1)
                    in.fail(QStringLiteral("revision is below 1"));
                insert_new(in, relay->single_links, hash, link);
            });
            r.each("bundles", [&](In &in) {
                Relay::Bundle b;
                const QString id = in.str("id");
                b.owner = in.str("owner");
                b.scope = in.str("scope");
                b.region = in.str("region");
                b.total_size = in.i64("total_size");
                b.locator_hash = in.str("locator_hash");
                b.manifest_ciphertext = in.str("manifest_ciphertext");
                b.finalize_capability_hash = in.str("finalize_capability_hash");
                b.cancel_capability_hash = in.str("cancel_capability_hash");
                b.fp_auth_code = in.str("fp_auth_code");
                b.children = in.strings("children");
                b.expires_at = in.i64("expires_at");
                b.max_streams = in.i32("max_streams");
                b.finalized = in.flag("finalized");
                b.cancelled = in.flag("cancelled");
                known_account(in, b.owner);
                // Checks the link between bundle and transfer from the bundle's side: the child
                // has to exist and to name this very bundle.
                for (const QString &child : std::as_const(b.children)) {
                    const auto found = relay->transfers.constFind(child);
                    if (found == relay->transfers.constEnd() || found->bundle_id != id)
                        in.fail(QStringLiteral("the child %1 is not a transfer of this bundle").arg(child));
                }
                insert_new(in, relay->bundles, id, b);
            });
            for (auto it = relay->transfers.constBegin(); it != relay->transfers.constEnd(); ++it) {
                // The same link from the transfer's side. value() answers an empty bundle for an
                // unknown id, whose children contain nothing, so an unknown bundle and one that
                // lacks the transfer both end here.
                if (!it->bundle_id.isEmpty() && !relay->bundles.value(it->bundle_id).children.contains(it.key()))
                    throw Refused { QStringLiteral("state.relay.transfers: %1 names a bundle that does not hold it").arg(it.key()) };
            }
            // Channel tokens have to be unique across all streams, since a token that fits two
            // could not tell which one is meant.
            QSet<QString> channels;
            QSet<QString> streamed;
            r.each("streams", [&](In &in) {
                DevRelayKeptStream k;
                k.transfer_id = in.str("transfer_id");
                k.bundle_id = in.str("bundle_id");
                k.max_streams = in.i32("max_streams");
                k.sender_seen = in.flag("sender_seen");
                k.size = in.i64("size");
                k.name = in.str("name");
                k.encrypted = in.flag("encrypted");
                k.attempt_id = in.str("attempt_id");
                k.first_tag = in.str("first_tag");
                k.channel_token = in.str("channel_token");
                k.channel_expires_at = in.i64("channel_expires_at");
                k.receiver_claimed = in.flag("receiver_claimed");
                k.r_offset = in.i64("r_offset");
                k.r_frame = in.i64("r_frame");
                k.r_chunk = in.i64("r_chunk");
                k.r_tag = in.str("r_tag");
                k.epochs = in.strings("epochs");
                k.ever_started = in.flag("ever_started");
                k.complete = in.flag("complete");
                k.furthest_frame = in.i64("furthest_frame");
                k.furthest_offset = in.i64("furthest_offset");
                k.sender_wire_total = in.i64("sender_wire_total");
                k.points = in.arr("points");
                // A restart point the stream never reached would be answered to both sides.
                const auto session = relay->transfers.constFind(k.transfer_id);
                if (session == relay->transfers.constEnd())
                    in.fail(QStringLiteral("names the unknown transfer %1").arg(k.transfer_id));
                // Both records carry the size. The one in the session has passed its own test, so
                // equality also rules out a negative size in the arithmetic below.
                if (k.size != session->file_size)
                    in.fail(QStringLiteral("size is not the session's %1").arg(session->file_size));
                constexpr std::int64_t frame_bytes = 1048576;
                // Rounds up to whole frames without adding to the size first: 1048576 bytes are 1
                // frame, 1048577 are 2. An empty stream counts as 1 frame.
                const std::int64_t frames = k.size == 0 ? 1 : (k.size - 1) / frame_bytes + 1;
                // For an encrypted stream the offset must be the start of its frame, or the end of
                // the stream after the last one. With 2500000 bytes there are 3 frames: frame 2
                // belongs to offset 2097152 and frame 3 to 2500000. An unencrypted stream may
                // restart at any offset up to its size, with frame 0.
                const bool point_ok = k.r_offset >= 0 && k.r_offset <= k.size
                    && (k.encrypted ? k.r_frame >= 0 && k.r_frame <= frames
                                && k.r_offset == (k.r_frame == frames ? k.size : k.r_frame * frame_bytes)
                                    : k.r_frame == 0);
                if (!point_ok)
                    in.fail(QStringLiteral("the restart point is not a point of the stream"));
                if (k.channel_token.isEmpty() || channels.contains(k.channel_token))
                    in.fail(QStringLiteral("the channel token is empty or named twice"));
                // One stream for one session; a second would leave open which restart point holds.
                if (streamed.contains(k.transfer_id))
                    in.fail(QStringLiteral("the stream %1 appears twice").arg(k.transfer_id));
                // The epochs are kept as a list for their order, so a set is built only to find a
                // repeat.
                if (QSet<QString>(k.epochs.begin(), k.epochs.end()).size() != k.epochs.size())
                    in.fail(QStringLiteral("epochs names one epoch twice"));
                // Both sets are filled before the move below, which leaves `k` without dependable
                // contents.
                channels.insert(k.channel_token);
                streamed.insert(k.transfer_id);
                relay_streams.push_back(std::move(k));
            });
            r.end();
        }
        // The last test of the load. Up to here only local objects were filled, so every refusal
        // leaves the service untouched.
        top.end();

        // Neither member is in the file, and the new Accounts object would lack them; they are
        // taken from the old one before it is released by the next move.
        accounts->try_out = accounts_->try_out;
        accounts->announce = accounts_->announce;
        accounts_ = std::move(accounts);
        product_ = std::move(product);
        teams_ = std::move(teams);
        vault_ = std::move(vault);
        // The Cloud object stays and gets new contents, unlike its neighbours, so its store member
        // is not lost with a load.
        cloud_->settings = settings;
        cloud_->options = std::move(options);
        cloud_->transfers = std::move(transfers);
        cloud_->token_owners = std::move(token_owners);
        cloud_->dero_zaru_attempts = std::move(attempts);
        // Keeps the folder that the object files were just checked in, so the store's records and
        // its folder belong together.
        cloud_->objects_folder = objects_folder;
        relay_ = std::move(relay);
        kept_relay_streams_ = std::move(relay_streams);
        // The store's records are put aside as raw JSON until the store exists;
        // restore_cloud_objects_locked() hands them over. They passed the tests above.
        kept_cloud_objects_ = root.value(QStringLiteral("cloud")).toObject().value(QStringLiteral("store")).toObject();
        kept_state_warnings_ = warnings;
        // The vault's view of the teams is made from the teams, as after every change.
        sync_vault_teams_locked();
        return {};
    } catch (const Refused &refused) {
        // A refusal ends here as plain text. Other exceptions are not caught.
        return refused.why;
    }
}

// Returns a copy under the mutex: the records the last successful load left out, or nothing when
// that load took them all.
QStringList DevService::kept_state_warnings() const
{
    QMutexLocker lock(&mutex_);
    return kept_state_warnings_;
}

// Turns state keeping on and loads an existing state file first. Returns an empty string on
// success, otherwise a message for the user. After a failure save_state() stays switched off
// unless an earlier call had turned it on.
QString DevService::keep_state()
{
    QMutexLocker lock(&mutex_);
    // Cleared before anything can fail, so the warnings of an earlier load never stand beside the
    // result of this one.
    kept_state_warnings_.clear();
    if (data_dir_.isEmpty())
        return QStringLiteral("no data folder");
    // Set before the load, so kept objects are looked for in the same place where a first run
    // would have stored them.
    if (cloud_->objects_folder.isEmpty())
        cloud_->objects_folder = data_dir_ + QStringLiteral("/cloud-objects");
    const QString path = data_dir_ + QLatin1Char('/') + kFileName;
    QFile file(path);
    // A first run: nothing to load, but from now on the state is written. Only a missing file
    // counts as a fresh start; one that cannot be read is an error.
    if (!file.exists()) {
        keep_state_ = true;
        return {};
    }
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString());
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError)
        return QStringLiteral("%1 is not JSON (%2 at byte %3)").arg(path, error.errorString()).arg(error.offset);
    if (!document.isObject())
        return QStringLiteral("%1 is not a JSON object").arg(path);
    // Runs with the mutex held, as the load replaces members that the service's requests read.
    const QString why = load_state_json(document.object());
    if (!why.isEmpty())
        return QStringLiteral("%1: %2").arg(path, why);
    // Only a state that loaded is ever written over: a refused file stays as it was.
    keep_state_ = true;
    return {};
}

// Passes the loaded object records to the cloud store once there is one. The caller holds the
// mutex.
void DevService::restore_cloud_objects_locked()
{
    // Without a store the records stay where they are and can be handed over by a later call;
    // until then state_json_locked() goes on writing them unchanged.
    if (kept_cloud_objects_.isEmpty() || !cloud_->store)
        return;
    QHash<QString, DevCloudObjectStore::Object> objects;
    // Read without the strict In, as load_state_json() has checked every path, size and type in
    // this JSON.
    for (const QJsonValue &value : kept_cloud_objects_.value(QStringLiteral("objects")).toArray()) {
        const QJsonObject o = value.toObject();
        objects.insert(o.value(QStringLiteral("path")).toString(),
            { o.value(QStringLiteral("size")).toInteger(), o.value(QStringLiteral("etag")).toString() });
    }
    QHash<QString, DevCloudObjectStore::Expectation> expectations;
    for (const QJsonValue &value : kept_cloud_objects_.value(QStringLiteral("expectations")).toArray()) {
        const QJsonObject o = value.toObject();
        expectations.insert(o.value(QStringLiteral("path")).toString(),
            { o.value(QStringLiteral("size")).toInteger(), o.value(QStringLiteral("sha512")).toString() });
    }
    cloud_->store->restore(objects, expectations);
    // Handed over once. A second call would otherwise put the store back to the records of the
    // start, and state_json_locked() now asks the store itself.
    kept_cloud_objects_ = {};
}

// Writes the state if it is kept and has changed. True also when there was nothing to do, false
// only when the file could not be written. It must not be called with mutex_ held, as it takes
// that lock itself and waits for work that needs it.
bool DevService::save_state()
{
    // The broker lives on the service's thread and asks for mutex_ itself: its part is taken
    // first, on that thread. A stream changes only there, so nothing moves in between.
    {
        // A cheap early exit before the service's thread is troubled. The lock ends with the
        // block, as it must be free when the broker is asked.
        QMutexLocker lock(&mutex_);
        if (!keep_state_)
            return true;
    }
    std::vector<DevRelayKeptStream> streams;
    // The lambda fills a local by reference, so the call has to have run it before it returns.
    // Without a broker the list stays empty and no stream is written.
    on_service_thread([&] {
        if (broker_)
            streams = broker_->kept_streams();
    });
    // Taken before mutex_ and held until the file is in place, so two savers cannot write the same
    // temporary file or finish in the wrong order. Code that needs both locks has to take them in
    // this order.
    QMutexLocker writer(&state_file_mutex_);
    QByteArray bytes;
    QString folder;
    {
        QMutexLocker lock(&mutex_);
        // Asked again, as the lock was free in between and the answer may have changed.
        if (!keep_state_)
            return true;
        // The document is turned into bytes while the lock is held, but the disk is touched only
        // after it is released, so a slow sync does not hold up requests.
        bytes = QJsonDocument(state_json_locked(streams)).toJson(QJsonDocument::Indented);
        folder = data_dir_;
    }
    // Saves the whole write and its sync when nothing changed. This works only because the
    // document is built in a fixed order; an unsorted hash would look like a change.
    if (bytes == state_file_written_)
        return true;
    QString why;
    if (!write_file_atomically(folder, bytes, &why)) {
        // The same reason is reported only once in a row, so a full disk does not print a line for
        // each save.
        if (why != state_file_error_)
            QTextStream(stderr) << "vorlenfile-devservice: the state cannot be written to " << folder << ": " << why << '\n';
        state_file_error_ = why;
        return false;
    }
    // Remembered only after success, so the same bytes are tried again after a failed write.
    state_file_written_ = bytes;
    // Forgetting the last reason lets the same failure be reported anew if it returns after a good
    // write.
    state_file_error_.clear();
    return true;
}

} // namespace vorlen::devservice
