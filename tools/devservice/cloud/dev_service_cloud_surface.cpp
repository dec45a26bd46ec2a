/*
 * Answers the /__dev/cloud/ control requests and offers the same operations as methods for use in
 * process. control_cloud checks the prefix, lets control_cloud_data try first, then serves reads
 * for GET and changes for POST, turning each method's result into a reply. The methods share
 * accounts, transfers, fault rules, settings and a clock offset, and take mutex_ themselves, so
 * control_cloud calls them without holding it. Batches of faults or seeded transfers are checked
 * as a whole before anything is stored, so a refused request leaves no part of itself behind.
 */
#include "devservice/account/dev_service_accounts.h"
#include "devservice/cloud/dev_cloud_data.h"
#include "devservice/cloud/dev_cloud_values.h"
#include "devservice/cloud/dev_service_cloud.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/core/dev_service_state.h"
#include "devservice/relay/dev_service_relay.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QUuid>

namespace vorlen::devservice {

using namespace cloud_values;

namespace {

// The route names that a fault or hold may use; control_cloud refuses others. The second list is
// built from the first, so their order matters, and both are made once, on the first call.
const QStringList &cloud_route_names()
{
    static const QStringList names = { QStringLiteral("options"), QStringLiteral("create"),
        QStringLiteral("seal"), QStringLiteral("revoke"), QStringLiteral("bootstrap"),
        QStringLiteral("descriptor"), QStringLiteral("receive"), QStringLiteral("release"),
        QStringLiteral("final_inventory"), QStringLiteral("saved"), QStringLiteral("list"),
        QStringLiteral("get"), QStringLiteral("name"), QStringLiteral("expiry") };
    static const QStringList with_data = names + cloud_data_route_names() + QStringList { QStringLiteral("confirm") };
    return with_data;
}

// `patch` over `target` with its nulls kept, so they still remove a default when served.
QJsonObject merged_keeping_nulls(QJsonObject target, const QJsonObject &patch)
{
    // Objects on both sides are merged key by key; anything else, arrays included, replaces the
    // old value whole. Patching {"a": {"x": 1, "y": 2}} with {"a": {"x": null}} gives {"a": {"x":
    // null, "y": 2}}, where a usual JSON merge patch would have dropped x.
    for (auto it = patch.constBegin(); it != patch.constEnd(); ++it) {
        if (it.value().isObject() && target.value(it.key()).isObject())
            target.insert(it.key(),
                merged_keeping_nulls(target.value(it.key()).toObject(), it.value().toObject()));
        else
            target.insert(it.key(), it.value());
    }
    return target;
}

DevReply cloud_surface_invalid_request()
{
    return error_reply(400, QStringLiteral("invalid_request"));
}

// Writes the same keys that settings_from reads, so a new setting has to be added in both places.
// The qint64 casts are needed where std::int64_t is long, as on 64-bit Linux, because QJsonValue
// has no constructor for that type and the choice would be ambiguous.
QJsonObject settings_json(const DevCloudSettings &s)
{
    return { { QStringLiteral("max_concurrent_relay_streams"), s.max_concurrent_relay_streams },
        { QStringLiteral("relay_admission_mode"), s.relay_admission_mode },
        { QStringLiteral("free_cap_bytes"), static_cast<qint64>(s.free_cap_bytes) },
        { QStringLiteral("subscription_active"), s.subscription_active },
        { QStringLiteral("storage_quota_bytes"), static_cast<qint64>(s.storage_quota_bytes) },
        { QStringLiteral("subscription_included_bytes"),
            static_cast<qint64>(s.subscription_included_bytes) },
        { QStringLiteral("dero_zaru_attempt_limit"), s.dero_zaru_attempt_limit },
        { QStringLiteral("receive_session_limit"), s.receive_session_limit },
        { QStringLiteral("receive_session_lifetime"),
            static_cast<qint64>(s.receive_session_lifetime) },
        { QStringLiteral("revoke_answers_record"), s.revoke_answers_record },
        { QStringLiteral("get_answers_top_level"), s.get_answers_top_level },
        { QStringLiteral("upload_grant_lifetime"), static_cast<qint64>(s.upload_grant_lifetime) },
        { QStringLiteral("download_grant_lifetime"), static_cast<qint64>(s.download_grant_lifetime) },
        { QStringLiteral("page_size"), s.page_size }, { QStringLiteral("grant_edge_origin"), s.grant_edge_origin },
        { QStringLiteral("parallel_authorizations"), s.parallel_authorizations },
        { QStringLiteral("rotate_cookie_every"), s.rotate_cookie_every },
        { QStringLiteral("background_step_ms"), s.background_step_ms },
        { QStringLiteral("accounting_pages"), s.accounting_pages },
        { QStringLiteral("cursor_as_text"), s.cursor_as_text } };
}

// The settings with `body`'s keys applied; nothing when a key is unknown or mistyped.
std::optional<DevCloudSettings> settings_from(DevCloudSettings s, const QJsonObject &body)
{
    // The work is done on a copy passed by value, so returning nothing halfway through drops the
    // keys applied so far.
    for (auto it = body.constBegin(); it != body.constEnd(); ++it) {
        const QString &key = it.key();
        const QJsonValue &value = it.value();
        const auto number = json_integer(value);
        const bool flag = value.isBool();
        // Any text is accepted as the mode; the value is not compared with a list here.
        if (key == QLatin1String("relay_admission_mode")) {
            if (!value.isString())
                return std::nullopt;
            s.relay_admission_mode = value.toString();
        } else if (key == QLatin1String("subscription_active") && flag) {
            s.subscription_active = value.toBool();
        } else if (key == QLatin1String("revoke_answers_record") && flag) {
            s.revoke_answers_record = value.toBool();
        } else if (key == QLatin1String("get_answers_top_level") && flag) {
            s.get_answers_top_level = value.toBool();
        } else if (key == QLatin1String("grant_edge_origin") && flag) {
            s.grant_edge_origin = value.toBool();
        } else if (key == QLatin1String("parallel_authorizations") && flag) {
            s.parallel_authorizations = value.toBool();
        } else if (key == QLatin1String("cursor_as_text") && flag) {
            s.cursor_as_text = value.toBool();
        } else if (key == QLatin1String("page_size") && number && (*number < 1 || *number > 128)) {
            // This test has to come before the general number branch, which would let 0 through as
            // a non-negative number. Page sizes 1 to 128 go on to be stored below.
            return std::nullopt;
        } else if (number && *number >= 0) {
            // A switch given as a number also arrives here, matches no name and is refused by the
            // last else. Two values are capped instead of refused: background_step_ms 90000 is
            // stored as 60000, and accounting_pages 5000 as 1000.
            if (key == QLatin1String("max_concurrent_relay_streams"))
                s.max_concurrent_relay_streams = static_cast<int>(*number);
            else if (key == QLatin1String("free_cap_bytes"))
                s.free_cap_bytes = *number;
            else if (key == QLatin1String("storage_quota_bytes"))
                s.storage_quota_bytes = *number;
            else if (key == QLatin1String("subscription_included_bytes"))
                s.subscription_included_bytes = *number;
            else if (key == QLatin1String("dero_zaru_attempt_limit"))
                s.dero_zaru_attempt_limit = static_cast<int>(*number);
            else if (key == QLatin1String("receive_session_limit"))
                s.receive_session_limit = static_cast<int>(*number);
            else if (key == QLatin1String("receive_session_lifetime"))
                s.receive_session_lifetime = *number;
            else if (key == QLatin1String("upload_grant_lifetime"))
                s.upload_grant_lifetime = *number;
            else if (key == QLatin1String("download_grant_lifetime"))
                s.download_grant_lifetime = *number;
            else if (key == QLatin1String("page_size"))
                s.page_size = static_cast<int>(*number);
            else if (key == QLatin1String("rotate_cookie_every"))
                s.rotate_cookie_every = static_cast<int>(*number);
            else if (key == QLatin1String("background_step_ms"))
                s.background_step_ms = static_cast<int>(std::min<std::int64_t>(*number, 60000));
            else if (key == QLatin1String("accounting_pages"))
                s.accounting_pages = static_cast<int>(std::min<std::int64_t>(*number, 1000));
            else
                return std::nullopt;
        } else {
            // Reached by negative or fractional numbers, by text for a key that wants a number,
            // and by booleans under a name that is no switch.
            return std::nullopt;
        }
    }
    return s;
}

} // namespace

// Options pile up over calls, each merged onto what is stored, until an empty object clears them.
// False means no account has that login.
bool DevService::set_cloud_options(const QString &username, const QJsonObject &options)
{
    QMutexLocker lock(&mutex_);
    Accounts::Account *account = accounts_->account_by_login(username);
    if (!account)
        return false;
    // Options are kept under the account's guid and not under the login used to find it.
    const QString guid = account->data.global_account_guid;
    if (options.isEmpty())
        cloud_->options.remove(guid);
    else
        cloud_->options.insert(guid, merged_keeping_nulls(cloud_->options.value(guid), options));
    return true;
}

// Replaces the settings as a whole. To change a few keys, start from cloud_settings(), as the
// "settings" request does.
void DevService::set_cloud_settings(const DevCloudSettings &settings)
{
    QMutexLocker lock(&mutex_);
    cloud_->settings = settings;
}

DevCloudSettings DevService::cloud_settings() const
{
    QMutexLocker lock(&mutex_);
    return cloud_->settings;
}

// Takes the lock itself, so hold_cloud, hold_cloud_reply and control_cloud call it without holding
// mutex_. Rules are kept in the order they were added.
void DevService::add_cloud_fault(const DevCloudFault &rule)
{
    QMutexLocker lock(&mutex_);
    cloud_->faults.append(rule);
}

// Adds a standing hold: times is -1, so it stays until release_cloud removes it. With an empty
// transfer_id the rule names no transfer.
void DevService::hold_cloud(const QString &route, const QString &transfer_id)
{
    DevCloudFault rule;
    rule.route = route;
    rule.transfer_id = transfer_id;
    rule.times = -1;
    rule.fault.hold_reply = true;
    add_cloud_fault(rule);
}

// Unlike hold_cloud, this sets neither a count nor a transfer, so the defaults of DevCloudFault
// apply.
void DevService::hold_cloud_reply(const QString &route)
{
    DevCloudFault rule;
    rule.route = route;
    rule.fault.hold_reply = true;
    add_cloud_fault(rule);
}

// Ends the holds in two steps. The rules go first, under the lock, so that a request arriving
// afterwards finds nothing to hold it; the inner scope then gives up the lock before
// release_held() deals with the replies that are waiting.
void DevService::release_cloud()
{
    {
        QMutexLocker lock(&mutex_);
        // A rule with hold_reply goes even if it asks for other effects too. Rules without it stay
        // in force.
        cloud_->faults.removeIf([](const DevCloudFault &rule) { return rule.fault.hold_reply; });
        // Every kind of hold goes, whether asked over HTTP or by a test in process.
        if (cloud_->store)
            cloud_->store->release();
        cloud_->held_background.clear();
        cloud_->segment_holds.clear();
        cloud_->inventory_holds.clear();
    }
    release_held();
}

// Changes a transfer's home region and remembers where it has been. Regions are matched trimmed
// and in upper case, and an unknown region or transfer gives false.
bool DevService::move_cloud_transfer(const QString &transfer_id, const QString &region)
{
    QMutexLocker lock(&mutex_);
    const QString code = region.trimmed().toUpper();
    auto transfer = cloud_->transfers.find(transfer_id);
    if (transfer == cloud_->transfers.end() || !state_->regions.contains(code))
        return false;
    // Moving to the present home counts as done but leaves no trace in moves.
    if (transfer->home == code)
        return true;
    // The new home is taken out of the list before the old one is added, so moves never names the
    // region the transfer now lives in. From A to B gives [A]; going back to A removes A and adds
    // B, giving [B].
    transfer->moves.removeAll(code);
    transfer->moves.append(transfer->home);
    transfer->home = code;
    return true;
}

// Sets a flag and leaves expires_at alone, so the stored time can still lie in the future.
bool DevService::expire_cloud_transfer(const QString &transfer_id)
{
    QMutexLocker lock(&mutex_);
    auto transfer = cloud_->transfers.find(transfer_id);
    if (transfer == cloud_->transfers.end())
        return false;
    transfer->forced_expired = true;
    return true;
}

// The service clock shifted by the test offset. Methods that already hold the lock work out the
// same sum for themselves instead of calling this.
std::int64_t DevService::cloud_now() const
{
    QMutexLocker lock(&mutex_);
    return product_clock() + cloud_->clock_offset;
}

// The offset is replaced, not added to: 3600 followed by 60 leaves the clock 60 seconds ahead. It
// bears on which receive sessions cloud_transfer counts as live.
void DevService::set_cloud_clock_offset(std::int64_t offset_seconds)
{
    QMutexLocker lock(&mutex_);
    cloud_->clock_offset = offset_seconds;
}

// Creates transfers for an account straight from JSON records and returns their ids in the given
// order. An empty list means the account is unknown, a record was refused, or there were no
// records at all.
QStringList DevService::seed_cloud_transfers(const QString &username, const QJsonArray &records)
{
    QMutexLocker lock(&mutex_);
    Accounts::Account *account = accounts_->account_by_login(username);
    if (!account)
        return {};
    const QString guid = account->data.global_account_guid;
    const std::int64_t now = product_clock() + cloud_->clock_offset;
    QList<Cloud::Transfer> seeded;
    QSet<QString> ids;
    // Keys that have a field of their own. Any key read below must be listed here as well, or it
    // would also be copied into seeded_extra.
    static const QStringList known = { QStringLiteral("transfer_id"),
        QStringLiteral("friendly_name"), QStringLiteral("workspace_id"), QStringLiteral("funding"),
        QStringLiteral("logical_bytes"), QStringLiteral("accounted_bytes"),
        QStringLiteral("retained_cipher_bytes"), QStringLiteral("created_at"),
        QStringLiteral("expires_at"), QStringLiteral("upload_completed_at"),
        QStringLiteral("upload_state"), QStringLiteral("delivery_state"),
        QStringLiteral("cleanup_state"), QStringLiteral("upload_processing_mode"),
        QStringLiteral("region"), QStringLiteral("locator_hash") };
    for (const QJsonValue &value : records) {
        if (!value.isObject())
            return {};
        const QJsonObject given = value.toObject();
        Cloud::Transfer t;
        t.seeded = true;
        t.owner = guid;
        t.id = given.contains(QStringLiteral("transfer_id"))
            ? given.value(QStringLiteral("transfer_id")).toString()
            : QUuid::createUuid().toString(QUuid::WithoutBraces);
        // A given id must be a canonical UUID and new in two ways: not used by an earlier record
        // of this batch, which ids tracks, and not by a stored transfer.
        if (!canonical_uuid(t.id) || ids.contains(t.id) || cloud_->transfers.contains(t.id))
            return {};
        ids.insert(t.id);
        t.friendly_name = given.value(QStringLiteral("friendly_name")).toString();
        t.workspace_id = given.value(QStringLiteral("workspace_id"))
                             .toString(QStringLiteral("private_workspace"));
        t.funding = given.value(QStringLiteral("funding")).toInt(2);
        t.logical_bytes = given.value(QStringLiteral("logical_bytes")).toInteger(0);
        // Without its own figure, the accounted size equals the logical one: logical_bytes 5000
        // alone gives 5000 for both.
        t.accounted_bytes
            = given.value(QStringLiteral("accounted_bytes")).toInteger(t.logical_bytes);
        t.retained_cipher_bytes = given.value(QStringLiteral("retained_cipher_bytes")).toInteger(0);
        t.created_at = given.value(QStringLiteral("created_at")).toInteger(now);
        // The default expiry counts from the record's own created_at, not from now. A record
        // created at 1000 expires at 605800, so an old created_at can give a transfer that is
        // already past its time.
        t.expires_at = given.value(QStringLiteral("expires_at")).toInteger(t.created_at + 604800);
        t.upload_completed_at = given.value(QStringLiteral("upload_completed_at")).toInteger(0);
        // These two states are set only when the key is present, so a record that leaves them out
        // differs from one that gives 0.
        if (given.contains(QStringLiteral("upload_state")))
            t.seeded_upload_state = given.value(QStringLiteral("upload_state")).toInt();
        if (given.contains(QStringLiteral("delivery_state")))
            t.seeded_delivery_state = given.value(QStringLiteral("delivery_state")).toInt();
        t.cleanup_state = given.value(QStringLiteral("cleanup_state")).toInt(1);
        t.upload_processing_mode = given.value(QStringLiteral("upload_processing_mode"))
                                       .toString(QStringLiteral("confirmed_v1"));
        // A record without a region gets the first configured one. The code is put in upper case
        // before it is checked against the list below.
        t.home = given.value(QStringLiteral("region")).toString(state_->regions.value(0)).toUpper();
        // A fresh UUID is hashed here and another just below, so the two hashes differ from each
        // other and from record to record.
        t.locator_hash = given.value(QStringLiteral("locator_hash"))
                             .toString(sha256_hex(QUuid::createUuid().toByteArray()));
        t.recipient_capability_hash = sha256_hex(QUuid::createUuid().toByteArray());
        t.storage_prefix = QStringLiteral("cloud/%1/%2/").arg(guid, t.id);
        // State 3 is the one that marks the transfer as complete.
        t.complete = t.seeded_upload_state == 3;
        // funding must be 1 to 3 and cleanup_state 1 to 5, the range that advance_cloud_cleanup
        // works in. The defaults 2 and 1 pass, so an otherwise empty record is accepted if a
        // region is configured.
        if (t.funding < 1 || t.funding > 3 || t.cleanup_state < 1 || t.cleanup_state > 5
            || !state_->regions.contains(t.home))
            return {};
        // Every other key stays as given, for hostile records.
        for (auto it = given.constBegin(); it != given.constEnd(); ++it) {
            if (!known.contains(it.key()))
                t.seeded_extra.insert(it.key(), it.value());
        }
        seeded.append(t);
    }
    QStringList out;
    // Nothing is stored until the whole batch has passed, so one bad record leaves the earlier
    // ones out too.
    for (const Cloud::Transfer &t : std::as_const(seeded)) {
        cloud_->transfers.insert(t.id, t);
        out.append(t.id);
    }
    return out;
}

// Moves cleanup one step and returns the new state, or 0 when no step applies. Without retry it
// goes 1, 2, 3, 4 and then stops; with retry, any of 1 to 4 goes to 5, and the next plain step
// leads from 5 to 3. So 2, retry, plain step gives 5, then 3.
int DevService::advance_cloud_cleanup(const QString &transfer_id, bool retry)
{
    QMutexLocker lock(&mutex_);
    auto transfer = cloud_->transfers.find(transfer_id);
    if (transfer == cloud_->transfers.end())
        return 0;
    // A reference into the stored transfer, so the assignments below change the record itself.
    int &state = transfer->cleanup_state;
    if (retry && state >= 1 && state <= 4)
        state = 5;
    else if (!retry && state == 5)
        state = 3;
    else if (!retry && state < 4)
        ++state;
    else
        return 0;
    return state;
}

// Builds a full picture of one transfer for tests to compare: files, segments, receive sessions,
// seal and counters. An unknown id gives an empty object, which control_cloud turns into a 404.
QJsonObject DevService::cloud_transfer(const QString &transfer_id) const
{
    QMutexLocker lock(&mutex_);
    const auto it = cloud_->transfers.constFind(transfer_id);
    if (it == cloud_->transfers.constEnd())
        return {};
    const Cloud::Transfer &t = *it;
    // The time is read once, so session liveness, expiry and the record are judged at the same
    // moment.
    const std::int64_t now = product_clock() + cloud_->clock_offset;
    QJsonArray files;
    for (const Cloud::File &file : t.files) {
        int committed = 0;
        QJsonArray segments;
        QList<std::int64_t> indexes = file.segments.keys();
        // Segments are listed by rising index, whatever order the container keeps its keys in.
        std::sort(indexes.begin(), indexes.end());
        for (const std::int64_t index : std::as_const(indexes)) {
            const Cloud::Segment &segment = file.segments[index];
            committed += segment.state == QLatin1String("committed") ? 1 : 0;
            const QString path = DevCloudObjectStore::object_path(t.id, file.file_id, index);
            // The path lets the record be set against the store: a segment can be "committed" with
            // object_present false after lose_cloud_object. Without a store, object_present is
            // false.
            segments.append(QJsonObject { { QStringLiteral("segment_index"), static_cast<qint64>(index) },
                { QStringLiteral("status"), segment.state }, { QStringLiteral("sha512"), segment.sha512 },
                { QStringLiteral("object_present"), cloud_->store && cloud_->store->object(path).has_value() },
                { QStringLiteral("sequence"), static_cast<qint64>(segment.sequence) },
                { QStringLiteral("authorizations"), segment.authorizations }, { QStringLiteral("puts"), segment.puts },
                { QStringLiteral("confirmations"), segment.confirmations },
                { QStringLiteral("uploaded_reports"), segment.uploaded_reports },
                { QStringLiteral("grants"), segment.grants }, { QStringLiteral("gets"), segment.gets },
                { QStringLiteral("put_refusals_412"), segment.put_refusals_412 },
                { QStringLiteral("get_refusals_412"), segment.get_refusals_412 } });
        }
        // logical_bytes is written as text, which keeps large values exact for readers that hold
        // JSON numbers as doubles.
        files.append(QJsonObject { { QStringLiteral("file_id"), file.file_id },
            { QStringLiteral("logical_bytes"), QString::number(file.logical_bytes) },
            { QStringLiteral("segment_count"), static_cast<qint64>(file.segment_count) },
            { QStringLiteral("committed_segments"), committed }, { QStringLiteral("segments"), segments } });
    }
    QJsonArray tokens;
    int live = 0;
    int released = 0;
    int saved = 0;
    for (const Cloud::ReceiveSession &session : t.sessions) {
        // A session stops being live at the very second of expires_at. One that ran out without
        // being released counts as neither live nor released, so three sessions, one live, one
        // released and one run out, give count 3, live 1, released 1.
        const bool is_live = !session.released && now < session.expires_at;
        live += is_live ? 1 : 0;
        released += session.released ? 1 : 0;
        saved += session.saved ? 1 : 0;
        // The first 12 characters of the token hash are enough to tell sessions apart without
        // showing the whole hash.
        tokens.append(
            QJsonObject { { QStringLiteral("token_sha256_prefix"), session.token_hash.left(12) },
                { QStringLiteral("region"), session.region }, { QStringLiteral("live"), is_live },
                { QStringLiteral("released"), session.released },
                { QStringLiteral("saved"), session.saved },
                { QStringLiteral("expires_at"), static_cast<qint64>(session.expires_at) } });
    }
    // Stays null until the transfer has a seal body.
    QJsonValue seal = QJsonValue::Null;
    if (t.seal_body)
        seal = QJsonObject { { QStringLiteral("final_commitment_hash"),
                                 t.seal_body->value(QStringLiteral("final_commitment_hash")) },
            { QStringLiteral("complete"), t.complete },
            { QStringLiteral("upload_completed_at"), static_cast<qint64>(t.upload_completed_at) } };
    QJsonValue dero_zaru = QJsonValue::Null;
    if (!t.auth_code.isEmpty()) {
        const auto code = relay_->auth_codes.constFind(t.auth_code);
        // The code must still exist and point back to this transfer. If it is gone or belongs to
        // another one, the state is "freed"; if it matches, it is "used" once released and "bound"
        // before that.
        const bool bound = code != relay_->auth_codes.constEnd() && code->transfer_id == t.id;
        const bool used = bound && code->released;
        dero_zaru = QJsonObject { { QStringLiteral("dero_zaru_id"), t.dero_zaru_id },
            { QStringLiteral("state"),
                used        ? QStringLiteral("used")
                    : bound ? QStringLiteral("bound")
                            : QStringLiteral("freed") } };
    }
    // Delivery counts as "saved" as soon as one session has saved, even if others have not.
    return { { QStringLiteral("transfer_id"), t.id }, { QStringLiteral("home"), t.home },
        { QStringLiteral("moves"), QJsonArray::fromStringList(t.moves) },
        { QStringLiteral("files"), files }, { QStringLiteral("seal"), seal },
        { QStringLiteral("receive_sessions"),
            QJsonObject { { QStringLiteral("count"), static_cast<int>(t.sessions.size()) },
                { QStringLiteral("live"), live }, { QStringLiteral("released"), released },
                { QStringLiteral("saved"), saved }, { QStringLiteral("tokens"), tokens } } },
        { QStringLiteral("delivery"),
            saved > 0 ? QStringLiteral("saved") : QStringLiteral("pending") },
        { QStringLiteral("most_authorizations_in_flight"), cloud_->in_flight->most(t.id) },
        { QStringLiteral("most_gets_in_flight"), cloud_->store ? cloud_->store->most_gets_in_flight(t.id) : 0 },
        { QStringLiteral("dero_zaru"), dero_zaru }, { QStringLiteral("revoked"), t.revoked },
        { QStringLiteral("expired"), t.expired(now) },
        { QStringLiteral("record"), Cloud::record(t, now) } };
}

// Gives 0 when there is no object store, the same answer as a store that has seen no reads.
int DevService::cloud_most_gets_in_flight(const QString &transfer_id) const
{
    QMutexLocker lock(&mutex_);
    return cloud_->store ? cloud_->store->most_gets_in_flight(transfer_id) : 0;
}

QJsonArray DevService::cloud_faults() const
{
    QMutexLocker lock(&mutex_);
    QJsonArray rules;
    for (const DevCloudFault &rule : std::as_const(cloud_->faults)) {
        // The fault's own fields come first, then the selectors. Those that select nothing, an
        // empty text or an index of -1, are left out.
        QJsonObject out = fault_to_json(rule.fault);
        out.insert(QStringLiteral("route"), rule.route);
        out.insert(QStringLiteral("times"), rule.times);
        if (!rule.region.isEmpty())
            out.insert(QStringLiteral("region"), rule.region);
        if (!rule.transfer_id.isEmpty())
            out.insert(QStringLiteral("transfer_id"), rule.transfer_id);
        if (!rule.file_id.isEmpty())
            out.insert(QStringLiteral("file_id"), rule.file_id);
        if (rule.segment_index >= 0)
            out.insert(QStringLiteral("segment_index"), static_cast<qint64>(rule.segment_index));
        rules.append(out);
    }
    if (cloud_->store) {
        // Object store rules follow the route rules in the same list, as both kinds are posted
        // under the one name "faults".
        for (const QJsonValue &rule : cloud_->store->faults_json())
            rules.append(rule);
    }
    return rules;
}

int DevService::cloud_held_count() const
{
    QMutexLocker lock(&mutex_);
    return cloud_->store ? cloud_->store->parked_count() : 0;
}

// An empty transfer id selects the whole log; otherwise entries for other transfers are skipped.
QJsonArray DevService::cloud_log(const QString &transfer_id) const
{
    QMutexLocker lock(&mutex_);
    QJsonArray list;
    for (const Cloud::LogEntry &entry : std::as_const(cloud_->log)) {
        if (!transfer_id.isEmpty() && entry.transfer_id != transfer_id)
            continue;
        list.append(QJsonObject { { QStringLiteral("route"), entry.route },
            { QStringLiteral("region"), entry.region }, { QStringLiteral("method"), entry.method },
            { QStringLiteral("transfer_id"), entry.transfer_id },
            { QStringLiteral("status"), entry.status }, { QStringLiteral("cookie"), entry.cookie },
            { QStringLiteral("authorization"), entry.authorization },
            { QStringLiteral("body_sha256"), entry.body_sha256 } });
    }
    return list;
}

// Nothing is returned for a path outside the prefix, so the caller can try other handlers. Inside
// the prefix there is always a reply, with 404 for unknown names.
std::optional<DevReply> DevService::control_cloud(const DevRequest &request)
{
    static const QString prefix = QStringLiteral("/__dev/cloud/");
    const QString &path = request.path;
    if (!path.startsWith(prefix))
        return std::nullopt;
    const QString name = path.mid(prefix.size());
    // The data side goes first because both sides answer to "faults" and "hold". It returns
    // nothing for the rules that belong here.
    if (auto reply = control_cloud_data(request))
        return reply;
    if (request.method == "GET") {
        // Four characters are cut off: "log/abc" leaves "abc", and plain "log" leaves an empty id,
        // which lists the whole log.
        if (name == QLatin1String("log") || name.startsWith(QLatin1String("log/")))
            return json_reply(200, { { QStringLiteral("log"), cloud_log(name.mid(4)) } });
        if (name.startsWith(QLatin1String("transfers/"))) {
            // "transfers/" is ten characters long, so what remains is the transfer id.
            const QJsonObject state = cloud_transfer(name.mid(10));
            return state.isEmpty() ? error_reply(404, QStringLiteral("not_found"))
                                   : json_reply(200, state);
        }
        if (name == QLatin1String("settings"))
            return json_reply(200, settings_json(cloud_settings()));
        if (name == QLatin1String("faults"))
            return json_reply(200, { { QStringLiteral("rules"), cloud_faults() } });
        // How many object bodies a hold parks now: a test waits on it, never on time.
        if (name == QLatin1String("holds"))
            return json_reply(200, { { QStringLiteral("parked"), cloud_held_count() } });
        if (name == QLatin1String("gets-in-flight"))
            return json_reply(200, { { QStringLiteral("most"), cloud_most_gets_in_flight() } });
        return error_reply(404, QStringLiteral("not_found"));
    }
    if (request.method != "POST")
        return error_reply(405, QStringLiteral("method_not_allowed"));
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    // Every POST needs a JSON object, even one like "release" that reads no keys from it; {} will
    // do.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return cloud_surface_invalid_request();
    const QJsonObject body = document.object();
    const QString transfer_id = body.value(QStringLiteral("transfer_id")).toString();
    const QString route = body.value(QStringLiteral("route")).toString();

    if (name == QLatin1String("options")) {
        // The username picks the account and must not be stored as an option. A body with nothing
        // but the username therefore leaves an empty object, which clears the account's options.
        QJsonObject options = body;
        options.remove(QStringLiteral("username"));
        if (!set_cloud_options(body.value(QStringLiteral("username")).toString(), options))
            return error_reply(404, QStringLiteral("not_found"));
        return json_reply(200, {});
    }
    if (name == QLatin1String("settings")) {
        // The keys are applied to a copy of the present settings, so those left out keep their
        // values, and the answer shows the full result.
        const auto settings = settings_from(cloud_settings(), body);
        if (!settings)
            return cloud_surface_invalid_request();
        set_cloud_settings(*settings);
        return json_reply(200, settings_json(*settings));
    }
    if (name == QLatin1String("faults")) {
        const QJsonArray rules = body.contains(QStringLiteral("rules"))
            ? body.value(QStringLiteral("rules")).toArray()
            : QJsonArray { body };
        // Parsed rules are collected first and added after the loop, so one bad rule refuses the
        // batch with nothing added.
        QList<DevCloudFault> parsed;
        for (const QJsonValue &value : rules) {
            QJsonObject object = value.toObject();
            DevCloudFault rule;
            rule.route = object.value(QStringLiteral("route")).toString();
            rule.region = object.value(QStringLiteral("region")).toString().toUpper();
            rule.transfer_id = object.value(QStringLiteral("transfer_id")).toString();
            rule.times = object.value(QStringLiteral("times")).toInt(1);
            rule.file_id = object.value(QStringLiteral("file_id")).toString();
            rule.segment_index = json_integer(object.value(QStringLiteral("segment_index"))).value_or(-1);
            // These two selectors are now held in the rule and are taken out before
            // fault_from_json reads the object, which still carries route, region, transfer_id and
            // times.
            object.remove(QStringLiteral("file_id"));
            object.remove(QStringLiteral("segment_index"));
            const auto fault = fault_from_json(object);
            // As with object rules, times may be positive or -1; 0 and anything below -1 are
            // refused. A missing count was read as 1.
            if (!cloud_route_names().contains(rule.route) || !fault || rule.times == 0
                || rule.times < -1)
                return cloud_surface_invalid_request();
            rule.fault = *fault;
            parsed.append(rule);
        }
        for (const DevCloudFault &rule : std::as_const(parsed))
            add_cloud_fault(rule);
        return json_reply(200, {});
    }
    if (name == QLatin1String("hold") || name == QLatin1String("hold-reply")) {
        // Holds on object, background and inventory routes were answered by control_cloud_data, so
        // what arrives here must be in the route list.
        if (!cloud_route_names().contains(route))
            return cloud_surface_invalid_request();
        // "hold" passes the transfer id on; "hold-reply" ignores any that was sent.
        if (name == QLatin1String("hold"))
            hold_cloud(route, transfer_id);
        else
            hold_cloud_reply(route);
        return json_reply(200, {});
    }
    if (name == QLatin1String("release")) {
        release_cloud();
        return json_reply(200, {});
    }
    if (name == QLatin1String("move")) {
        if (!move_cloud_transfer(transfer_id, body.value(QStringLiteral("region")).toString()))
            return error_reply(404, QStringLiteral("not_found"));
        return json_reply(200, {});
    }
    if (name == QLatin1String("expire")) {
        if (!expire_cloud_transfer(transfer_id))
            return error_reply(404, QStringLiteral("not_found"));
        return json_reply(200, {});
    }
    if (name == QLatin1String("clock")) {
        // Any whole number is taken, negative ones included, which set the clock back.
        const auto offset = json_integer(body.value(QStringLiteral("offset_seconds")));
        if (!offset)
            return cloud_surface_invalid_request();
        set_cloud_clock_offset(*offset);
        return json_reply(200, {});
    }
    if (name == QLatin1String("transfers")) {
        const QStringList ids
            = seed_cloud_transfers(body.value(QStringLiteral("username")).toString(),
                body.value(QStringLiteral("transfers")).toArray());
        // An empty list of records ends here as well, since it gives no ids.
        if (ids.isEmpty())
            return cloud_surface_invalid_request();
        return json_reply(
            200, { { QStringLiteral("transfer_ids"), QJsonArray::fromStringList(ids) } });
    }
    if (name == QLatin1String("advance-cleanup")) {
        const int state
            = advance_cloud_cleanup(transfer_id, body.value(QStringLiteral("retry")).toBool());
        // Real states start at 1, so 0 can stand for "no step". An unknown transfer gives 0 too
        // and gets the same 409.
        if (state == 0)
            return error_reply(409, QStringLiteral("no_cleanup_step"));
        return json_reply(200, { { QStringLiteral("cleanup_state"), state } });
    }
    return error_reply(404, QStringLiteral("not_found"));
}

} // namespace vorlen::devservice
