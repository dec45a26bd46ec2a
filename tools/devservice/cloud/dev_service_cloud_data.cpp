/*
 * Answers the segment-level routes of cloud transfers: upload authorization, upload reports,
 * progress, inventory and download grants, plus the confirmations that arrive at each region's
 * edge listener. A segment moves from authorized to committed either through a confirmation or, in
 * background mode, through repeated processing steps. Both ways have the stored object hashed on a
 * store worker without the service mutex, then look the segment up again under the lock before
 * they apply the verdict. Methods ending in _locked expect the caller to hold that mutex. Commits
 * draw their sequence from one counter per transfer, which the inventory uses as its cursor.
 */
#include "devservice/cloud/dev_cloud_data.h"
#include "devservice/cloud/dev_cloud_values.h"
#include "devservice/cloud/dev_service_cloud.h"
#include "devservice/core/dev_http_listener.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/core/dev_service_state.h"
#include "devservice/relay/dev_service_relay.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <future>
#include <utility>

namespace vorlen::devservice {

using namespace cloud_values;

namespace {

// The trailing slash matters: code below cuts this many characters off a path and takes what comes
// up to the next slash as the transfer id.
const QString kCollection = QStringLiteral("/api/v1/cloud-transfers/");
// Appended to a region code to name that region's edge listener, and cut off again to get the
// region back, so "EU/edge" stands for the edge of "EU".
const QString kEdgeSuffix = QStringLiteral("/edge");
// Largest after_segment the progress cursor accepts; a larger one is refused as a bad cursor
// instead of giving an empty page.
constexpr std::int64_t kMaxAfterSegment = 4294967295;
// The states between a reported upload and its commit, in the order a background step walks them.
// "authorized", "failed" and "needs_upload" are left out because the sender still has to act on
// those.
const QStringList kPendingStates
    = { QStringLiteral("queued"), QStringLiteral("verifying"), QStringLiteral("committing") };

// Tells whether the service counts a segment as received. Sealing, progress totals, repeated
// upload reports and digest conflicts all rest on this one test, so a new state has to be placed
// on the right side of it.
bool staged_or_committed(const QString &state)
{
    return kPendingStates.contains(state) || state == QLatin1String("committed");
}

DevReply cloud_data_invalid_request(const QString &message = QString())
{
    return error_reply(400, QStringLiteral("invalid_request"), message);
}

// "segments/<file>/<index>/<action>" of a transfer path: file id, index text and action.
std::optional<std::tuple<QString, QString, QString>> segment_parts(const QString &rest)
{
    // Empty parts are kept, so a trailing slash makes five parts and the path is refused.
    // "segments/f1/3/authorize" gives "f1", "3" and "authorize"; the index stays text because
    // callers differ in how strictly they read it.
    const QStringList parts = rest.split(QLatin1Char('/'));
    if (parts.size() != 4 || parts.at(0) != QLatin1String("segments"))
        return std::nullopt;
    return std::make_tuple(parts.at(1), parts.at(2), parts.at(3));
}

// The transfer path's remainder after the id, or nothing outside the collection.
std::optional<QString> rest_of(const QString &path)
{
    if (!path.startsWith(kCollection))
        return std::nullopt;
    // The search starts after the collection prefix, so the slash found is the one that ends the
    // id. "/api/v1/cloud-transfers/t1/upload-progress" gives "upload-progress", while a path that
    // stops at the id gives nothing.
    const qsizetype slash = path.indexOf(QLatin1Char('/'), kCollection.size());
    if (slash < 0)
        return std::nullopt;
    return path.mid(slash + 1);
}

} // namespace

// Maps a path remainder to the route name that answer_cloud_data switches on and to the one method
// the route takes. An empty result means that the path is not a data route.
std::optional<std::pair<QString, QByteArray>> cloud_data_route(const QString &rest, const DevRequest &request)
{
    if (rest == QLatin1String("upload-progress"))
        return std::make_pair(QStringLiteral("upload_progress"), QByteArray("GET"));
    // The segment inventory shares its path with the final inventory and is told by its query.
    if (rest == QLatin1String("inventory") && !request.query.isEmpty())
        return std::make_pair(QStringLiteral("inventory"), QByteArray("GET"));
    // The file id and the index are not validated here; a malformed one still picks the route and
    // is refused when that route is answered.
    const auto parts = segment_parts(rest);
    if (!parts)
        return std::nullopt;
    const QString &action = std::get<2>(*parts);
    if (action == QLatin1String("authorize"))
        return std::make_pair(QStringLiteral("authorize"), QByteArray("POST"));
    if (action == QLatin1String("uploaded"))
        return std::make_pair(QStringLiteral("uploaded"), QByteArray("POST"));
    if (action == QLatin1String("download-grant"))
        return std::make_pair(QStringLiteral("download_grant"), QByteArray("POST"));
    return std::nullopt;
}

// These must stay equal to the names cloud_data_route returns, underscores included. The list is
// built on first use and lives as long as the program, so handing out a reference is fine.
const QStringList &cloud_data_route_names()
{
    static const QStringList names = { QStringLiteral("authorize"), QStringLiteral("uploaded"),
        QStringLiteral("upload_progress"), QStringLiteral("inventory"),
        QStringLiteral("download_grant") };
    return names;
}

// Decides whether a fault aimed at a file, a segment or both applies to a request. An empty file
// id and a negative index are wildcards: file "f1" with index -1 hits each segment route of f1.
bool cloud_data_fault_matches(const QString &file_id, std::int64_t segment_index, const DevRequest &request)
{
    // With both wildcards the path is not looked at, so such a fault also fits routes that name no
    // segment, like upload-progress.
    if (file_id.isEmpty() && segment_index < 0)
        return true;
    const auto rest = rest_of(request.path);
    const auto parts = rest ? segment_parts(*rest) : std::nullopt;
    if (!parts) {
        // The inventory names its file in the query.
        if (!file_id.isEmpty() && segment_index < 0 && rest == QLatin1String("inventory")) {
            const auto items = query_items(request.query);
            return items && items->contains({ QStringLiteral("file_id"), file_id });
        }
        return false;
    }
    // The index is compared as text with its plain decimal form, so a fault on segment 7 matches
    // "7" but not "07".
    return (file_id.isEmpty() || std::get<0>(*parts) == file_id)
        && (segment_index < 0 || std::get<1>(*parts) == QString::number(segment_index));
}

bool cloud_data_edge_region(const QString &region)
{
    return region.endsWith(kEdgeSuffix);
}

// Checks whether a background transfer may be sealed. The caller passes a function that feeds each
// segment's state to the visitor it is given. A state that is never fed counts as fine, so the
// caller must also report segments that have no record yet.
std::optional<DevReply> cloud_background_seal_refusal(
    bool handoff_refused, const std::function<void(const std::function<void(const QString &)> &)> &states)
{
    bool complete = true;
    states([&complete](const QString &state) {
        complete = complete && staged_or_committed(state);
    });
    // Missing segments are reported before a refused hand-off, so a sender hears of the refusal
    // only once its uploads are in.
    if (!complete)
        return error_reply(409, QStringLiteral("cloud_transfer_incomplete"));
    if (handoff_refused)
        return error_reply(409, QStringLiteral("cloud_handoff_refused"));
    return std::nullopt;
}

// Works out which frames a segment covers and its sizes before and after encryption. With
// 2,500,000 bytes and 2 frames per segment there are 3 frames: segment 0 holds frames 0 and 1,
// 2,097,152 plain and 2,097,208 stored bytes; segment 1 holds frame 2, 402,848 plain and 402,876
// stored bytes, and ends the file; segment 2 has no layout.
std::optional<DevCloudSegmentLayout> cloud_segment_layout(
    std::int64_t logical_bytes, int frames_per_segment, std::int64_t index)
{
    // Rounded up, so a partly filled last frame counts as one. An empty file has 0 frames, and
    // then not even segment 0 has a layout.
    const std::int64_t frames = (logical_bytes + kCloudFrameBytes - 1) / kCloudFrameBytes;
    DevCloudSegmentLayout layout;
    layout.first_frame = index * frames_per_segment;
    // Past this line at least one frame remains, so the frame count and the plaintext size below
    // are both positive.
    if (index < 0 || frames_per_segment <= 0 || layout.first_frame >= frames)
        return std::nullopt;
    layout.frame_count = std::min<std::int64_t>(frames_per_segment, frames - layout.first_frame);
    // Only the file's last frame can be short, so the size is the smaller of the bytes left in the
    // file and the full capacity of the segment's frames.
    layout.plaintext_bytes = std::min(logical_bytes - layout.first_frame * kCloudFrameBytes,
        layout.frame_count * kCloudFrameBytes);
    layout.ciphertext_bytes = layout.plaintext_bytes + layout.frame_count * kCloudFrameOverheadBytes;
    layout.last_of_file = layout.first_frame + layout.frame_count == frames;
    return layout;
}

namespace {

// The stored object checked again as the edge does: size, SHA-512 and every frame header
// (magic, version 2, absolute index, length, the final flag only on the file's last frame).
bool object_matches(const DevCloudObjectStore &store, const QString &path, std::int64_t logical_bytes,
    const DevCloudSegmentLayout &layout, const QString &sha512)
{
    const auto object = store.object(path);
    // The size is compared first because it needs no read of the contents; a truncated or
    // oversized object is turned away before it is hashed.
    if (!object || object->size != layout.ciphertext_bytes)
        return false;
    // The digest is fed piece by piece while the object is read, and a read that fails counts as a
    // mismatch.
    DevStreamHash hash(DevStreamHash::Sha512);
    if (!store.read_object(path, [&hash](const QByteArray &piece) { hash.add(piece); }) || hash.hex() != sha512)
        return false;
    // A second pass reads only the frame headers, seeking over the encrypted contents in between.
    QFile file(store.file_of(path));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const std::int64_t frames = (logical_bytes + kCloudFrameBytes - 1) / kCloudFrameBytes;
    std::int64_t offset = 0;
    for (std::int64_t k = 0; k < layout.frame_count; ++k) {
        const std::int64_t frame = layout.first_frame + k;
        // Full frames give 1,048,576. The last frame of a 2,500,000-byte file gives 2,500,000 - 2
        // * 1,048,576 = 402,848.
        const std::int64_t length = std::min(kCloudFrameBytes, logical_bytes - frame * kCloudFrameBytes);
        if (!file.seek(offset))
            return false;
        // The header as checked here: two magic bytes, version, final flag, then the frame index
        // at offset 4 and the plaintext length at offset 8, both big-endian. A short read means
        // that the object ends too early.
        const QByteArray head = file.read(12);
        if (head.size() != 12)
            return false;
        // Each byte goes through unsigned char first, since a plain char may be signed and a byte
        // of 0x80 or more would otherwise be sign-extended into the upper bits.
        const auto be32 = [&head](int at) {
            return (static_cast<std::uint32_t>(static_cast<unsigned char>(head[at])) << 24)
                | (static_cast<std::uint32_t>(static_cast<unsigned char>(head[at + 1])) << 16)
                | (static_cast<std::uint32_t>(static_cast<unsigned char>(head[at + 2])) << 8)
                | static_cast<std::uint32_t>(static_cast<unsigned char>(head[at + 3]));
        };
        // Measured against the whole file, not the segment, so the last frame of a middle segment
        // must not carry the flag.
        const bool final = frame == frames - 1;
        if (head[0] != 'V' || head[1] != 'F' || head[2] != 2 || head[3] != (final ? 1 : 0)
            || be32(4) != static_cast<std::uint32_t>(frame) || be32(8) != static_cast<std::uint32_t>(length))
            return false;
        // The stored frame is longer than its plaintext by the fixed overhead, which includes the
        // header just read.
        offset += length + kCloudFrameOverheadBytes;
    }
    return offset == layout.ciphertext_bytes;
}

// Lets the inventory's cursor go out as a JSON number or as a decimal string, depending on a
// setting. The cast to qint64 picks one QJsonValue constructor where std::int64_t is a different
// integer type.
QJsonValue number_or_text(std::int64_t value, bool text)
{
    return text ? QJsonValue(QString::number(value)) : QJsonValue(static_cast<qint64>(value));
}

} // namespace

// Starts the object store and one edge listener per region, and hooks the store up to the
// service's clock and log. The objects folder has to be set before this call, because the store is
// built with it here.
void DevService::start_cloud_data_locked(const QHostAddress &address)
{
    Cloud &c = *cloud_;
    c.store = std::make_unique<DevCloudObjectStore>(c.objects_folder);
    // A store that fails to start is dropped, which leaves cloud_object_store_url returning an
    // empty URL.
    if (!c.store->start(address)) {
        c.store.reset();
        return;
    }
    // The store reads the same shifted clock that grants and transfers are judged by, so a signed
    // URL and the grant issued with it run out together.
    c.store->set_clock([this] {
        QMutexLocker lock(&mutex_);
        return product_clock() + cloud_->clock_offset;
    });
    // Moves the service's clock forward to a given expiry instead of changing the URL. At 1000
    // with an expiry of 1600 the offset grows by 600; an expiry already passed changes nothing, so
    // the clock is never set back. The shift is shared, so other grants, sessions and transfers
    // age with it.
    c.store->set_expirer([this](std::int64_t expires_at) {
        QMutexLocker lock(&mutex_);
        const std::int64_t now = product_clock() + cloud_->clock_offset;
        if (now < expires_at)
            cloud_->clock_offset += expires_at - now;
    });
    // A plain pointer will do for the observer, since the observer is held by the store it points
    // to.
    DevCloudObjectStore *store = c.store.get();
    // Called by the store about its requests. It takes the mutex itself, logs the request, and
    // adds it to the counters of the segment the path names.
    c.store->set_observer([this, store](const DevCloudObjectEvent &event) {
        static const QRegularExpression pattern(QStringLiteral("^/objects/([^/]+)/([^/]+)/([0-9]+)$"));
        const auto match = pattern.match(event.path);
        QMutexLocker lock(&mutex_);
        // Run under the mutex and ahead of everything below, so the etag lookup further down comes
        // after the commit.
        if (event.commit)
            event.commit();
        const QString route = event.path.startsWith(QLatin1String("/__dev/blob/"))
            ? QStringLiteral("blob")
            : event.method == "PUT" ? QStringLiteral("object_put") : QStringLiteral("object_get");
        // Object requests join the log without their bodies.
        cloud_->log.append({ route, QStringLiteral("objects"), QString::fromLatin1(event.method),
            match.captured(1), event.status, event.cookie, event.authorization, QString() });
        // The log entry is already written at this point, so requests for blobs or unknown
        // transfers are logged too but touch no counters.
        auto transfer = cloud_->transfers.find(match.captured(1));
        if (!match.hasMatch() || transfer == cloud_->transfers.end())
            return;
        // A path whose file or segment has no record finds nothing here and leaves the counters
        // alone; in particular it does not create a segment.
        for (Cloud::File &file : transfer->files) {
            auto segment = file.file_id == match.captured(2)
                ? file.segments.find(match.captured(3).toLongLong())
                : file.segments.end();
            if (segment == file.segments.end())
                continue;
            // A 412 on a PUT means that an object was already there; on another method it means
            // that If-Match named a different etag. The same refused PUT is counted under puts as
            // well.
            if (event.status == 412)
                (event.method == "PUT" ? segment->put_refusals_412 : segment->get_refusals_412) += 1;
            // Attempts are counted whatever their status, but the etag is taken over only when the
            // store kept the bytes, so a refused PUT does not disturb the etag already recorded.
            if (event.method == "PUT") {
                segment->puts += 1;
                if (event.stored)
                    segment->etag = store->object(event.path).value_or(DevCloudObjectStore::Object {}).etag;
            } else if (event.status == 200) {
                segment->gets += 1;
            }
        }
    });
    // Each region's edge is a listener of its own.
    for (const QString &region : std::as_const(state_->regions)) {
        // The suffixed name is what cloud_data_edge_region and dispatch_cloud_edge recognise,
        // which keeps edge requests apart from those of the region itself.
        auto listener = std::make_unique<DevHttpListener>(this, region + kEdgeSuffix);
        // Port 0 asks the system for a free port, so the real one is known only from the return
        // value, where 0 means failure. The authority and the published origin below are both
        // built from it.
        const quint16 port = listener->listen(address, 0);
        if (port == 0) {
            c.store.reset();
            return;
        }
        listener->set_authority(QStringLiteral("%1:%2").arg(address.toString()).arg(port));
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(address.toString());
        url.setPort(port);
        c.edge_origins.insert(region, url);
        listeners_.push_back(std::move(listener));
    }
    // Queued, so the first step runs from the event loop once this call has returned;
    // schedule_cloud_step takes the mutex, which the caller still holds here.
    QMetaObject::invokeMethod(this, [this] { schedule_cloud_step(); }, Qt::QueuedConnection);
}

// Takes effect when the data side is started; a store that already runs keeps the folder it was
// built with.
void DevService::set_cloud_objects_folder(const QString &folder)
{
    QMutexLocker lock(&mutex_);
    cloud_->objects_folder = folder;
}

QUrl DevService::cloud_object_store_url() const
{
    QMutexLocker lock(&mutex_);
    return cloud_->store ? cloud_->store->origin() : QUrl();
}

// An empty region means the first configured one. The code is upper-cased before the lookup, so
// "eu" finds "EU"; an unknown region gives an empty URL.
QUrl DevService::cloud_edge_url(const QString &region) const
{
    QMutexLocker lock(&mutex_);
    if (state_->regions.isEmpty())
        return {};
    return cloud_->edge_origins.value(region.isEmpty() ? state_->regions.front() : region.toUpper());
}

// Runs one timed step over the transfers and arms the timer for the next. The interval is read
// anew each round, so a changed setting works without a restart.
void DevService::schedule_cloud_step()
{
    int interval = 0;
    {
        QMutexLocker lock(&mutex_);
        interval = cloud_->settings.background_step_ms;
        if (interval > 0)
            step_cloud_locked(QString());
        // Timed steps never wait: their checks land whenever they finish.
        cloud_->launched.clear();
    }
    // With steps off the service only looks again now and then for the setting to change.
    QTimer::singleShot(interval > 0 ? interval : 50, this, [this] { schedule_cloud_step(); });
}

// Runs a given number of steps to their end, for one transfer or, with an empty id, for all. A
// queued segment needs two: the first starts its check and waits until that has set "committing",
// the second commits it.
void DevService::process_cloud(const QString &transfer_id, int steps)
{
    for (int i = 0; i < steps; ++i) {
        std::vector<std::shared_future<void>> launched;
        {
            QMutexLocker lock(&mutex_);
            step_cloud_locked(transfer_id);
            // Taken out under the same lock as the step, so the timed step cannot clear them
            // first. Checks left over from earlier steps are waited for as well.
            launched.swap(cloud_->launched);
        }
        // A step is whole once the checks it started are done; they take the lock themselves.
        for (const std::shared_future<void> &check : launched)
            check.wait();
    }
}

// Starts the hash check of a segment that the caller has just marked "verifying" and "checking".
// The transfer and the file must exist, since the file lookup is dereferenced without a test.
// Whatever the worker needs is copied out first, as it runs without the mutex while the records
// may change.
void DevService::check_segment_locked(const QString &transfer_id, const QString &file_id, std::int64_t index)
{
    Cloud &c = *cloud_;
    const Cloud::Transfer &transfer = c.transfers[transfer_id];
    const Cloud::File &file = *std::find_if(transfer.files.cbegin(), transfer.files.cend(),
        [&file_id](const Cloud::File &f) { return f.file_id == file_id; });
    const QString sha512 = file.segments.value(index).sha512;
    const std::int64_t logical_bytes = file.logical_bytes;
    const auto layout = cloud_segment_layout(logical_bytes, transfer.frames_per_segment, index);
    const QString path = DevCloudObjectStore::object_path(transfer_id, file_id, index);
    // A promise cannot be copied but the job that captures it may have to be, hence the shared
    // pointer.
    auto done = std::make_shared<std::promise<void>>();
    c.launched.push_back(done->get_future().share());
    // Hashed on a store worker, never on the service's thread. The job runs on the store's own
    // thread, so the store outlives it even while the service shuts down.
    DevCloudObjectStore *store = c.store.get();
    store->run_on_worker([this, store, done, transfer_id, file_id, index, sha512, logical_bytes, layout, path] {
        const bool ok = layout && object_matches(*store, path, logical_bytes, *layout, sha512);
        {
            QMutexLocker lock(&mutex_);
            // Looked up afresh by id, because the transfer may have gone while the object was
            // being hashed.
            auto transfer = cloud_->transfers.find(transfer_id);
            if (transfer != cloud_->transfers.end()) {
                for (Cloud::File &f : transfer->files) {
                    auto segment = f.file_id == file_id ? f.segments.find(index) : f.segments.end();
                    if (segment == f.segments.end())
                        continue;
                    // Cleared whatever became of the segment; if it stayed set, a later step would
                    // never start another check.
                    segment->checking = false;
                    // The verdict counts only for the upload that was checked. A segment that was
                    // lost and authorized again with another digest in the meantime keeps its new
                    // state.
                    if (segment->state != QLatin1String("verifying") || segment->sha512 != sha512)
                        continue;
                    if (ok) {
                        segment->state = QStringLiteral("committing");
                    } else {
                        // The upload headers demand that nothing is stored at the path yet, so the
                        // bad object has to go before the sender can put a new one.
                        store->remove(path);
                        segment->state = QStringLiteral("failed");
                    }
                }
            }
        }
        // Set after the lock is released, so whoever waits on the future can take the mutex and
        // find the result in place.
        done->set_value();
    });
}

// Returns a fault that holds back the reply when a hold covers the requested segment, otherwise
// nothing. Holds are not used up here: a repeated request is held again as long as the hold is
// listed.
std::optional<DevFault> DevService::take_cloud_segment_hold_locked(const QString &route, const DevRequest &request)
{
    const auto rest = rest_of(request.path);
    const auto parts = rest ? segment_parts(*rest) : std::nullopt;
    if (!parts || cloud_->segment_holds.isEmpty())
        return std::nullopt;
    const QString transfer_id = request.path.mid(kCollection.size()).section(QLatin1Char('/'), 0, 0);
    bool numeric = false;
    const qlonglong index = std::get<1>(*parts).toLongLong(&numeric);
    if (!numeric)
        return std::nullopt; // the route itself refuses it
    // The first hold on this route and transfer decides. With let_through at 3, segments 0, 1 and
    // 2 of each file pass, and 3 and above are held.
    for (const Cloud::SegmentHold &hold : std::as_const(cloud_->segment_holds)) {
        if (hold.route != route || hold.transfer_id != transfer_id)
            continue;
        // By index, not by arrival: parallel requests reach us in any order.
        if (index >= 0 && index < hold.let_through)
            return std::nullopt;
        DevFault fault;
        fault.hold_reply = true;
        return fault;
    }
    return std::nullopt;
}

// Counts an authorization as in flight and returns the function that ends the count; the caller
// has to run it once the answer is done. Requests that are not counted get an empty function, so
// it must be tested before it is called.
std::function<void()> DevService::track_cloud_request_locked(const QString &region, const DevRequest &request)
{
    if (cloud_data_edge_region(region))
        return {};
    const auto rest = rest_of(request.path);
    const auto parts = rest ? segment_parts(*rest) : std::nullopt;
    if (!parts || std::get<2>(*parts) != QLatin1String("authorize"))
        return {};
    const QString transfer_id = request.path.mid(kCollection.size()).section(QLatin1Char('/'), 0, 0);
    if (!cloud_->transfers.contains(transfer_id))
        return {};
    // The completion keeps its own share and uses its own mutex, so it touches neither the
    // service's mutex nor the cloud state.
    std::shared_ptr<Cloud::InFlight> in_flight = cloud_->in_flight;
    {
        std::lock_guard lock(in_flight->mutex);
        auto &[now, most] = in_flight->authorizations[transfer_id];
        // The peak includes this request. Two overlapping requests give a peak of 2, and it stays
        // 2 when one ends and a third begins, since the completion lowers only the current count.
        most = std::max(most, ++now);
    }
    return [in_flight, transfer_id] {
        std::lock_guard lock(in_flight->mutex);
        in_flight->authorizations[transfer_id].first -= 1;
    };
}

// Hands over the pending confirmation and leaves the slot empty. It must be called before the next
// edge request is dispatched, because dispatch_cloud_edge reads a filled slot as a sign that its
// own reply is deferred.
std::function<void(std::function<void(const DevReply &)>)> DevService::take_deferred_reply()
{
    QMutexLocker lock(&mutex_);
    return std::exchange(cloud_->deferred, {});
}

// Moves each segment of the chosen background transfers on by one step, then completes the
// transfers that are ready. An empty id selects all; revoked and held transfers are passed over.
void DevService::step_cloud_locked(const QString &transfer_id)
{
    Cloud &c = *cloud_;
    const std::int64_t now = product_clock() + c.clock_offset;
    for (Cloud::Transfer &transfer : c.transfers) {
        if (!transfer.background() || transfer.revoked || (!transfer_id.isEmpty() && transfer.id != transfer_id)
            || c.held_background.contains(transfer.id))
            continue;
        for (Cloud::File &file : transfer.files) {
            // In segment order, so commits of one step take their sequences in that order.
            QList<std::int64_t> indexes = file.segments.keys();
            std::sort(indexes.begin(), indexes.end());
            for (const std::int64_t index : std::as_const(indexes)) {
                Cloud::Segment &segment = file.segments[index];
                const QString path = DevCloudObjectStore::object_path(transfer.id, file.file_id, index);
                // A segment whose object vanished before the commit goes back to the sender.
                // "needs_upload" is one of the two states in which authorize accepts an upload
                // again after a hand-off.
                if (kPendingStates.contains(segment.state) && !c.store->object(path)) {
                    segment.state = QStringLiteral("needs_upload");
                    continue;
                }
                // Not an else branch: a queued segment becomes "verifying" and has its check
                // started within the same step.
                if (segment.state == QLatin1String("queued")) {
                    segment.state = QStringLiteral("verifying");
                }
                // A check can outlast several timed steps; the flag keeps them from starting a
                // second one for the same object.
                if (segment.state == QLatin1String("verifying") && !segment.checking) {
                    segment.checking = true;
                    check_segment_locked(transfer.id, file.file_id, index);
                } else if (segment.state == QLatin1String("committing")) {
                    segment.state = QStringLiteral("committed");
                    // The counter belongs to the transfer, so sequences are unique across its
                    // files and a single file's list may have gaps.
                    segment.sequence = transfer.next_sequence++;
                }
            }
        }
        // Everything committed after the hand-off and accounted: the transfer is complete, and
        // the code it was funded by is used up now.
        const int accounting_left = transfer.accounting_pages_left < 0 ? c.settings.accounting_pages
                                                                        : transfer.accounting_pages_left;
        if (transfer.handoff_accepted && !transfer.complete && transfer.every_segment_committed()
            && accounting_left <= 0) {
            transfer.complete = true;
            transfer.upload_completed_at = now;
            // Guarded by the complete flag above, so the code is released once, and one that no
            // longer exists is skipped.
            if (!transfer.auth_code.isEmpty()) {
                auto code = relay_->auth_codes.find(transfer.auth_code);
                if (code != relay_->auth_codes.end())
                    code->released = true;
            }
        }
    }
}

// Answers the five data routes. The shared checks come first: owner, region, revocation, expiry,
// then the receive session for the bearer routes. The caller holds the mutex throughout, since the
// code works on references into the transfer table.
DevReply DevService::answer_cloud_data(
    const QString &region, const DevRequest &request, const QString &guid, const QString &name, std::int64_t now)
{
    Cloud &c = *cloud_;
    const QString rest = rest_of(request.path).value_or(QString());
    const QString id = request.path.mid(kCollection.size()).section(QLatin1Char('/'), 0, 0);
    // The sender's three routes rely on the account session and must come from the owner. The
    // other two are for recipients and check a bearer token instead.
    const bool cookie_route = name == QLatin1String("authorize") || name == QLatin1String("uploaded")
        || name == QLatin1String("upload_progress");
    auto it = c.transfers.find(id);
    // Another account's transfer gets the same answer as an unknown id, so a caller cannot tell
    // that it exists.
    if (it == c.transfers.end() || (cookie_route && it->owner != guid))
        return error_reply(404, QStringLiteral("cloud_transfer_not_found"));
    if (it->home != region) {
        // Only a region the transfer once lived in says that it has moved; other regions answer as
        // if it were unknown.
        if (it->moves.contains(region))
            return error_reply(410, QStringLiteral("cloud_transfer_moved"));
        return error_reply(404, QStringLiteral("cloud_transfer_not_found"));
    }
    // Tested before expiry, so a transfer that is both revoked and expired answers 404.
    if (it->revoked)
        return error_reply(404, QStringLiteral("cloud_transfer_not_found"));
    if (it->expired(now))
        return error_reply(410, QStringLiteral("cloud_transfer_expired"));
    Cloud::Transfer &transfer = *it;

    // The inventory's query is checked first, as the final inventory's is.
    QString file_id_item;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> after;
    if (name == QLatin1String("inventory")) {
        const auto items = query_items(request.query);
        // Exactly three items are required, so a repeated key leaves another one missing. "limit"
        // twice with "after" leaves the file id empty, which the check below refuses.
        if (!items || items->size() != 3)
            return cloud_data_invalid_request(QStringLiteral("query"));
        for (const auto &[key, value] : *items) {
            if (key == QLatin1String("file_id"))
                file_id_item = value;
            else if (key == QLatin1String("limit"))
                limit = canonical_decimal(value);
            else if (key == QLatin1String("after"))
                after = canonical_decimal(value);
            else
                return cloud_data_invalid_request(QStringLiteral("unexpected query item"));
        }
        if (!canonical_uuid(file_id_item) || !limit || *limit < 1 || *limit > 64 || !after
            || *after > kMaxSafeInteger)
            return cloud_data_invalid_request(QStringLiteral("query"));
    }

    if (!cookie_route) {
        // Bearer routes: a live receive session of this transfer opened or renewed here.
        const QString bearer = bearer_token(request);
        // Sessions are keyed by the hash of their token, so the presented token is hashed for the
        // lookup and never compared in plain form.
        const auto session = transfer.sessions.constFind(sha256_hex(bearer.toLatin1()));
        if (bearer.isEmpty() || session == transfer.sessions.constEnd() || session->released
            || now >= session->expires_at || session->region != region)
            return error_reply(401, QStringLiteral("cloud_receive_session_invalid"));
    }

    if (name == QLatin1String("upload_progress")) {
        if (!transfer.background())
            return error_reply(409, QStringLiteral("cloud_upload_mode_mismatch"));
        const auto items = query_items(request.query);
        if (!items)
            return cloud_data_invalid_request();
        std::optional<std::int64_t> after_file;
        std::optional<std::int64_t> after_segment;
        for (const auto &[key, value] : *items) {
            // Malformed text is kept as -1 and not as absent, so it fails the range check below
            // instead of quietly starting from the first page. A repeated key falls through to the
            // refusal.
            if (key == QLatin1String("after_file") && !after_file)
                after_file = canonical_decimal(value).value_or(-1);
            else if (key == QLatin1String("after_segment") && !after_segment)
                after_segment = canonical_decimal(value).value_or(-1);
            else
                return cloud_data_invalid_request(QStringLiteral("unexpected query item"));
        }
        // The cursor is a pair: half of one is refused. The file part must name an existing file,
        // while the segment part may lie beyond the file's last segment.
        if (after_file.has_value() != after_segment.has_value()
            || (after_file && (*after_file < 0 || *after_file >= transfer.files.size()))
            || (after_segment && (*after_segment < 0 || *after_segment > kMaxAfterSegment)))
            return cloud_data_invalid_request(QStringLiteral("cursor"));
        // One limit for two separate lists: a page carries up to this many segments and up to this
        // many files.
        const int limit = std::clamp(c.settings.page_size, 1, 128);
        std::int64_t total_bytes = 0, uploaded_bytes = 0, committed_bytes = 0;
        std::int64_t total_segments = 0, uploaded = 0, pending = 0, failed = 0, needs_upload = 0;
        QJsonArray segments;
        QJsonArray files;
        bool has_more = false;
        bool files_has_more = false;
        // Stays at the file count when every remaining file fits on the page.
        std::int64_t next_file = transfer.files.size();
        const std::int64_t first_file = after_file.value_or(0);
        // The loop runs over the whole transfer on each page, since the totals cover everything;
        // only the two lists are cut to the page.
        for (qsizetype ordinal = 0; ordinal < transfer.files.size(); ++ordinal) {
            const Cloud::File &file = transfer.files.at(ordinal);
            std::int64_t file_uploaded = 0, file_committed = 0;
            total_bytes += file.logical_bytes;
            total_segments += file.segment_count;
            for (std::int64_t index = 0; index < file.segment_count; ++index) {
                const auto found = file.segments.constFind(index);
                // Segments without a record or merely authorized have nothing uploaded, so they
                // show up in total_segments alone.
                if (found == file.segments.constEnd() || found->state == QLatin1String("authorized"))
                    continue;
                const Cloud::Segment &segment = *found;
                if (staged_or_committed(segment.state)) {
                    uploaded += 1;
                    file_uploaded += segment.plaintext_bytes;
                }
                if (segment.state == QLatin1String("committed"))
                    file_committed += segment.plaintext_bytes;
                pending += kPendingStates.contains(segment.state) ? 1 : 0;
                failed += segment.state == QLatin1String("failed") ? 1 : 0;
                needs_upload += segment.state == QLatin1String("needs_upload") ? 1 : 0;
                // Strictly past the cursor, ordered by file and then by index. After the cursor
                // (1, 4) the next candidates are (1, 5) and then (2, 0).
                const bool after = !after_file || ordinal > *after_file
                    || (ordinal == *after_file && index > *after_segment);
                if (!after)
                    continue;
                // Continues instead of breaking off, so that the counters still see the segments
                // that no longer fit.
                if (segments.size() >= limit) {
                    has_more = true;
                    continue;
                }
                segments.append(QJsonObject { { QStringLiteral("file_ordinal"), static_cast<qint64>(ordinal) },
                    { QStringLiteral("segment_index"), static_cast<qint64>(index) },
                    { QStringLiteral("generation"), 1 }, { QStringLiteral("attempt"), 1 },
                    { QStringLiteral("status"), segment.state }, { QStringLiteral("file_id"), file.file_id } });
            }
            uploaded_bytes += file_uploaded;
            committed_bytes += file_committed;
            // The file list starts at the cursor's file itself, not after it, so a file whose
            // segments run on across pages appears again with its totals.
            if (ordinal < first_file)
                continue;
            if (files.size() >= limit) {
                // Keeps the first file left out. With 5 files, a limit of 2 and no cursor, the
                // page lists files 0 and 1 and next_file is 2.
                if (!files_has_more)
                    next_file = ordinal;
                files_has_more = true;
                continue;
            }
            files.append(QJsonObject { { QStringLiteral("file_ordinal"), static_cast<qint64>(ordinal) },
                { QStringLiteral("file_id"), file.file_id },
                { QStringLiteral("total_bytes"), QString::number(file.logical_bytes) },
                { QStringLiteral("uploaded_bytes"), QString::number(file_uploaded) },
                { QStringLiteral("committed_bytes"), QString::number(file_committed) } });
        }
        const bool all_committed = transfer.every_segment_committed();
        // Accounting runs for a settable number of pages once all is committed after the hand-off.
        if (transfer.handoff_accepted && all_committed && transfer.accounting_pages_left < 0)
            transfer.accounting_pages_left = c.settings.accounting_pages;
        const bool accounting = transfer.handoff_accepted && all_committed && transfer.accounting_pages_left > 0;
        if (accounting)
            transfer.accounting_pages_left -= 1;
        // Lets the transfer complete on this page instead of leaving it to the next timed step.
        // The totals above stay right, because everything was committed already.
        if (transfer.handoff_accepted && all_committed && !accounting && !transfer.complete)
            step_cloud_locked(transfer.id);
        QString status;
        // The order sets the priority: a forced "unavailable" hides everything else, and a segment
        // that needs the sender outranks both finishing and completion.
        if (transfer.forced_status == QLatin1String("unavailable"))
            status = QStringLiteral("unavailable");
        else if (failed > 0 || needs_upload > 0)
            status = QStringLiteral("attention_required");
        else if (transfer.handoff_accepted && all_committed && !accounting)
            status = QStringLiteral("complete");
        else if (transfer.handoff_accepted)
            status = QStringLiteral("finalizing");
        else
            status = QStringLiteral("uploading");
        // May be true well before completion: after the hand-off, segments that are still being
        // checked no longer need the sender, but a failed or lost one does.
        const bool safe = transfer.handoff_accepted && failed == 0 && needs_upload == 0
            && status != QLatin1String("unavailable");
        // Byte counts go out as decimal strings, segment counts as JSON numbers.
        QJsonObject page { { QStringLiteral("transfer_id"), transfer.id }, { QStringLiteral("generation"), 1 },
            { QStringLiteral("upload_processing_mode"), QStringLiteral("background_v1") },
            { QStringLiteral("upload_authorization_mode"),
                c.settings.parallel_authorizations ? QStringLiteral("parallel_stable_cookie_v1")
                                                   : QStringLiteral("serial_v1") },
            { QStringLiteral("status"), status }, { QStringLiteral("handoff_accepted"), transfer.handoff_accepted },
            { QStringLiteral("safe_to_close"), safe }, { QStringLiteral("accounting_pending"), accounting },
            { QStringLiteral("total_bytes"), QString::number(total_bytes) },
            { QStringLiteral("uploaded_bytes"), QString::number(uploaded_bytes) },
            { QStringLiteral("committed_bytes"), QString::number(committed_bytes) },
            { QStringLiteral("total_segments"), static_cast<qint64>(total_segments) },
            { QStringLiteral("uploaded_segments"), static_cast<qint64>(uploaded) },
            { QStringLiteral("pending_segments"), static_cast<qint64>(pending) },
            { QStringLiteral("failed_segments"), static_cast<qint64>(failed) },
            { QStringLiteral("files"), files }, { QStringLiteral("files_has_more"), files_has_more },
            { QStringLiteral("next_file"), static_cast<qint64>(next_file) },
            { QStringLiteral("segments"), segments }, { QStringLiteral("has_more"), has_more } };
        return json_reply(200, page);
    }

    if (name == QLatin1String("inventory")) {
        const QString &file_id = file_id_item;
        const auto file = std::find_if(transfer.files.cbegin(), transfer.files.cend(),
            [&file_id](const Cloud::File &f) { return f.file_id == file_id; });
        if (file == transfer.files.cend())
            return error_reply(404, QStringLiteral("cloud_file_not_found"));
        // The sequence comes first in the pair, so a plain sort puts the entries in commit order.
        QList<std::pair<std::int64_t, std::int64_t>> committed; // sequence, index
        const auto held = c.inventory_holds.constFind(transfer.id);
        for (auto s = file->segments.cbegin(); s != file->segments.cend(); ++s) {
            // Sequences start at 1, so a cursor of 0 lists from the beginning.
            if (s->state == QLatin1String("committed") && s->sequence > *after)
                committed.append({ s->sequence, s.key() });
        }
        std::sort(committed.begin(), committed.end());
        // Held: the listing stops before the first segment past the hold, so no cursor ever
        // passes a sequence it has not shown.
        if (held != c.inventory_holds.constEnd()) {
            // Cuts at the first offending entry instead of filtering. With a hold of 2 and commits
            // (1, index 0), (2, index 5), (3, index 1), only the first is listed; showing sequence
            // 3 would carry the cursor past 2, and index 5 would never appear.
            const auto past = std::find_if(committed.begin(), committed.end(),
                [&held](const std::pair<std::int64_t, std::int64_t> &entry) { return entry.second > *held; });
            committed.erase(past, committed.end());
        }
        QJsonArray out;
        // An empty page returns the cursor it was given, so the client can ask again from the same
        // place.
        std::int64_t cursor = *after;
        for (qsizetype i = 0; i < committed.size() && i < *limit; ++i) {
            const Cloud::Segment &segment = file->segments.value(committed.at(i).second);
            out.append(QJsonObject { { QStringLiteral("segment_index"), static_cast<qint64>(committed.at(i).second) },
                { QStringLiteral("sequence"), static_cast<qint64>(segment.sequence) },
                { QStringLiteral("generation"), 1 }, { QStringLiteral("attempt"), 1 },
                { QStringLiteral("expected_ciphertext_size"), static_cast<qint64>(segment.ciphertext_bytes) },
                { QStringLiteral("sha512"), segment.sha512 }, { QStringLiteral("file_id"), file->file_id } });
            cursor = segment.sequence;
        }
        // A background transfer can still commit segments after its seal, so there the list is
        // final only once the transfer is complete.
        const bool finished = transfer.sealed() && (!transfer.background() || transfer.complete);
        // A held inventory is not fully listed, so it is never terminal.
        const bool terminal = finished && held == c.inventory_holds.constEnd() && committed.size() <= *limit;
        return json_reply(200,
            { { QStringLiteral("items"), out }, { QStringLiteral("cursor"), number_or_text(cursor, c.settings.cursor_as_text) },
                { QStringLiteral("terminal"), terminal } });
    }

    // The segment routes.
    if (!request.query.isEmpty())
        return cloud_data_invalid_request(QStringLiteral("unexpected query"));
    // The index is read strictly here. A missing or malformed one stays empty and is answered as
    // an unknown segment, not as a bad request.
    const auto parts = segment_parts(rest);
    const QString file_id = parts ? std::get<0>(*parts) : QString();
    const auto index_value = parts ? canonical_decimal(std::get<1>(*parts)) : std::nullopt;
    const auto file_it = std::find_if(transfer.files.begin(), transfer.files.end(),
        [&file_id](const Cloud::File &f) { return f.file_id == file_id; });
    const auto missing = [] { return error_reply(404, QStringLiteral("cloud_segment_not_found")); };

    if (name == QLatin1String("download_grant")) {
        if (!request.body.isEmpty())
            return cloud_data_invalid_request(QStringLiteral("a grant takes an empty body"));
        if (file_it == transfer.files.end() || !index_value)
            return missing();
        auto segment = file_it->segments.find(*index_value);
        // Recipients learn nothing of a segment's earlier states: until it is committed it looks
        // the same as one that does not exist.
        if (segment == file_it->segments.end() || segment->state != QLatin1String("committed"))
            return missing();
        const QString path = DevCloudObjectStore::object_path(transfer.id, file_id, *index_value);
        const std::int64_t expires_at = now + c.settings.download_grant_lifetime;
        const auto object = c.store->object(path);
        if (!object)
            return missing();
        // Taken from the store at this moment, so the If-Match header handed out names the object
        // that the signed URL will reach.
        segment->etag = object->etag;
        segment->grants += 1;
        return json_reply(200,
            { { QStringLiteral("url"), c.store->signed_url("GET", path, expires_at).toString(QUrl::FullyEncoded) },
                { QStringLiteral("method"), QStringLiteral("GET") },
                { QStringLiteral("authorization_id"), QUuid::createUuid().toString(QUuid::WithoutBraces) },
                { QStringLiteral("object_etag"), segment->etag },
                { QStringLiteral("required_headers"),
                    QJsonObject { { QStringLiteral("if-match"), QStringLiteral("\"%1\"").arg(segment->etag) } } },
                { QStringLiteral("transfer_id"), transfer.id }, { QStringLiteral("file_id"), file_id },
                { QStringLiteral("segment_index"), static_cast<qint64>(*index_value) },
                { QStringLiteral("generation"), 1 }, { QStringLiteral("attempt"), 1 },
                { QStringLiteral("expected_ciphertext_size"), static_cast<qint64>(segment->ciphertext_bytes) },
                { QStringLiteral("sha512"), segment->sha512 }, { QStringLiteral("issued_at"), static_cast<qint64>(now) },
                { QStringLiteral("expires_at"), static_cast<qint64>(expires_at) } });
    }

    // authorize and uploaded take the same body.
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    const QJsonObject body = document.object();
    // The keys must match exactly, so an additional one is refused like a missing one.
    if (error.error != QJsonParseError::NoError || !document.isObject()
        || !has_exactly(body, { QStringLiteral("generation"), QStringLiteral("attempt"), QStringLiteral("sha512") }))
        return cloud_data_invalid_request(QStringLiteral("keys"));
    const auto attempt = json_integer(body.value(QStringLiteral("attempt")));
    const QString sha512 = body.value(QStringLiteral("sha512")).toString();
    // An optional compared with 1 is also unequal when empty, so a missing or non-integer
    // generation is refused here too. The 128 hex digits are the 64 bytes of a SHA-512.
    if (json_integer(body.value(QStringLiteral("generation"))) != 1 || !attempt
        || !body.value(QStringLiteral("sha512")).isString() || !lower_hex(sha512, 128))
        return cloud_data_invalid_request(QStringLiteral("values"));
    // A well-formed attempt other than 1 is a conflict with the service's state, not a malformed
    // request, hence 409.
    if (*attempt != 1)
        return error_reply(409, QStringLiteral("cloud_segment_attempt_mismatch"));
    if (file_it == transfer.files.end() || !index_value || *index_value >= file_it->segment_count)
        return missing();
    const auto layout = cloud_segment_layout(file_it->logical_bytes, transfer.frames_per_segment, *index_value);
    if (!layout)
        return missing();
    const QString path = DevCloudObjectStore::object_path(transfer.id, file_id, *index_value);
    auto existing = file_it->segments.find(*index_value);
    // Worked out before anything is changed; both routes below decide by the state the segment had
    // on arrival.
    const bool held = existing != file_it->segments.end() && staged_or_committed(existing->state);

    if (name == QLatin1String("uploaded")) {
        if (!transfer.background())
            return error_reply(409, QStringLiteral("cloud_upload_mode_mismatch"));
        if (existing == file_it->segments.end())
            return error_reply(409, QStringLiteral("cloud_segment_missing"));
        // A report must repeat the digest the upload was authorized with; a different one needs a
        // new authorization first.
        if (existing->sha512 != sha512)
            return error_reply(409, QStringLiteral("cloud_segment_conflict"));
        // A restarted sender reports what the service already holds.
        if (held) {
            existing->uploaded_reports += 1;
            return json_reply(200, { { QStringLiteral("status"), QStringLiteral("staged") } });
        }
        // Only presence and size are looked at, which keeps the reply quick. Digest and frame
        // headers are checked later by the step that picks up the queued segment.
        const auto object = c.store->object(path);
        if (!object || object->size != layout->ciphertext_bytes)
            return error_reply(409, QStringLiteral("cloud_segment_missing"));
        if (transfer.complete)
            return error_reply(409, QStringLiteral("cloud_transfer_already_sealed"));
        existing->state = QStringLiteral("queued");
        existing->uploaded_reports += 1;
        return json_reply(200, { { QStringLiteral("status"), QStringLiteral("staged") } });
    }

    // authorize: after a background hand-off only what failed or was lost is uploaded again.
    const bool redo = existing != file_it->segments.end()
        && (existing->state == QLatin1String("failed") || existing->state == QLatin1String("needs_upload"));
    // Once sealed, a confirmed-mode transfer takes no more uploads. A background one still takes
    // replacements for failed or lost segments until it is complete.
    if (transfer.sealed() && !(transfer.background() && !transfer.complete && redo))
        return error_reply(409, QStringLiteral("cloud_transfer_already_sealed"));
    // A received segment cannot be swapped for other contents. With the same digest the request
    // goes on and gets a fresh grant while the state stays as it is.
    if (held && existing->sha512 != sha512)
        return error_reply(409, QStringLiteral("cloud_segment_conflict"));
    if (!held) {
        // A failed or lost segment starts over; its object is gone already.
        if (existing != file_it->segments.end() && existing->sha512 != sha512) {
            if (c.store->object(path))
                c.store->remove(path);
        }
        // Reuses the record if there is one, so the counters for the state dump carry on across a
        // new start.
        Cloud::Segment &segment = file_it->segments[*index_value];
        segment.state = QStringLiteral("authorized");
        segment.sha512 = sha512;
        segment.ciphertext_bytes = layout->ciphertext_bytes;
        segment.plaintext_bytes = layout->plaintext_bytes;
        // Looked up again because the insertion above may have moved the table's contents and made
        // the earlier iterator invalid.
        existing = file_it->segments.find(*index_value);
    }
    existing->authorizations += 1;
    // Tells the store the size and digest that belong to this path before the URL for it is given
    // out.
    c.store->expect(path, { layout->ciphertext_bytes, sha512 });
    const QString grant_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString token = random_token(32);
    const std::int64_t expires_at = now + c.settings.upload_grant_lifetime;
    // Only the token's hash is kept; the token itself leaves in this reply. Earlier grants for the
    // same segment stay listed and can still be used until they expire.
    c.grants.insert(grant_id, { transfer.id, file_id, *index_value, sha256_hex(token.toLatin1()), expires_at });
    // Rotation applies only to serial authorizations, since parallel ones count on a stable
    // cookie. The counter advances only when rotation is on: with a setting of 3, the 3rd, 6th and
    // 9th authorization rotate.
    if (!c.settings.parallel_authorizations && c.settings.rotate_cookie_every > 0
        && ++c.authorizations_counted % c.settings.rotate_cookie_every == 0)
        c.rotate_next = true;
    QJsonObject grant { { QStringLiteral("grant_id"), grant_id }, { QStringLiteral("grant_token"), token },
        { QStringLiteral("expires_at"), static_cast<qint64>(expires_at) },
        { QStringLiteral("upload"),
            QJsonObject { { QStringLiteral("url"), c.store->signed_url("PUT", path, expires_at).toString(QUrl::FullyEncoded) },
                { QStringLiteral("method"), QStringLiteral("PUT") },
                { QStringLiteral("expires_at"), static_cast<qint64>(expires_at) },
                { QStringLiteral("expected_ciphertext_size"), static_cast<qint64>(layout->ciphertext_bytes) },
                { QStringLiteral("required_headers"),
                    QJsonObject { { QStringLiteral("content-type"), QStringLiteral("application/octet-stream") },
                        { QStringLiteral("if-none-match"), QStringLiteral("*") } } } } } };
    // Names the edge of the transfer's home region, which is the one whose confirmation route
    // accepts this grant.
    if (c.settings.grant_edge_origin)
        grant.insert(QStringLiteral("edge_origin"), c.edge_origins.value(transfer.home).toString(QUrl::StripTrailingSlash));
    return json_reply(200, grant);
}

// Turns the worker's verdict into the reply to a confirmation. The mutex was free during the
// hashing, so transfer, segment and object are all examined again before anything is committed.
DevReply DevService::finish_confirmation_locked(const QString &transfer_id, const QString &file_id,
    std::int64_t index, const QString &sha512, const QString &etag, const QString &path, bool matched,
    std::int64_t integrity_ms, QJsonObject receipt)
{
    Cloud &c = *cloud_;
    auto transfer = c.transfers.find(transfer_id);
    Cloud::Segment *segment = nullptr;
    if (transfer != c.transfers.end() && !transfer->revoked) {
        for (Cloud::File &file : transfer->files) {
            if (file.file_id == file_id && file.segments.contains(index))
                segment = &file.segments[index];
        }
    }
    // Also covers a transfer that was revoked or removed during the check, and a segment
    // authorized meanwhile with another digest.
    if (!segment || segment->sha512 != sha512)
        return error_reply(409, QStringLiteral("cloud_segment_conflict"));
    // Another confirmation of the same object may have committed it meanwhile.
    if (segment->state == QLatin1String("committed")) {
        receipt.insert(QStringLiteral("status"), QStringLiteral("already_committed"));
        receipt.insert(QStringLiteral("integrity_ms"), static_cast<qint64>(integrity_ms));
        return json_reply(200, receipt);
    }
    const auto object = c.store->object(path);
    // The verdict belongs to the object that was hashed. If that was replaced or removed since,
    // nothing is committed and the client gets a 503.
    if (!object || object->etag != etag)
        return error_reply(503, QStringLiteral("cloud_segment_missing"));
    if (!matched) {
        // Removing the object frees the path for a new upload. The segment's state is left alone,
        // so it can be authorized again.
        c.store->remove(path);
        segment->etag.clear();
        return error_reply(409, QStringLiteral("cloud_segment_integrity_failed"));
    }
    segment->state = QStringLiteral("committed");
    segment->sequence = transfer->next_sequence++;
    // Replaces the etag the receipt was built with, which was read from the segment before the
    // store was asked for the current one.
    receipt.insert(QStringLiteral("object_etag"), etag);
    receipt.insert(QStringLiteral("status"), QStringLiteral("committed"));
    receipt.insert(QStringLiteral("integrity_ms"), static_cast<qint64>(integrity_ms));
    return json_reply(200, receipt);
}

// Picks the first listed fault that fits a confirmation at this edge, counts it down and returns
// it. An edge path carries a grant id only, so transfer, file and segment are found through the
// grant.
std::optional<DevFault> DevService::take_cloud_edge_fault_locked(const QString &region, const DevRequest &request)
{
    const QString home = region.left(region.size() - kEdgeSuffix.size());
    // The path starts with a slash, so section 0 is empty: in "/v1/segments/g1/confirm" section 3
    // is "g1".
    const QString grant_id = request.path.section(QLatin1Char('/'), 3, 3);
    const auto grant = cloud_->grants.constFind(grant_id);
    for (auto it = cloud_->faults.begin(); it != cloud_->faults.end(); ++it) {
        if (it->route != QLatin1String("confirm")
            || (!it->region.isEmpty() && it->region.compare(home, Qt::CaseInsensitive) != 0))
            continue;
        // A fault tied to a transfer, file or segment needs a known grant to compare with; one
        // without such ties also hits unknown grants.
        if ((!it->transfer_id.isEmpty() || !it->file_id.isEmpty() || it->segment_index >= 0)
            && (grant == cloud_->grants.constEnd() || (!it->transfer_id.isEmpty() && it->transfer_id != grant->transfer_id)
                || (!it->file_id.isEmpty() && it->file_id != grant->file_id)
                || (it->segment_index >= 0 && it->segment_index != grant->segment_index)))
            continue;
        // Copied before the countdown, because the erase would leave the iterator pointing at
        // nothing. A count of 2 fires twice and is then removed; a count of 0 is never lowered, so
        // that fault stays.
        const DevFault fault = it->fault;
        if (it->times > 0 && --it->times == 0)
            cloud_->faults.erase(it);
        // Faults that answer or drop the request are logged here, a dropped one with status 0
        // because no reply was sent.
        if (fault.status != 0 || fault.drop)
            cloud_->log.append({ QStringLiteral("confirm"), home, QString::fromLatin1(request.method),
                grant == cloud_->grants.constEnd() ? QString() : grant->transfer_id, fault.drop ? 0 : fault.status,
                carries_session_cookie(request), !request.header_values("Authorization").isEmpty(),
                sha256_hex(request.body) });
        return fault;
    }
    return std::nullopt;
}

// Answers a confirmation at a region's edge, or returns nothing when the request came in
// elsewhere. It takes no lock itself although it reads and changes the cloud state, so the caller
// has to hold the mutex.
std::optional<DevReply> DevService::dispatch_cloud_edge(const QString &region, const DevRequest &request)
{
    if (!cloud_data_edge_region(region))
        return std::nullopt;
    Cloud &c = *cloud_;
    const QString home = region.left(region.size() - kEdgeSuffix.size());
    const std::int64_t now = product_clock() + c.clock_offset;
    static const QRegularExpression pattern(QStringLiteral("^/v1/segments/([^/]+)/confirm$"));
    const auto match = pattern.match(request.path);
    const QString grant_id = match.captured(1);
    QString logged_id;
    // A lambda, so that each early refusal still passes the single log entry at the end.
    const auto answer = [&]() -> DevReply {
        if (!match.hasMatch())
            return error_reply(404, QStringLiteral("not_found"));
        if (request.method != "POST")
            return error_reply(405, QStringLiteral("method_not_allowed"));
        // The edge works on the grant token alone and refuses a request that also carries the
        // session cookie.
        if (carries_session_cookie(request))
            return error_reply(400, QStringLiteral("unexpected_credentials"));
        const auto grant = c.grants.constFind(grant_id);
        const QString bearer = bearer_token(request);
        // An unknown grant and a wrong token get the same answer, so grant ids cannot be probed.
        if (grant == c.grants.constEnd() || bearer.isEmpty() || sha256_hex(bearer.toLatin1()) != grant->token_hash)
            return error_reply(403, QStringLiteral("cloud_grant_invalid"));
        // Set only after the token has matched, so the log names a transfer only for callers who
        // held its grant.
        logged_id = grant->transfer_id;
        if (!request.query.isEmpty() || request.body.trimmed() != "{}")
            return cloud_data_invalid_request(QStringLiteral("the body is {}"));
        if (media_type(request) != QLatin1String("application/json"))
            return error_reply(415, QStringLiteral("unsupported_media_type"));
        if (now >= grant->expires_at)
            return error_reply(403, QStringLiteral("cloud_grant_expired"));
        auto transfer = c.transfers.find(grant->transfer_id);
        // After a move the old region's edge no longer accepts the grant, because it compares its
        // own region with the current home.
        if (transfer == c.transfers.end() || transfer->revoked || transfer->home != home)
            return error_reply(404, QStringLiteral("cloud_transfer_not_found"));
        if (transfer->background())
            return error_reply(409, QStringLiteral("cloud_upload_mode_mismatch"));
        auto file = std::find_if(transfer->files.begin(), transfer->files.end(),
            [&grant](const Cloud::File &f) { return f.file_id == grant->file_id; });
        // Tested before the access below, since indexing a hash with an unknown key would insert
        // an empty segment.
        if (file == transfer->files.end() || !file->segments.contains(grant->segment_index))
            return error_reply(404, QStringLiteral("cloud_segment_not_found"));
        Cloud::Segment &segment = file->segments[grant->segment_index];
        const QString path = DevCloudObjectStore::object_path(transfer->id, file->file_id, grant->segment_index);
        const auto layout = cloud_segment_layout(file->logical_bytes, transfer->frames_per_segment, grant->segment_index);
        segment.confirmations += 1;
        QJsonObject receipt { { QStringLiteral("transfer_id"), transfer->id }, { QStringLiteral("file_id"), file->file_id },
            { QStringLiteral("generation"), 1 }, { QStringLiteral("attempt"), 1 },
            { QStringLiteral("segment_index"), static_cast<qint64>(grant->segment_index) },
            { QStringLiteral("ciphertext_size"), static_cast<qint64>(segment.ciphertext_bytes) },
            { QStringLiteral("sha512"), segment.sha512 }, { QStringLiteral("object_etag"), segment.etag } };
        // Repeating a confirmation is harmless: the client gets its receipt again, without a new
        // hash run and without a new sequence.
        if (segment.state == QLatin1String("committed")) {
            receipt.insert(QStringLiteral("status"), QStringLiteral("already_committed"));
            receipt.insert(QStringLiteral("integrity_ms"), 0);
            return json_reply(200, receipt);
        }
        // Confirmed before the object arrived: the client tries again with a new PUT.
        const auto object = c.store->object(path);
        if (!object)
            return error_reply(503, QStringLiteral("cloud_segment_missing"));
        segment.etag = object->etag;
        // The stored object is checked on a store worker; the reply follows from there.
        const QString transfer_id = transfer->id;
        // Plain copies, because the job runs after this function has returned and the mutex is
        // free, when references into the transfer may no longer hold.
        const QString file_id = file->file_id;
        const std::int64_t index = grant->segment_index;
        const QString sha512 = segment.sha512;
        const QString etag = object->etag;
        const std::int64_t logical_bytes = file->logical_bytes;
        const QByteArray method = request.method;
        const bool cookie = carries_session_cookie(request);
        const bool authorization = !request.header_values("Authorization").isEmpty();
        const QString body_sha256 = sha256_hex(request.body);
        DevCloudObjectStore *store = c.store.get();
        // Only parked here; the work starts when the code that called take_deferred_reply invokes
        // it with the function that sends the reply.
        c.deferred = [this, store, home, transfer_id, file_id, index, sha512, etag, logical_bytes, layout, path,
                         receipt, method, cookie, authorization, body_sha256](
                         std::function<void(const DevReply &)> send_reply) {
            store->run_on_worker([this, store, home, transfer_id, file_id, index, sha512, etag, logical_bytes,
                                     layout, path, receipt, method, cookie, authorization, body_sha256,
                                     send_reply] {
                // Times the object check alone, without the wait for a worker; the result goes
                // into the receipt as integrity_ms.
                QElapsedTimer timer;
                timer.start();
                const bool ok = layout && object_matches(*store, path, logical_bytes, *layout, sha512);
                const qint64 integrity_ms = timer.elapsed();
                // Returns to the thread this object lives in before state is touched or the reply
                // is sent.
                QMetaObject::invokeMethod(this, [=, this] {
                    DevReply reply;
                    {
                        QMutexLocker lock(&mutex_);
                        reply = finish_confirmation_locked(transfer_id, file_id, index, sha512, etag, path, ok,
                            integrity_ms, receipt);
                        cloud_->log.append({ QStringLiteral("confirm"), home, QString::fromLatin1(method),
                            transfer_id, reply.status, cookie, authorization, body_sha256 });
                    }
                    // Sent after the lock's scope has closed, so sending does not hold up other
                    // users of the mutex.
                    send_reply(reply);
                }, Qt::QueuedConnection);
            });
        };
        // A placeholder: the filled deferred slot, not this value, tells that the real reply is
        // still to come.
        return DevReply {};
    };
    const DevReply reply = answer();
    if (c.deferred)
        return reply; // logged when it is made
    c.log.append({ QStringLiteral("confirm"), home, QString::fromLatin1(request.method), logged_id, reply.status,
        carries_session_cookie(request), !request.header_values("Authorization").isEmpty(), sha256_hex(request.body) });
    return reply;
}

} // namespace vorlen::devservice
