#pragma once

#include "devservice/cloud/dev_cloud_object_store.h"
#include "devservice/core/dev_service.h"

#include <QHash>
#include <QSet>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>

namespace vorlen::devservice {

// Frames of this many plaintext bytes; each stored frame carries this much more.
inline constexpr std::int64_t kCloudFrameBytes = 1048576;
inline constexpr std::int64_t kCloudFrameOverheadBytes = 28;

// The cloud-transfer service's state, guarded by the service's mutex. The data side hangs its
// segments, grants and objects off a transfer's files; the control side only reads whether
// every segment is committed.
struct DevService::Cloud
{
    // One segment of a file, as the data side records it.
    struct Segment
    {
        QString sha512; // the authorized digest, lower-case hex
        QString state; // "authorized", "staged", "queued", ..., "committed", "failed"
        std::int64_t sequence = 0; // order of commitment, from 1
        std::int64_t ciphertext_bytes = 0;
        std::int64_t plaintext_bytes = 0;
        QString etag; // of the stored object, once the store holds it
        bool checking = false; // a worker is checking the stored object
        // What the data side saw, for the state dump.
        int authorizations = 0;
        int puts = 0;
        int confirmations = 0;
        int uploaded_reports = 0;
        int grants = 0;
        int gets = 0;
        int put_refusals_412 = 0; // PUTs over a stored object
        int get_refusals_412 = 0; // GETs whose If-Match named another etag
    };
    struct File
    {
        QString file_id;
        std::int64_t logical_bytes = 0;
        std::int64_t segment_count = 0;
        std::int64_t cipher_bytes = 0; // every frame with its overhead
        QHash<std::int64_t, Segment> segments; // by segment index
    };
    struct ReceiveSession
    {
        QString token_hash; // SHA-256 hex: the token itself is never kept
        QString region; // where it was opened or last renewed
        std::int64_t expires_at = 0;
        bool released = false;
        bool saved = false;
    };
    struct Transfer
    {
        QString id;
        QString owner; // account guid
        QString workspace_id; // "private_workspace" or a team id
        QString friendly_name;
        QByteArray password_salt;
        QByteArray password_hash; // empty: no password
        int funding = 2; // 1 Dero Zaru, 2 free account, 3 relay subscription
        QString upload_processing_mode = QStringLiteral("confirmed_v1");
        QString encrypted_descriptor;
        QString locator_hash;
        QString recipient_capability_hash;
        int frames_per_segment = 32;
        QList<File> files;
        std::int64_t logical_bytes = 0;
        std::int64_t accounted_bytes = 0;
        std::int64_t retained_cipher_bytes = 0;
        std::int64_t created_at = 0;
        std::int64_t expires_at = 0;
        std::int64_t upload_completed_at = 0;
        QString home; // region code
        QStringList moves; // earlier homes, oldest first
        QString storage_prefix;
        // The create as first answered, replayed for the identical body. The body is kept as a
        // digest of its compact form (keys sorted), since it carries the password.
        QString create_body_sha256;
        QJsonObject create_answer;
        std::optional<QJsonObject> seal_body;
        bool complete = false;
        bool revoked = false;
        bool revoked_before_seal = false;
        bool forced_expired = false;
        int cleanup_state = 1;
        QString auth_code; // the relay code bound to it, empty without one
        QString dero_zaru_id;
        QHash<QString, ReceiveSession> sessions; // by token hash
        // A seeded record: its own codes and extra keys, as given.
        bool seeded = false;
        std::optional<int> seeded_upload_state;
        std::optional<int> seeded_delivery_state;
        QJsonObject seeded_extra;
        // The data side: the next commit's sequence and the background hand-off.
        std::int64_t next_sequence = 1;
        bool handoff_accepted = false;
        bool handoff_refused = false;
        QString forced_status; // "unavailable" and the like, forced by /__dev/cloud/progress
        int accounting_pages_left = -1; // -1: not counted yet
        bool background() const { return upload_processing_mode == QLatin1String("background_v1"); }

        bool expired(std::int64_t now) const { return forced_expired || now >= expires_at; }
        bool sealed() const { return seal_body.has_value(); }
        bool every_segment_committed() const
        {
            for (const File &file : files) {
                for (std::int64_t index = 0; index < file.segment_count; ++index) {
                    const auto segment = file.segments.constFind(index);
                    if (segment == file.segments.constEnd()
                        || segment->state != QLatin1String("committed"))
                        return false;
                }
            }
            return true;
        }
        bool any_segment_in(const QString &state) const
        {
            for (const File &file : files) {
                for (const Segment &segment : file.segments) {
                    if (segment.state == state)
                        return true;
                }
            }
            return false;
        }
        bool any_segment_stored() const
        {
            for (const File &file : files) {
                for (const Segment &segment : file.segments) {
                    if (segment.state != QLatin1String("authorized"))
                        return true;
                }
            }
            return false;
        }
    };
    struct LogEntry
    {
        QString route;
        QString region;
        QString method;
        QString transfer_id;
        int status = 0;
        bool cookie = false;
        bool authorization = false;
        QString body_sha256;
    };
    // A list position the service handed out, bound to the account and query it continues.
    struct Cursor
    {
        QString owner;
        QString query;
        qsizetype offset = 0;
    };

    // One request on its way through the routes, with what every route reads.
    struct Call
    {
        DevService &service;
        const QString &region;
        const DevRequest &request;
        const QString &guid; // empty without a session
        std::int64_t now = 0; // the service clock
        QString logged_id; // the transfer its log line names
        QString origin_of(const QString &region_code) const;
        bool workspace_known(const QString &workspace) const;
    };
    // The transfer a route names, or the refusal: unknown, another account's or another
    // region's is 404, the old home after a move 410, revoked 404 and expired 410 unless the
    // route takes those.
    struct Found
    {
        Transfer *transfer = nullptr;
        std::optional<DevReply> refusal;
    };
    Found find(const Call &call, const QString &id, bool owner_only, bool allow_revoked,
        bool allow_expired);
    // The routes; each runs locked, after its method, credentials and media type were checked.
    DevReply options_route(Call &call);
    DevReply create_route(Call &call);
    DevReply list_route(Call &call);
    DevReply bootstrap_route(Call &call, const QString &locator_hash);
    DevReply management_route(Call &call, const QString &route, const QString &id);
    DevReply seal_route(Call &call, const QString &id);
    DevReply recipient_route(Call &call, const QString &route, const QString &id);
    // The recipient's proof of the link: its locator hash, capability and password.
    static std::optional<DevReply> recipient_refusal(
        const Transfer &transfer, const QJsonObject &body);
    static DevReply record_reply(
        std::int64_t now, int status, const Transfer &transfer, bool top_level);

    // The record as the management routes answer it.
    static int upload_state(const Transfer &transfer);
    static int delivery_state(const Transfer &transfer, std::int64_t now);
    static QJsonObject record(const Transfer &transfer, std::int64_t now);
    // The account's options: the defaults with what /__dev/cloud/options merged over them.
    QJsonObject options_for(const QString &guid, std::int64_t now) const;
    // Bytes reserved against the account's storage quota by its live transfers.
    std::int64_t accounted_bytes_of(const QString &guid, std::int64_t now) const;

    DevCloudSettings settings;
    QHash<QString, QJsonObject> options; // per account guid, merged over the defaults
    QHash<QString, Transfer> transfers; // by transfer id
    QHash<QString, QString> token_owners; // token hash -> transfer id
    QHash<QString, int> dero_zaru_attempts; // "owner|scope|pass" -> creates counted
    QList<DevCloudFault> faults;
    QList<LogEntry> log;
    QHash<QString, Cursor> cursors;
    std::int64_t clock_offset = 0;

    // The data side: confirmation grants by id, the object store and each region's edge.
    struct Grant
    {
        QString transfer_id;
        QString file_id;
        std::int64_t segment_index = 0;
        QString token_hash;
        std::int64_t expires_at = 0;
    };
    QHash<QString, Grant> grants;
    QString objects_folder;
    std::unique_ptr<DevCloudObjectStore> store;
    QHash<QString, QUrl> edge_origins; // by region code
    int authorizations_counted = 0;
    bool rotate_next = false; // the reply being made rotates the session cookie
    QStringList held_background; // transfers whose processing waits for release
    // The confirmation's reply, made after its worker checked the stored object.
    std::function<void(std::function<void(const DevReply &)>)> deferred;
    // A direction's segment requests held after the first few segments, until release.
    struct SegmentHold
    {
        QString transfer_id;
        QString route; // "authorize" (upload) or "download_grant" (download)
        std::int64_t let_through = 0; // segments of each file below this index pass
    };
    QList<SegmentHold> segment_holds;
    // Transfers whose inventory lists nothing past a segment index, until release.
    QHash<QString, std::int64_t> inventory_holds;
    // Object checks started by processing steps and not yet awaited.
    std::vector<std::shared_future<void>> launched;
    // Authorizations answered not yet, per transfer: now and the most at once. Shared with the
    // answers' completions, which may outlive this state.
    struct InFlight
    {
        std::mutex mutex;
        QHash<QString, std::pair<int, int>> authorizations;
        int most(const QString &transfer_id)
        {
            std::lock_guard lock(mutex);
            return authorizations.value(transfer_id).second;
        }
    };
    std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();
};

} // namespace vorlen::devservice
