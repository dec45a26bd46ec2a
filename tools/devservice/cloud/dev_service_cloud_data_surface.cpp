/*
 * Carries out the control requests that touch stored objects and segment records: fault rules for
 * the object store, holds on data routes, and damage, loss or failure of single segments. A
 * request comes first to control_cloud_data, which either answers it or returns nothing, so that
 * control_cloud goes on with the same request. The work is done under mutex_ on the shared cloud_
 * state, where transfers keep the segment records and cloud_->store keeps the bytes. Both are
 * found by transfer, file and segment index, so a helper can change one side and leave the other
 * as it was.
 */
#include "devservice/cloud/dev_cloud_data.h"
#include "devservice/cloud/dev_cloud_values.h"
#include "devservice/cloud/dev_service_cloud.h"
#include "devservice/core/dev_service_reply.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QCryptographicHash>
#include <QMutexLocker>

#include <algorithm>
#include <cstdlib>
#include <random>

namespace vorlen::devservice {

using namespace cloud_values;

namespace {

DevReply data_surface_invalid_request()
{
    return error_reply(400, QStringLiteral("invalid_request"));
}

// These two names decide which side owns a fault or hold rule: a match goes to the object store,
// anything else to the route rules that control_cloud keeps.
bool object_route(const QString &route)
{
    return route == QLatin1String("object_put") || route == QLatin1String("object_get");
}

// An object-store rule as the surface spells it; nothing for an unknown key or a bad value.
std::optional<DevCloudObjectFault> object_fault_from(const QJsonObject &o)
{
    // A key read below must also stand in this list, or a rule that uses it is refused as unknown.
    static const QStringList keys = { QStringLiteral("route"), QStringLiteral("transfer_id"),
        QStringLiteral("file_id"), QStringLiteral("segment_index"), QStringLiteral("times"),
        QStringLiteral("status"), QStringLiteral("drop_after_bytes"), QStringLiteral("weak_etag"),
        QStringLiteral("content_range"), QStringLiteral("wrong_length"), QStringLiteral("request_timeout"),
        QStringLiteral("after_bytes"), QStringLiteral("drop"), QStringLiteral("stall"), QStringLiteral("delay_ms"),
        QStringLiteral("headers"), QStringLiteral("patch"), QStringLiteral("expire") };
    for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
        if (!keys.contains(it.key()))
            return std::nullopt;
    }
    DevCloudObjectFault fault;
    fault.route = o.value(QStringLiteral("route")).toString();
    fault.transfer_id = o.value(QStringLiteral("transfer_id")).toString();
    fault.file_id = o.value(QStringLiteral("file_id")).toString();
    // -1 stands for "no particular segment", since 0 is a real index.
    fault.segment_index = json_integer(o.value(QStringLiteral("segment_index"))).value_or(-1);
    fault.times = static_cast<int>(json_integer(o.value(QStringLiteral("times"))).value_or(1));
    fault.status = static_cast<int>(json_integer(o.value(QStringLiteral("status"))).value_or(0));
    // Absent byte offsets become -1 because 0 is meaningful: control_cloud_data inserts
    // after_bytes 0 for a hold that names no offset.
    fault.drop_after_bytes = json_integer(o.value(QStringLiteral("drop_after_bytes"))).value_or(-1);
    fault.hold_after_bytes = json_integer(o.value(QStringLiteral("after_bytes"))).value_or(-1);
    fault.weak_etag = o.value(QStringLiteral("weak_etag")).toBool();
    fault.content_range = o.value(QStringLiteral("content_range")).toBool();
    // true: one more stated than sent; {"announced", "sent"}: each set apart from the object.
    const QJsonValue wrong = o.value(QStringLiteral("wrong_length"));
    // The object form is tested first, then other non-boolean values are refused, and a plain
    // false falls through with no change. {"announced": 10, "sent": 0} gives length_delta 10 and
    // body_delta 0. Both keys must be there with nothing beside them, each at most 1048576 either
    // way, and two zeros are refused because they would change nothing.
    if (wrong.isObject()) {
        const QJsonObject deltas = wrong.toObject();
        const auto announced = json_integer(deltas.value(QStringLiteral("announced")));
        const auto sent = json_integer(deltas.value(QStringLiteral("sent")));
        if (!announced || !sent || deltas.size() != 2 || (*announced == 0 && *sent == 0)
            || std::abs(*announced) > 1048576 || std::abs(*sent) > 1048576)
            return std::nullopt;
        fault.wrong_length = true;
        fault.length_delta = *announced;
        fault.body_delta = *sent;
    } else if (!wrong.isUndefined() && !wrong.isBool()) {
        return std::nullopt;
    } else if (wrong.toBool()) {
        fault.wrong_length = true;
        fault.length_delta = 1;
    }
    fault.expire = o.value(QStringLiteral("expire")).toBool();
    fault.request_timeout = o.value(QStringLiteral("request_timeout")).toBool();
    fault.drop = o.value(QStringLiteral("drop")).toBool();
    fault.stall = o.value(QStringLiteral("stall")).toBool();
    const auto delay = json_integer(o.value(QStringLiteral("delay_ms")));
    // The clamp keeps the cast within int. It does not let a bad delay through: 700000 becomes
    // 600000 here, but the check below looks at the unclamped number and refuses the rule.
    fault.delay_ms = static_cast<int>(std::clamp<std::int64_t>(delay.value_or(0), 0, 600000));
    for (const QJsonValue &pair : o.value(QStringLiteral("headers")).toArray()) {
        const QJsonArray items = pair.toArray();
        // QJsonArray::at gives an undefined value past the end, so a short pair or an item that is
        // no array reads as empty text here and is refused by the size test below.
        const QByteArray name = items.at(0).toString().toLatin1();
        const QByteArray value = items.at(1).toString().toLatin1();
        // A header that could end the head early is refused, not sent.
        if (items.size() != 2 || name.isEmpty() || name.contains('\r') || name.contains('\n') || name.contains(':')
            || value.contains('\r') || value.contains('\n'))
            return std::nullopt;
        fault.headers.append({ name, value });
    }
    const QJsonValue patch = o.value(QStringLiteral("patch"));
    // A rule fires a positive number of times or carries -1, the count a hold gets by default; 0
    // and lower negatives are refused. Status 0 means no forced status, otherwise it must be 400
    // to 599 or one of the five listed redirects, so 307 passes while 200 and 304 do not. The
    // presence tests on delay_ms, headers and patch catch mistyped values that the lenient reads
    // above turned into defaults. An expire rule makes sense for object_get alone.
    if (!object_route(fault.route) || fault.times == 0 || fault.times < -1
        || (fault.status != 0 && (fault.status < 400 || fault.status > 599)
            && fault.status != 301 && fault.status != 302 && fault.status != 303
            && fault.status != 307 && fault.status != 308)
        || (o.contains(QStringLiteral("delay_ms")) && (!delay || *delay < 0 || *delay > 600000))
        || (o.contains(QStringLiteral("headers")) && !o.value(QStringLiteral("headers")).isArray())
        || (!patch.isUndefined() && !patch.isObject())
        || (fault.expire && fault.route != QLatin1String("object_get")))
        return std::nullopt;
    fault.patch = patch.toObject();
    return fault;
}

} // namespace

// The range is checked by control_cloud_data before the call; a caller in process passes its
// number straight to the store.
void DevService::set_cloud_rate_limit(std::int64_t bytes_per_second)
{
    QMutexLocker lock(&mutex_);
    cloud_->store->set_rate_limit(bytes_per_second);
}

// Overrides what a background transfer reports and can fail some of its segments. False means the
// transfer is unknown or not a background one, and nothing has changed then.
bool DevService::force_cloud_progress(const QJsonObject &body)
{
    QMutexLocker lock(&mutex_);
    auto transfer = cloud_->transfers.find(body.value(QStringLiteral("transfer_id")).toString());
    if (transfer == cloud_->transfers.end() || !transfer->background())
        return false;
    // Clearing comes before the new values are read, so one body can drop the old overrides and
    // set fresh ones.
    if (body.value(QStringLiteral("clear")).toBool()) {
        transfer->forced_status.clear();
        transfer->handoff_refused = false;
    }
    if (body.contains(QStringLiteral("status")))
        transfer->forced_status = body.value(QStringLiteral("status")).toString();
    // Any value other than "refuse" turns the refusal off again; leaving the key out keeps it as
    // it is.
    if (body.contains(QStringLiteral("handoff")))
        transfer->handoff_refused = body.value(QStringLiteral("handoff")).toString() == QLatin1String("refuse");
    // Failed segments are really marked failed, so the counts and lists agree.
    const std::int64_t failed = json_integer(body.value(QStringLiteral("failed_segments"))).value_or(0);
    // The count runs across the files of the transfer, not per file. Segments that have failed
    // already are skipped without being counted, so two calls with failed_segments 2 mark four in
    // all when there are enough. With too few left, it marks those and still succeeds.
    std::int64_t marked = 0;
    for (Cloud::File &file : transfer->files) {
        for (auto it = file.segments.begin(); it != file.segments.end() && marked < failed; ++it) {
            if (it->state == QLatin1String("failed"))
                continue;
            // The object goes along with the state, so a failed segment leaves no bytes behind.
            // The result is not looked at, as a segment may have had no object yet.
            cloud_->store->remove(DevCloudObjectStore::object_path(transfer->id, file.file_id, it.key()));
            it->state = QStringLiteral("failed");
            ++marked;
        }
    }
    return true;
}

// Damages the stored bytes at the offset. Without announce_damaged the segment keeps its old
// sha512, so hash and bytes disagree; with it, the hash is taken again from the damaged object and
// written to the record.
bool DevService::damage_cloud_object(const QString &transfer_id, const QString &file_id,
    std::int64_t index, std::int64_t offset, bool announce_damaged)
{
    QMutexLocker lock(&mutex_);
    const QString path = DevCloudObjectStore::object_path(transfer_id, file_id, index);
    if (!cloud_->store->damage(path, offset))
        return false;
    if (!announce_damaged)
        return true;
    // The inventory and grants then name the damaged bytes, so only the frame's tag can tell.
    QCryptographicHash digest(QCryptographicHash::Sha512);
    // The object is hashed piece by piece after the damage; doing it earlier would record the hash
    // of the intact bytes.
    if (!cloud_->store->read_object(path, [&digest](const QByteArray &piece) { digest.addData(piece); }))
        return false;
    auto transfer = cloud_->transfers.find(transfer_id);
    if (transfer == cloud_->transfers.end())
        return false;
    for (Cloud::File &file : transfer->files) {
        // A file with another id yields end(), so the loop passes over it without a separate
        // branch.
        auto segment = file.file_id == file_id ? file.segments.find(index) : file.segments.end();
        if (segment != file.segments.end()) {
            segment->sha512 = QString::fromLatin1(digest.result().toHex());
            return true;
        }
    }
    return false;
}

bool DevService::hold_cloud_inventory(const QString &transfer_id, std::int64_t after_segment)
{
    QMutexLocker lock(&mutex_);
    // -1 is the lowest position accepted, one below the first possible segment index.
    if (!cloud_->transfers.contains(transfer_id) || after_segment < -1)
        return false;
    cloud_->inventory_holds.insert(transfer_id, after_segment);
    return true;
}

bool DevService::order_cloud_inventory(const QString &transfer_id, const QString &order, quint32 seed)
{
    QMutexLocker lock(&mutex_);
    auto transfer = cloud_->transfers.find(transfer_id);
    if (transfer == cloud_->transfers.end()
        || (order != QLatin1String("reverse") && order != QLatin1String("seeded")))
        return false;
    // Committed segments get new sequences, still increasing and never reused, in the new order.
    std::mt19937 generator(seed);
    // One generator serves the files in turn, so the order drawn for a later file depends on how
    // many committed segments came before it.
    for (Cloud::File &file : transfer->files) {
        std::vector<std::int64_t> committed;
        for (auto s = file.segments.cbegin(); s != file.segments.cend(); ++s) {
            if (s->state == QLatin1String("committed"))
                committed.push_back(s.key());
        }
        // Sorting first makes the starting order independent of how the container walks its keys;
        // without it the same seed could give different results.
        std::sort(committed.begin(), committed.end());
        if (order == QLatin1String("reverse"))
            std::reverse(committed.begin(), committed.end());
        else
            std::shuffle(committed.begin(), committed.end(), generator);
        // Numbers are drawn from the transfer's own counter. With committed segments 0, 1, 2 and
        // next_sequence 10, "reverse" gives segment 2 the number 10, segment 1 gets 11, segment 0
        // gets 12, and the counter stands at 13.
        for (const std::int64_t index : committed)
            file.segments[index].sequence = transfer->next_sequence++;
    }
    return true;
}

// Takes away the bytes but leaves the segment record alone, so a committed segment stays committed
// while cloud_transfer shows object_present as false. fail_cloud_segment changes both.
bool DevService::lose_cloud_object(const QString &transfer_id, const QString &file_id, std::int64_t index)
{
    QMutexLocker lock(&mutex_);
    return cloud_->store->remove(DevCloudObjectStore::object_path(transfer_id, file_id, index));
}

// Succeeds when the segment record exists, whether or not an object was stored for it.
bool DevService::fail_cloud_segment(const QString &transfer_id, const QString &file_id, std::int64_t index)
{
    QMutexLocker lock(&mutex_);
    auto transfer = cloud_->transfers.find(transfer_id);
    if (transfer == cloud_->transfers.end())
        return false;
    for (Cloud::File &file : transfer->files) {
        auto segment = file.file_id == file_id ? file.segments.find(index) : file.segments.end();
        if (segment == file.segments.end())
            continue;
        cloud_->store->remove(DevCloudObjectStore::object_path(transfer_id, file_id, index));
        segment->state = QStringLiteral("failed");
        return true;
    }
    return false;
}

// An empty result means "not handled here", and control_cloud then tries its own names. The path
// prefix must have been checked by the caller, since it is cut off here by length alone.
std::optional<DevReply> DevService::control_cloud_data(const DevRequest &request)
{
    static const QString prefix = QStringLiteral("/__dev/cloud/");
    const QString name = request.path.mid(prefix.size());
    // Wrong methods and unreadable bodies are passed back too, so control_cloud gives the 405 or
    // 400 answer for both sides.
    if (request.method != "POST")
        return std::nullopt;
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject body = document.object();
    const QString transfer_id = body.value(QStringLiteral("transfer_id")).toString();
    const QString file_id = body.value(QStringLiteral("file_id")).toString();
    const auto index = json_integer(body.value(QStringLiteral("segment_index")));
    const QString route = body.value(QStringLiteral("route")).toString();

    if (name == QLatin1String("faults")) {
        // A body without "rules" is itself the single rule.
        const QJsonArray rules = body.contains(QStringLiteral("rules")) ? body.value(QStringLiteral("rules")).toArray()
                                                                        : QJsonArray { body };
        bool objects = false;
        // One object route is enough to claim the whole batch. A batch that mixes in a route of
        // the other side is then refused, because object_fault_from accepts object routes alone.
        for (const QJsonValue &rule : rules)
            objects = objects || object_route(rule.toObject().value(QStringLiteral("route")).toString());
        if (!objects)
            return std::nullopt; // the control side's rules, selectors included
        // Rules are parsed in full before the first is added, so a bad one at the end leaves the
        // store unchanged.
        QList<DevCloudObjectFault> parsed;
        for (const QJsonValue &rule : rules) {
            const auto fault = object_fault_from(rule.toObject());
            if (!fault)
                return data_surface_invalid_request();
            parsed.append(*fault);
        }
        QMutexLocker lock(&mutex_);
        for (const DevCloudObjectFault &fault : std::as_const(parsed))
            cloud_->store->add_fault(fault);
        return json_reply(200, {});
    }
    if (name == QLatin1String("hold") && body.contains(QStringLiteral("direction"))) {
        const QString direction = body.value(QStringLiteral("direction")).toString();
        const auto after = json_integer(body.value(QStringLiteral("after_segments")));
        // The size test allows exactly transfer_id, direction and after_segments, so a stray or
        // misspelt key is refused.
        if ((direction != QLatin1String("upload") && direction != QLatin1String("download")) || !after || *after < 0
            || body.size() != 3)
            return data_surface_invalid_request();
        QMutexLocker lock(&mutex_);
        if (!cloud_->transfers.contains(transfer_id))
            return error_reply(404, QStringLiteral("not_found"));
        // The hold is stored under the route that hands out access for that direction: "upload"
        // with after_segments 2 becomes an "authorize" hold with the count 2.
        cloud_->segment_holds.append({ transfer_id,
            direction == QLatin1String("upload") ? QStringLiteral("authorize") : QStringLiteral("download_grant"),
            static_cast<std::int64_t>(*after) });
        return json_reply(200, {});
    }
    if (name == QLatin1String("hold") && route == QLatin1String("inventory")) {
        const auto after = json_integer(body.value(QStringLiteral("after_segment")));
        if (!after || body.size() != 3)
            return data_surface_invalid_request();
        // The lock is not held here, as hold_cloud_inventory takes it.
        return hold_cloud_inventory(transfer_id, *after) ? json_reply(200, {})
                                                          : error_reply(404, QStringLiteral("not_found"));
    }
    if (name == QLatin1String("inventory-order")) {
        const QString order = body.value(QStringLiteral("order")).toString();
        const auto seed = json_integer(body.value(QStringLiteral("seed")));
        const bool seeded = order == QLatin1String("seeded");
        // A seed belongs to "seeded" and is refused with "reverse", hence three keys or two. The
        // upper limit 0xffffffff is the largest quint32, so the cast below loses nothing.
        if ((seeded && (!seed || *seed < 0 || *seed > 0xffffffffLL))
            || (!seeded && body.contains(QStringLiteral("seed"))) || body.size() != (seeded ? 3 : 2))
            return data_surface_invalid_request();
        if (order != QLatin1String("reverse") && !seeded)
            return data_surface_invalid_request();
        return order_cloud_inventory(transfer_id, order, seeded ? quint32(*seed) : 0)
            ? json_reply(200, {})
            : error_reply(404, QStringLiteral("not_found"));
    }
    if (name == QLatin1String("hold") && (object_route(route) || route == QLatin1String("background"))) {
        QMutexLocker lock(&mutex_);
        if (route == QLatin1String("background")) {
            if (!cloud_->transfers.contains(transfer_id))
                return error_reply(404, QStringLiteral("not_found"));
            cloud_->held_background.append(transfer_id);
            return json_reply(200, {});
        }
        // An object hold is an ordinary fault rule with defaults filled in: {"route":
        // "object_get"} becomes times -1 and after_bytes 0. It then goes through the same checks
        // as a posted fault.
        QJsonObject rule = body;
        rule.insert(QStringLiteral("times"), body.value(QStringLiteral("times")).toInt(-1));
        if (!rule.contains(QStringLiteral("after_bytes")))
            rule.insert(QStringLiteral("after_bytes"), 0);
        const auto fault = object_fault_from(rule);
        if (!fault)
            return data_surface_invalid_request();
        cloud_->store->add_fault(*fault);
        return json_reply(200, {});
    }
    if (name == QLatin1String("release"))
        return std::nullopt; // the control side releases every hold, these included
    if (name == QLatin1String("progress")) {
        if (!force_cloud_progress(body))
            return error_reply(404, QStringLiteral("not_found"));
        return json_reply(200, {});
    }
    if (name == QLatin1String("process")) {
        const auto steps = json_integer(body.value(QStringLiteral("steps")));
        if (!steps || *steps < 1 || *steps > 1000)
            return data_surface_invalid_request();
        // The transfer id is not checked here, so the answer is 200 whatever process_cloud finds.
        process_cloud(transfer_id, static_cast<int>(*steps));
        return json_reply(200, {});
    }
    if (name == QLatin1String("objects/damage") || name == QLatin1String("objects/lose")
        || name == QLatin1String("segments/fail")) {
        if (!index)
            return data_surface_invalid_request();
        bool done = false;
        if (name == QLatin1String("objects/damage")) {
            const auto offset = json_integer(body.value(QStringLiteral("offset")));
            const QJsonValue announce = body.value(QStringLiteral("announce"));
            // "authorized" means the same as leaving the key out: the record keeps the hash it
            // had. "flipped" has the hash taken again from the damaged bytes.
            if (!announce.isUndefined() && announce != QJsonValue(QStringLiteral("flipped"))
                && announce != QJsonValue(QStringLiteral("authorized")))
                return data_surface_invalid_request();
            done = offset
                && damage_cloud_object(transfer_id, file_id, *index, *offset,
                    announce == QJsonValue(QStringLiteral("flipped")));
        } else if (name == QLatin1String("objects/lose")) {
            done = lose_cloud_object(transfer_id, file_id, *index);
        } else {
            done = fail_cloud_segment(transfer_id, file_id, *index);
        }
        return done ? json_reply(200, {}) : error_reply(404, QStringLiteral("not_found"));
    }
    if (name == QLatin1String("rate-limit")) {
        // A whole number of bytes a second, 0 lifting the cap; anything else changes nothing.
        constexpr std::int64_t kMaxRate = std::int64_t { 1 } << 40;
        const auto rate = json_integer(body.value(QStringLiteral("bytes_per_second")));
        if (!rate || *rate < 0 || *rate > kMaxRate || body.size() != 1)
            return data_surface_invalid_request();
        set_cloud_rate_limit(*rate);
        return json_reply(200, {});
    }
    // Names not matched above, such as a hold on a route of the other side, go back to
    // control_cloud.
    return std::nullopt;
}

} // namespace vorlen::devservice
