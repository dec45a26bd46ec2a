#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QHttpServerRequest;
class QTcpSocket;

namespace vorlen::devservice {

using HeaderPairs = QList<std::pair<QByteArray, QByteArray>>;

struct DevAccount
{
    QString username;
    QString email;
    QString password;
    QString home_vertical; // a region code of this service; empty: the first region
    QString global_account_guid; // generated when empty
    bool email_verified = true;
    QByteArray totp_secret; // raw key bytes; empty: no second factor
    QStringList recovery_codes;
};

// One queued reply override for a path; used once by the next request to that path.
struct DevFault
{
    int status = 0; // 0: the endpoint answers as usual (headers, delay and rotation still apply)
    HeaderPairs headers;
    QByteArray body;
    std::int64_t filler_bytes = 0; // appended to body: an oversize reply, at most kMaxFillerBytes
    int delay_ms = 0;
    bool stall = false; // never answer
    bool drop = false; // close the connection with no answer; the request is not carried out
    // The request is carried out and its change kept, then the connection is closed with no
    // answer: the client cannot know the outcome. The log records the status it would have had.
    bool drop_after_apply = false;
    bool rotate_cookie = false; // the session of the request gets a new cookie
    // Damaged or partial bodies, applied to the reply the endpoint gives:
    bool corrupt_body = false; // the last body byte is flipped
    std::int64_t truncate_body = -1; // >= 0: only this many bytes, with a matching length
    // >= 0: the full length is announced and this many bytes are sent; the rest waits for
    // release_held(), so a test decides when a slow transfer moves on.
    std::int64_t hold_after_bytes = -1;
    // The whole reply waits for release_held(); the request itself is carried out.
    bool hold_reply = false;
    // Merged into the JSON object the endpoint answers (nested objects merged, null removes).
    QJsonObject patch {};
    // Last, so the tests' positional initialisers of the members above keep their meaning.
    char filler_byte = 'x'; // what the filler repeats; ' ' keeps a JSON body readable
    // Non-empty: only a request of this sign-in (see sign_ins()) takes the fault; the requests of
    // other sign-ins pass it by and are served as usual, so one of two clients can be aimed at.
    QString sign_in {};
};

// Keeps the process's freed large blocks in its heap instead of mapping and unmapping each relay
// message on its own, which holds the broker far below what a relay process moves. A long-running
// service is warm from the start this way: without it a process's first relayed GiB took tens of
// thousands of page faults that its later ones did not. Call it first thing in main, before any
// thread starts, in every program that relays through a service of its own (the service's program
// and a benchmark hosting one). Does nothing without glibc.
void keep_relay_messages_in_heap();

// The control surface refuses larger filler, so a typo cannot exhaust the service's memory.
inline constexpr std::int64_t kMaxFillerBytes = std::int64_t { 64 } * 1024 * 1024;
// The request log keeps this much of each body; large uploads would otherwise pile up in it.
inline constexpr qsizetype kMaxRecordedBodyBytes = 64 * 1024;

struct DevRequest
{
    QString region;
    QByteArray method;
    QString path;
    QString query;
    HeaderPairs headers;
    QByteArray body; // in the log: only the first kMaxRecordedBodyBytes
    std::int64_t body_size = 0; // the full length as received
    std::int64_t received_ms = 0; // the steady clock's milliseconds when it arrived
    quint16 peer_port = 0; // the client's port: the requests of one connection share it
    // The status of the answer a drop_after_apply fault kept back; 0 for every other request.
    int unanswered_status = 0;

    // Every value of a header (name compared ignoring case), in order.
    QList<QByteArray> header_values(const QByteArray &name) const;
};

struct DevReply
{
    int status = 200;
    HeaderPairs headers;
    QByteArray body;
};

// A component release the service publishes, with its package bytes.
struct DevRelease
{
    QString component_code;
    QString distribution_channel;
    QString latest_version;
    std::int64_t latest_version_code = 0;
    bool mandatory = false;
    QString filename;
    QByteArray package;
    QString asset_id; // made when empty
    // The release listing and its tickets state these instead of the package's true values.
    QString sha256_override;
    std::int64_t byte_size_override = -1;
};

// The relay's switches that tests and scripts set.
struct DevRelaySettings
{
    // get-conx-meta's lb_http_route: "<host>:<port>" without a scheme, or an absolute URL.
    bool absolute_lb_http_route = false;
    QString single_link_lookup = QStringLiteral("v1");
    std::int64_t transfers_left = -1; // sessions until quota_exceeded; -1: no limit
    std::int64_t token_lifetime = 3600; // seconds
    std::int64_t lease_lifetime = 600; // seconds of a Dero Zaru reservation's lease
    std::int64_t link_lifetime = 24 * 3600; // seconds a transfer's share link lasts
    // The next refresh-transfer-session moves its transfer to a new id; one refresh only.
    bool rotate_next_refresh = false;
};

// The cloud-transfer service's switches; every field is also settable through
// /__dev/cloud/settings under the same name.
struct DevCloudSettings
{
    int max_concurrent_relay_streams = 4;
    QString relay_admission_mode; // empty: by funding
    std::int64_t free_cap_bytes = std::int64_t { 5 } * 1024 * 1024 * 1024;
    bool subscription_active = true;
    std::int64_t storage_quota_bytes = std::int64_t { 50 } * 1024 * 1024 * 1024;
    std::int64_t subscription_included_bytes = std::int64_t { 200 } * 1024 * 1024 * 1024;
    int dero_zaru_attempt_limit = 3; // creates counted per pass
    int receive_session_limit = 16; // live sessions per transfer
    std::int64_t receive_session_lifetime = 24 * 3600; // seconds
    bool revoke_answers_record = false; // 200 {"transfer"} instead of 204
    bool get_answers_top_level = false; // the record's keys without the "transfer" wrapper
    // The data side.
    std::int64_t upload_grant_lifetime = 900; // seconds of a segment authorization
    std::int64_t download_grant_lifetime = 300; // seconds of a download grant
    int page_size = 128; // entries of each kind on an upload-progress page
    bool grant_edge_origin = true; // authorizations name the edge origin
    bool parallel_authorizations = false; // "parallel_stable_cookie_v1": never rotates
    int rotate_cookie_every = 0; // serial mode: every n-th authorization rotates the cookie
    int background_step_ms = 20; // 0: only /__dev/cloud/process moves staged segments
    int accounting_pages = 0; // pages with accounting_pending once all is committed
    bool cursor_as_text = false; // the segment inventory's cursor as decimal text
};

// A reply rule for cloud routes by name (options, create, seal, revoke, bootstrap, descriptor,
// receive, release, final_inventory, saved, list, get, name, expiry).
struct DevCloudFault
{
    QString route;
    QString region; // empty: any
    QString transfer_id; // empty: any
    int times = 1; // -1: until cleared
    DevFault fault;
    QString file_id; // data routes: empty matches any file
    std::int64_t segment_index = -1; // data routes: -1 matches any segment
};

class DevHttpListener;
class DevStreamExchange;
class DevStreamingHttpServer;
class DevRelayBroker;
struct DevRelayBrokerSettings;
struct DevRelaySocketFault;
struct DevRelaySessionView;
struct DevRelayKeptStream;

// The local stand-in for the service: accounts, login challenges, sessions and the sign-in,
// registration and session endpoints, enforced the way the service enforces them, plus the
// /__dev/ control surface (fault injection, request log) that only tests and scripts call.
// The public functions may be called from any thread.
class DevService : public QObject
{
public:
    explicit DevService(QObject *parent = nullptr);
    ~DevService() override;

    // Where the block store keeps bodies; before start(). Without it, a private temporary
    // folder that goes with the service. False when the folder cannot be made owner-only.
    bool set_data_dir(const QString &path);
    [[nodiscard]] QString data_dir() const;
    // Keeps the durable state (accounts and sessions, product, teams, vaults, cloud transfers
    // and their objects) in the data folder's state.json: loaded now when present, written
    // after changes and at the end. After set_data_dir(), before start(); cloud objects go to
    // the data folder's cloud-objects/ unless a folder was set. Empty when kept, else why the
    // file is refused; a refused service is not to be started.
    QString keep_state();
    // What the last keep_state() left out of a file it loaded, one line each, for the log.
    [[nodiscard]] QStringList kept_state_warnings() const;
    // Writes the kept state now if it changed; false when it could not be written.
    bool save_state();
    // How often a kept state is compared with its written copy: at most this much is lost to
    // a crash.
    static constexpr int kStateSaveIntervalMs = 500;
    // One listener per region code (upper case); the first is where clients start. Each also
    // gets the vault's block store on a port of its own.
    [[nodiscard]] bool start(const QStringList &regions = { QStringLiteral("EU") },
        const QHostAddress &address = QHostAddress::LocalHost, quint16 first_port = 0);
    [[nodiscard]] QUrl base_url(const QString &region = QString()) const;
    [[nodiscard]] QStringList regions() const;

    QString add_account(const DevAccount &account);
    // Try-out mode, for a person at scripts/run: the service's registration page, e-mail
    // verification links "sent" to /__dev/mailbox, and one line handed to `announce` for each
    // mail and each desktop sign-in check page. Off unless turned on; before start().
    void set_try_out(std::function<void(const QString &line)> announce);
    // A verified account NAME / NAME@example.test with a fresh random password, returned; one
    // of that name kept from an earlier run keeps its password, returned again.
    QString add_ready_account(const QString &name);
    bool set_email_verified(const QString &username, bool verified);
    // Ends every session of the account, as a sign-out elsewhere or an expiry does; -1 for an
    // unknown account.
    qint64 end_sessions(const QString &username);
    // For either kind of login challenge: pending, verified, consumed, failed or expired.
    bool set_challenge_status(const QString &challenge_id, const QString &status);
    void set_require_desktop_login_challenge(bool required);
    // One shot: the next desktop login challenge created in the region starts verified, as
    // the service answers a client it already trusts.
    void verify_next_desktop_challenge(const QString &region);
    void queue_fault(const QString &path, const DevFault &fault);
    // Forgets the faults queued for `path` that no request took yet; held replies stay held.
    void clear_faults(const QString &path);
    // Sends the rest of every reply held by `hold_after_bytes`.
    void release_held();
    // Ends the API's keep-alive connections that lie idle between requests, as the service
    // does when their time runs out: the number ended. The service closes its side; a client
    // that noticed closes its own, and open_connections() counts it no more.
    int close_idle_connections();
    // The API connections clients hold open (relay sockets not counted).
    [[nodiscard]] int open_connections();
    void set_clock(std::function<std::int64_t()> now_seconds);

    // Workspace product context: the entitlements and raw Dero Zaru reply of the user (empty
    // team id) or a team; an account whose region move blocks settings changes.
    void set_entitlements(const QString &team_id, const QJsonObject &entitlements);
    void set_file_passes(const QString &team_id, const QByteArray &body);
    void set_account_moving_region(const QString &username, bool moving);
    // A signed-in session of the account (username or e-mail), as a login would open it; its
    // cookie, or empty for an unknown account.
    QString open_session(const QString &username);
    // The sign-ins of the account's live sessions, each kept across its cookie rotations; what a
    // fault's sign_in names.
    [[nodiscard]] QStringList sign_ins(const QString &username);
    void set_relay_settings(const DevRelaySettings &settings);
    [[nodiscard]] DevRelaySettings relay_settings() const;
    // Marks a relay transfer as streaming or finished, as the socket side does.
    bool set_relay_transfer_streaming(const QString &transfer_id, bool streaming);
    bool set_relay_transfer_complete(const QString &transfer_id);
    // Finishes a bundle as its finalize would: every child delivered. False for an unknown or
    // cancelled bundle.
    bool complete_relay_bundle(const QString &bundle_id);
    // Takes back a bundle child's delivery: the bundle reports it pending until its receiver
    // confirms it again. 404 for an unknown bundle or a child of another, 409 once the bundle
    // is finalized or cancelled, else 200.
    int unconfirm_relay_bundle_child(const QString &bundle_id, const QString &child_id);
    // Points a single-file link (by locator hash) at a live transfer as a republish would, with
    // a new sealed descriptor when one is given. Answers the new revision; 0 when the link or the
    // transfer is unknown or the descriptor is not canonical.
    std::int64_t republish_relay_single_link(const QString &locator_hash, const QString &transfer_id,
        const QString &encrypted_descriptor = QString());
    // The relay's sockets (any thread; the broker runs on the service's thread).
    void set_relay_broker_settings(const DevRelayBrokerSettings &settings);
    [[nodiscard]] DevRelayBrokerSettings relay_broker_settings();
    void add_relay_fault(const DevRelaySocketFault &fault);
    void release_relay();
    [[nodiscard]] QJsonObject relay_transfer(const QString &transfer_id) const;
    [[nodiscard]] QJsonArray relay_log(const QString &transfer_id = QString()) const;
    // The relay sockets' upgrade requests, without any cookie or secret value.
    [[nodiscard]] QJsonArray relay_upgrades() const;
    // The cloud-transfer service (every call has its /__dev/cloud/ route).
    // Merges `options` over the account's cloud options (an empty object restores the
    // defaults); false for an unknown account.
    bool set_cloud_options(const QString &username, const QJsonObject &options);
    void set_cloud_settings(const DevCloudSettings &settings);
    [[nodiscard]] DevCloudSettings cloud_settings() const;
    void add_cloud_fault(const DevCloudFault &rule);
    // Every matching reply (or only the next one) waits until release_cloud().
    void hold_cloud(const QString &route, const QString &transfer_id = QString());
    void hold_cloud_reply(const QString &route);
    // Ends every hold rule and sends the replies they withheld.
    void release_cloud();
    // Makes `region` the transfer's home; false for an unknown transfer or region.
    bool move_cloud_transfer(const QString &transfer_id, const QString &region);
    bool expire_cloud_transfer(const QString &transfer_id);
    void set_cloud_clock_offset(std::int64_t offset_seconds);
    // The cloud side's clock in seconds: the product clock and its offset, as grants use it.
    [[nodiscard]] std::int64_t cloud_now() const;
    // Seeds management records of the account, without any upload. The seeded ids, or an
    // empty list (nothing seeded) when the account or any record is refused.
    QStringList seed_cloud_transfers(const QString &username, const QJsonArray &records);
    // The next clean-up step: 1 -> 2 -> 3 -> 4, or to 5 with `retry`; 5 -> 3. The new code, or
    // 0 for an unknown transfer or a step that does not exist.
    int advance_cloud_cleanup(const QString &transfer_id, bool retry = false);
    // The state dump of one transfer, empty when unknown; never holds a token or a password.
    [[nodiscard]] QJsonObject cloud_transfer(const QString &transfer_id) const;
    // Each cloud request in order, of one transfer or all.
    [[nodiscard]] QJsonArray cloud_log(const QString &transfer_id = QString()) const;
    // The fault rules not yet used up, the object store's included, as /__dev/cloud/faults
    // takes them.
    [[nodiscard]] QJsonArray cloud_faults() const;
    // Object bodies and replies the store holds parked right now.
    [[nodiscard]] int cloud_held_count() const;
    // The most object GETs in flight at once, for one transfer or, with no id, overall.
    [[nodiscard]] int cloud_most_gets_in_flight(const QString &transfer_id = QString()) const;
    // The cloud data side (every call has its /__dev/cloud/ route). The object store's folder,
    // before start(); empty: a temporary folder removed with the service.
    void set_cloud_objects_folder(const QString &folder);
    [[nodiscard]] QUrl cloud_object_store_url() const;
    [[nodiscard]] QUrl cloud_edge_url(const QString &region = QString()) const;
    // Steps every staged segment of the transfer (all when empty) `steps` times.
    void process_cloud(const QString &transfer_id, int steps = 1);
    // Forces upload-progress pages: status ("" clears), failed segments, hand-off.
    bool force_cloud_progress(const QJsonObject &body);
    // `announce_damaged`: the inventory and grants name the damaged object's digest from now on.
    bool damage_cloud_object(const QString &transfer_id, const QString &file_id, std::int64_t index,
        std::int64_t offset, bool announce_damaged = false);
    // The inventory lists no segment past `after_segment` until release; false when unknown.
    bool hold_cloud_inventory(const QString &transfer_id, std::int64_t after_segment);
    // Committed segments listed in reverse or seeded order with sequences still increasing.
    bool order_cloud_inventory(const QString &transfer_id, const QString &order, quint32 seed = 0);
    bool lose_cloud_object(const QString &transfer_id, const QString &file_id, std::int64_t index);
    bool fail_cloud_segment(const QString &transfer_id, const QString &file_id, std::int64_t index);
    void set_cloud_rate_limit(std::int64_t bytes_per_second);
    // Returns the asset id; the package is served at /packages/<asset id>.
    QString publish_release(const DevRelease &release);

    // The vault API's switches; each does what its /__dev/vault/ route does.
    // Raises the vault's authorization generation; the new value, or 0 for an unknown vault.
    std::int64_t vault_generation(const QString &vault_id);
    // Takes the account's access to the vault back: it is refused as revoked from then on.
    // `restore` gives it back. Either way the generation rises.
    bool vault_revoke(const QString &vault_id, const QString &username, bool restore = false);
    // The vault side's team: its owner and members (usernames); replaces an earlier one.
    bool vault_teams(const QString &team_id, const QString &owner, const QStringList &members);
    bool vault_team_grants(const QString &vault_id, const QString &username,
        const QString &sealed_tmk_b64, int tmk_wrap_algorithm);
    // Shares a folder with the account; the grant's (workspace) id, or empty when refused.
    QString vault_shared_scopes(const QString &vault_id, const QString &scope_object_id,
        const QString &username, const QString &wrapped_scope_key_b64, int wrap_algorithm,
        const QString &scope_key_wrap_mode, bool can_write);
    // Replaces the account's user key material, as a password changed elsewhere does; the
    // object holds the create request's seven user key keys.
    bool vault_user_key_material(const QString &username, const QJsonObject &material);
    // Flips one byte of a stored ciphertext; `what` "metadata".
    bool vault_tamper(const QString &vault_id, const QString &object_id, const QString &what);
    // Inserts prepared objects under a folder without the routes' checks (ids only); the
    // number inserted, or -1 when refused.
    int vault_objects(
        const QString &vault_id, const QString &parent_object_id, const QJsonArray &objects);
    bool vault_storage(const QString &username, std::int64_t quota_bytes);
    // The most events one activity page holds, 1 to 25; 0 restores the routes' own 25.
    bool vault_activity_page_size(int page_size);
    // What is stored: one vault, or every vault and the accounts' key material.
    [[nodiscard]] QJsonObject vault_state(const QString &vault_id = QString());
    // The generation a vault write must name, as its routes read it, without the whole state;
    // empty for an unknown vault.
    [[nodiscard]] QString vault_authorization_generation(const QString &vault_id);
    // Block URL lifetimes and extra headers each PUT must carry (name to value).
    void vault_uploads(std::int64_t upload_url_lifetime_seconds, std::int64_t download_url_lifetime_seconds,
        const QJsonObject &required_block_headers = {});
    // One-shot damage of one block's transfer; the object holds the /__dev/vault/blocks/faults
    // keys. False when refused.
    bool vault_blocks_faults(const QJsonObject &fault);
    // Block bodies both ways at this many bytes a second (0 lifts the pace).
    bool vault_blocks_rate(std::int64_t bytes_per_second);
    // One prepare-download page of `object_id` changed on its way out, after `skip` requests of
    // it went through unchanged (see /__dev/vault/download-pages).
    bool vault_download_pages(const QString &object_id, int page, const QString &what, int skip = 0);
    // Every later listing of `folder_object_id` changed by `what` (see /__dev/vault/listing-faults);
    // an empty `what` clears the folder's fault.
    bool vault_listing_faults(const QString &vault_id, const QString &folder_object_id, const QString &what,
                              const QString &object_id = QString());
    // The vault's next sync-snapshot reply rewritten once: `rewrite` holds the keys "set" (top-level
    // fields), "drop_items" and "duplicate_items" (object ids) and "add_tombstones" (objects) of
    // /__dev/vault/sync/next-snapshot. False when refused.
    bool vault_sync_next_snapshot(const QString &vault_id, const QJsonObject &rewrite);
    // That block's body stops after `after_bytes` until release_held().
    bool vault_blocks_hold(const QString &object_id, int block_index, const QString &direction, std::int64_t after_bytes);
    // Forgets every block hold no request has reached yet, so a hold meant for a client that
    // died first cannot catch the next one. Held bodies stay held until released.
    void vault_blocks_disarm();
    // Block bodies stopped by a hold right now (all, or that block's), so a test releases only
    // once they wait.
    [[nodiscard]] int vault_blocks_held_count() const;
    [[nodiscard]] bool vault_block_held(const QString &object_id, int block_index, const QString &direction) const;
    // Lets only that block's held body move on; release_held() lets every one go.
    void vault_blocks_release(const QString &object_id, int block_index, const QString &direction);
    // Every block store request: method, block, status, header names, cookie, authorization
    // and the connection it came on.
    [[nodiscard]] QJsonArray vault_blocks_log() const;
    // Ends the block store's connections that lie idle between requests, as its keep-alive
    // time running out would; how many (-1 when refused).
    int vault_blocks_close_idle();
    // Waits until no block store request is being served; false when some is still open after
    // `timeout_ms`. One whose connection is not read yet is not seen: tell requests by `grant`.
    [[nodiscard]] bool vault_blocks_wait_quiet(int timeout_ms) const;
    // Block URLs handed out so far; each log line names its URL's `grant`, counted from 1, so a
    // request can be told by the URL it used even when it reaches the store late.
    [[nodiscard]] std::int64_t vault_block_grants() const;
    // The public intake: a challenge's status ("pending", "verified", "failed", "expired"), the
    // human-verification response accepted (empty: none) and the intakes' status of a vault
    // ("active" or "closed").
    bool vault_intake_challenges(const QString &challenge_id, const QString &status);
    void vault_intake_human_check(const QString &accepted_token);
    bool vault_intakes(const QString &vault_id, const QString &status);
    // Flips one byte of a stored value; `what` "metadata", "format", "block" (with
    // `block_index` and optionally one `bit` 0-7 at an `offset`), "sender_note" or
    // "locator_hash" (with `share_link_id` in `extra`).
    bool vault_tamper_with(const QString &vault_id, const QString &what, const QJsonObject &extra);
    // The block store's base URL of a region.
    [[nodiscard]] QUrl block_url(const QString &region = QString()) const;

    // The teams model (every call has its /__dev/teams route). Seeds a team (members:
    // {"username", "role", "status"}); the owner is an active member.
    bool teams_seed(const QString &team_id, const QString &name, const QString &owner,
        const QJsonArray &members = {});
    // Turns the account's invitation active, as an acceptance outside the desktop app does.
    bool teams_accept_invite(const QString &team_id, const QString &username);
    // {"team_id", "home_vertical", "access_ready", "open_url"}: how get-teams describes it.
    bool teams_workspace(const QJsonObject &settings);
    // Ids, roles, statuses and grants (their lengths only).
    [[nodiscard]] QJsonObject teams_state() const;
    // The account's id (username or e-mail); empty for an unknown account.
    [[nodiscard]] QString account_guid(const QString &username);

    [[nodiscard]] QList<DevRequest> requests() const;
    [[nodiscard]] QList<DevRequest> requests_to(const QString &path) const;
    void clear_requests();
    [[nodiscard]] bool session_is_valid(const QString &cookie) const;
    [[nodiscard]] int session_count() const;

    // RFC 6238 with HMAC-SHA1, 30-second steps and six digits.
    [[nodiscard]] static QString totp_code(const QByteArray &secret, std::int64_t unix_seconds);
    // RFC 4648 base32 without padding: how authenticator apps read a set-up key.
    [[nodiscard]] static QString base32(const QByteArray &bytes);

    // Entry of the listeners; runs on the service's thread.
    void handle(const QString &region, const QHttpServerRequest &request, QTcpSocket *socket);
    // Processor time of the request workers so far: the vault API's replies are made there,
    // under the state lock, while the service's thread reads and writes the sockets. What the
    // service spends on requests is its thread's time plus this.
    [[nodiscard]] double request_worker_cpu_seconds() const;
    // Seconds the requests' replies (the vault API's on its worker) and the block connections
    // have waited so far to take the state lock: the one lock both queue on.
    [[nodiscard]] double reply_lock_wait_seconds() const;
    [[nodiscard]] double block_lock_wait_seconds() const;
    [[nodiscard]] DevRelayBroker *relay_broker() const { return broker_.get(); }

    // One vault API request under the lock (vault/); named here so its sources' helpers can.
    struct VaultRoutes;

private:
    struct State;
    struct Held;
    struct Accounts;
    struct Product;
    struct Relay;
    struct Cloud;
    struct Vault;

public:
    struct Teams;

private:
    // core/: the host; control() offers a /__dev/ request to each concern, then takes the
    // host's own switches.
    DevReply control(const DevRequest &request);
    std::int64_t product_clock() const;
    // Logs the request, takes the fault it meets and counts it in flight; takes the lock.
    std::optional<DevFault> admit(const QString &region, const DevRequest &request, Held &held);
    // The answer once the fault is known: a stall or a drop, else `reply`, delivered. On the
    // service's thread.
    void answer(std::shared_ptr<Held> held, const std::optional<DevFault> &fault, const DevReply &reply);
    // The reply with the fault's holds, damage and delay applied, then sent.
    void deliver(std::shared_ptr<Held> held, const std::optional<DevFault> &fault, DevReply reply);
    // A reply the last dispatch left to be made later: called with the sender of the reply,
    // which runs on the service's thread. Nothing when the dispatch answered at once.
    std::function<void(std::function<void(const DevReply &)>)> take_deferred_reply();
    // `announced`: the Content-Length to state when only part of the body goes now.
    void send(std::shared_ptr<Held> held, const DevReply &reply, qsizetype announced = -1);
    // The answer is out: the responder goes, the connection ends when the client asked so.
    void finish_answer(Held &held);
    QUrl base_url_locked(const QString &region) const;
    // Runs fn on the service's thread and waits for it.
    void on_service_thread(const std::function<void()> &fn) const;

    // account/: accounts, sessions, sign-in, product context and releases.
    // Sign-in routes first; every other route runs behind the session, which it may rotate.
    DevReply dispatch(const QString &region, const DevRequest &request, bool rotate_cookie);
    // Sign-in, registration and session routes; nothing for other paths. Runs locked.
    std::optional<DevReply> dispatch_sign_in(
        const QString &region, const DevRequest &request, bool rotate_cookie);
    std::optional<DevReply> control_accounts(const DevRequest &request);
    // account/dev_service_mailbox.cpp: try-out mode's pages; with mutex_ held.
    std::optional<DevReply> dispatch_try_out(const QString &region, const DevRequest &request);
    void mail_email_verification(const QString &guid, const QString &region);
    std::optional<DevReply> control_mailbox(const DevRequest &request);
    // Account, product-context and release routes; nothing for other paths. Runs locked.
    std::optional<DevReply> dispatch_product(const QString &region, const DevRequest &request,
        const std::function<DevAccount *()> &signed_in_account);
    std::optional<DevReply> control_product(const DevRequest &request);
    QString account_guid_locked(const QString &username);
    QJsonArray account_sessions_locked(const QString &guid, const DevRequest &request);
    bool revoke_session_locked(const QString &guid, const QString &session_id);
    qint64 end_account_sessions_locked(const QString &guid);
    // Empty when the request carries no valid session.
    QString current_session_id_locked(const DevRequest &request);

    // relay/: the relay's REST routes and its broker.
    // Relay routes; nothing for other paths. Runs locked; `guid` is empty without a session.
    std::optional<DevReply> dispatch_relay(
        const QString &region, const DevRequest &request, const QString &guid);
    // The single-file link routes, under the same lock.
    std::optional<DevReply> dispatch_relay_link(const DevRequest &request, const QString &guid);
    // The bundle routes, under the same lock.
    std::optional<DevReply> dispatch_relay_bundle(
        const QString &region, const DevRequest &request, const QString &guid);
    // The refusal, if any, of a new relay session of `size` bytes in the scope, with or without
    // an auth code.
    std::optional<DevReply> refuse_relay_size_locked(const QString &guid, const QString &team_id,
        const QString &code_text, std::int64_t size) const;
    std::optional<DevReply> control_relay(const DevRequest &request);
    DevRelaySessionView relay_session_view_locked(
        const QString &transfer_id, const QString &token, std::int64_t now) const;
    // The socket side, which asks the REST side about sessions.
    std::unique_ptr<DevRelayBroker> make_relay_broker();

    // cloud/: the cloud-transfer service's control and management routes.
    // Cloud routes; nothing for other paths. Runs locked; `guid` is empty without a session.
    std::optional<DevReply> dispatch_cloud(
        const QString &region, const DevRequest &request, const QString &guid);
    std::optional<DevReply> control_cloud(const DevRequest &request);
    // The fault rule of a cloud request, if one matches; runs locked before dispatch.
    std::optional<DevFault> take_cloud_fault_locked(const QString &region, const DevRequest &request);
    // Counts a cloud request as in flight; what it returns, called once its answer is out (or
    // the connection gone), counts it done. Empty for requests nothing counts.
    std::function<void()> track_cloud_request_locked(const QString &region, const DevRequest &request);
    // cloud/ data side: segments, objects, edge and background processing.
    void start_cloud_data_locked(const QHostAddress &address);
    std::optional<DevReply> dispatch_cloud_edge(const QString &region, const DevRequest &request);
    DevReply answer_cloud_data(const QString &region, const DevRequest &request, const QString &guid,
        const QString &name, std::int64_t now);
    std::optional<DevReply> control_cloud_data(const DevRequest &request);
    std::optional<DevFault> take_cloud_edge_fault_locked(const QString &region, const DevRequest &request);
    // The hold of a segment request by the short hold form, if one applies.
    std::optional<DevFault> take_cloud_segment_hold_locked(const QString &route, const DevRequest &request);
    void schedule_cloud_step();
    void step_cloud_locked(const QString &transfer_id);
    // Checks a staged segment's object on a store worker; it moves on under the lock there.
    void check_segment_locked(const QString &transfer_id, const QString &file_id, std::int64_t index);
    // The confirmation once its object was checked: commits it, or says why not.
    DevReply finish_confirmation_locked(const QString &transfer_id, const QString &file_id,
        std::int64_t index, const QString &sha512, const QString &etag, const QString &path,
        bool matched, std::int64_t integrity_ms, QJsonObject receipt);
    // vault/: the vault API and its control surface. Routes; nothing for other paths. Runs
    // locked; `guid` is empty without a session.
    std::optional<DevReply> dispatch_vault(
        const QString &region, const DevRequest &request, const QString &guid);
    std::optional<DevReply> control_vault(const DevRequest &request);
    // One /__dev/vault/ switch by its name, under the lock.
    DevReply control_vault_locked(const QString &name, const QJsonObject &body);

    // teams/: the teams API and membership, the one record every team-scoped route asks.
    std::optional<DevReply> dispatch_teams(
        const QString &region, const DevRequest &request, const QString &guid);
    std::optional<DevReply> control_teams(const DevRequest &request);
    bool team_member_locked(const QString &team_id, const QString &guid) const;
    // The vault side's view of the teams, made again after each membership change.
    void sync_vault_teams_locked();
    void drop_team_grants_locked(const QString &team_id, const QString &guid);
    bool seed_team_locked(const QJsonObject &body, QString *why);
    bool accept_team_invite_locked(const QString &team_id, const QString &username, QString *why);
    bool set_team_workspace_locked(const QJsonObject &body, QString *why);
    QJsonObject teams_state_locked() const;

    // vault/: the block store, on its server's connection threads.
    void serve_block(const QString &region, DevStreamExchange &exchange);

    // core/dev_service_state_file.cpp: the kept state, built and read with mutex_ held.
    // `streams` are the broker's, taken on the service's thread before mutex_.
    QJsonObject state_json_locked(const std::vector<DevRelayKeptStream> &streams) const;
    QString load_state_json(const QJsonObject &root);
    // The store's kept records, put back once it started.
    void restore_cloud_objects_locked();

    mutable QMutex mutex_;
    // Takes mutex_ as a QMutexLocker does, adding a wait for it to `waited_ns`.
    class CountedLocker
    {
    public:
        CountedLocker(const DevService &service, std::atomic<std::int64_t> &waited_ns)
            : service_(service)
            , waited_ns_(waited_ns)
        {
            relock();
        }
        ~CountedLocker() { unlock(); }
        CountedLocker(const CountedLocker &) = delete;
        CountedLocker &operator=(const CountedLocker &) = delete;
        void unlock();
        void relock();

    private:
        const DevService &service_;
        std::atomic<std::int64_t> &waited_ns_;
        bool held_ = false;
    };
    mutable std::atomic<std::int64_t> reply_lock_wait_ns_ {0};
    mutable std::atomic<std::int64_t> block_lock_wait_ns_ {0};
    QString data_dir_;
    bool keep_state_ = false;
    QMutex state_file_mutex_; // taken before mutex_: one writer at a time
    QByteArray state_file_written_; // with state_file_mutex_
    QString state_file_error_; // with state_file_mutex_: the last write's failure, told once
    QJsonObject kept_cloud_objects_; // with mutex_: the store's records until it starts
    QStringList kept_state_warnings_; // with mutex_
    std::vector<DevRelayKeptStream> kept_relay_streams_; // with mutex_: until the broker starts
    std::unique_ptr<QObject> temp_dir_owner_; // the private temporary data folder
    std::vector<std::unique_ptr<DevStreamingHttpServer>> block_servers_;
    mutable std::condition_variable_any block_release_; // with mutex_: held block bodies move on
    std::uint64_t block_release_epoch_ = 0;
    QHash<QString, int> vault_blocks_parked_; // with mutex_: bodies waiting, by "object/index/direction"
    int vault_blocks_open_ = 0; // with mutex_: block store requests being served, told by block_release_
    QHash<QString, std::uint64_t> vault_block_releases_; // with mutex_: by "object/index/direction"
    bool stopping_ = false;
    std::unique_ptr<State> state_;
    std::unique_ptr<Accounts> accounts_;
    std::unique_ptr<Product> product_;
    std::unique_ptr<Relay> relay_;
    std::unique_ptr<Cloud> cloud_;
    std::unique_ptr<Vault> vault_;
    std::unique_ptr<Teams> teams_;
    std::unique_ptr<DevRelayBroker> broker_;
    std::vector<std::unique_ptr<DevHttpListener>> listeners_;
    QList<QPointer<QTcpSocket>> upgraded_; // handed to the relay broker: never idle
    std::vector<std::shared_ptr<Held>> held_;
    // Vault API requests are made here, so that the service's thread only moves bytes; they
    // share the state under mutex_ like the block store's connection threads. Ended first when
    // the service goes.
    struct RequestWorker;
    std::unique_ptr<RequestWorker> request_worker_;
};

} // namespace vorlen::devservice
