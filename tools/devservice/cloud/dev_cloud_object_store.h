#pragma once

#include "devservice/core/dev_stream_hash.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vorlen::devservice {

class DevCloudObjectWorker;

// A rule of the object store, matched by route ("object_put", "object_get") and the object's
// transfer, file and segment; each field left empty or -1 matches anything.
struct DevCloudObjectFault
{
    QString route;
    QString transfer_id;
    QString file_id;
    std::int64_t segment_index = -1;
    int times = 1; // -1: until cleared
    // Answer this status with {"error": "injected"} instead; a 3xx redirects to the request's
    // own signed URL, so only a client that follows redirects gets further.
    int status = 0;
    std::int64_t drop_after_bytes = -1; // close the connection after this many body bytes
    bool weak_etag = false; // GET: ETag W/"..."
    bool content_range = false; // GET: a Content-Range header beside the whole body
    bool wrong_length = false; // GET: the length and body below, then close
    std::int64_t length_delta = 0; // GET with wrong_length: added to the Content-Length stated
    std::int64_t body_delta = 0; // GET with wrong_length: bytes left off (< 0) or added (> 0)
    bool expire = false; // GET: the service clock moves to the grant's expiry, then 403
    bool request_timeout = false; // PUT: 408 with the provider's timeout body, nothing stored
    // The control side's members, on the store's answers: the connection closed before any
    // answer, no answer at all, every answer later by this much, extra headers, and a patch
    // merged into a JSON answer.
    bool drop = false;
    bool stall = false;
    int delay_ms = 0;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QJsonObject patch;
    // Hold: stop reading a PUT body or sending a GET body after this many bytes until
    // release(); at the full size a PUT's reply waits after the object is stored.
    std::int64_t hold_after_bytes = -1;
};

// What one object request did, for the service's log and counters.
struct DevCloudObjectEvent
{
    QByteArray method;
    QString path;
    int status = 0;
    bool cookie = false;
    bool authorization = false;
    bool stored = false; // a PUT that renamed its object into place
    // Makes a stored PUT's object visible; the observer runs it under the lock its counts take,
    // so no reader sees the object without its PUT counted.
    std::function<void()> commit;
};

// The store every region's segment objects live in: its own HTTP/1.1 listener (keep-alive,
// Content-Length bodies only) whose connections are spread over worker threads, so bodies
// stream to and from disk while being hashed and the service's thread never touches a byte.
// Objects are reached only through URLs this store signed. Every public call is thread-safe.
class DevCloudObjectStore : public QTcpServer
{
public:
    static constexpr int kWorkers = 8;
    static constexpr qint64 kPieceBytes = 1024 * 1024;
    static constexpr qint64 kQueueBytes = 4 * 1024 * 1024; // per connection
    static constexpr qint64 kStoreQueueBytes = 24 * 1024 * 1024; // across every connection

    struct Expectation
    {
        std::int64_t size = 0;
        QString sha512; // lower-case hex
    };
    struct Object
    {
        std::int64_t size = 0;
        QString etag;
    };

    // `folder` empty: a temporary folder removed with the store.
    explicit DevCloudObjectStore(const QString &folder = QString());
    ~DevCloudObjectStore() override;

    bool start(const QHostAddress &address = QHostAddress::LocalHost);
    QUrl origin() const;
    QString folder() const { return folder_; }
    void set_clock(std::function<std::int64_t()> now_seconds);
    void set_observer(std::function<void(const DevCloudObjectEvent &)> observer);
    // Moves the service clock to at least `expires_at`; called by an `expire` rule.
    void set_expirer(std::function<void(std::int64_t expires_at)> expirer);

    // "/objects/<transfer>/<file>/<segment>"
    static QString object_path(const QString &transfer_id, const QString &file_id, std::int64_t index);
    // The signed URL of `method` ("PUT" or "GET") on the object, good until `expires_at`.
    QUrl signed_url(const QByteArray &method, const QString &path, std::int64_t expires_at) const;
    // The bytes a PUT of the path must carry; replaces an earlier expectation.
    void expect(const QString &path, const Expectation &expectation);
    std::optional<Object> object(const QString &path) const;
    // Every stored object and every expectation, for the service's kept state; restore() puts
    // them back into a store over the same folder before any request.
    QHash<QString, Object> objects() const;
    QHash<QString, Expectation> expectations() const;
    void restore(const QHash<QString, Object> &objects, const QHash<QString, Expectation> &expectations);
    bool remove(const QString &path);
    // Flips one byte of a stored object; false when it is absent or the offset is outside it.
    bool damage(const QString &path, std::int64_t offset);
    // Reads the stored object through `check` in pieces (on the calling thread); false when
    // it is absent or unreadable. Nothing is held in memory beyond one piece.
    bool read_object(const QString &path, const std::function<void(const QByteArray &)> &check) const;
    // The most object GETs answered not yet (head and body) at once, for one transfer or, with
    // an empty id, across the store.
    int most_gets_in_flight(const QString &transfer_id = QString()) const;
    void add_fault(const DevCloudObjectFault &fault);
    // The rules not yet used up, as the control surface spells them.
    QJsonArray faults_json() const;
    void clear_faults();
    // Lets every held body and reply go.
    void release();
    // The bodies and replies parked by holds now.
    int parked_count() const;
    // Caps the bytes read and sent across every connection; 0 lifts the cap.
    void set_rate_limit(std::int64_t bytes_per_second);
    // The cap's clock in milliseconds, for a test to drive; `spent` runs on the connection's
    // thread whenever it finds the budget spent, so the test knows when to move the clock.
    void set_rate_clock(std::function<std::int64_t()> now_ms, std::function<void()> spent);

    // For the workers.
    struct Signed
    {
        bool ok = false;
        bool expired = false;
        std::int64_t expires_at = 0;
    };
    Signed check_signature(const QByteArray &method, const QString &path, const QString &query) const;
    std::optional<Expectation> expectation(const QString &path) const;
    // The first matching rule, used up by one; `generation` gets the release count it was taken at.
    std::optional<DevCloudObjectFault> take_fault(const QString &route, const QString &path, std::uint64_t *generation);
    QString file_of(const QString &path) const; // the stored file's name in the folder
    // Makes the object visible and ends the claim that placed it.
    void stored(const QString &path, const Object &object);
    // The decision of a PUT at its end, taken under the lock: false when the object is stored or
    // another PUT is placing it now. A claim ends with stored() or unclaim().
    [[nodiscard]] bool claim(const QString &path);
    void unclaim(const QString &path);
    // Runs on the worker between a PUT's object going into place and its note, so a test can
    // hold a PUT inside that window.
    void set_placed_hook(std::function<void(const QString &path)> hook);
    void placed(const QString &path) const;
    void notify(const DevCloudObjectEvent &event) const;
    void expire(std::int64_t expires_at) const;
    std::int64_t now() const;
    std::uint64_t release_generation() const { return released_.load(); }
    // Bytes the connection may move now under the rate cap (all of `wanted` without one).
    std::int64_t take_budget(std::int64_t wanted);
    // Milliseconds until more budget exists.
    int budget_wait_ms() const;
    // Runs `job` on one of the store's worker threads, as its connections' work runs.
    void run_on_worker(std::function<void()> job);
    // GET bytes queued in sockets, bounded across connections; false when the bound is reached.
    bool reserve_queue(std::int64_t bytes);
    void settle_queue(std::int64_t bytes);
    // Keeps `resume` until release(), which runs it on `connection`'s thread; false (nothing
    // kept) when a release came after `generation`, the one the hold was taken under.
    bool park(QObject *connection, std::uint64_t generation, std::function<void()> resume);
    // A connection that ends while parked leaves the list, so no release reaches it later.
    void unpark(QObject *connection);
    // Counts one GET of the transfer's object in flight while the token lives.
    std::shared_ptr<void> begin_get(const QString &transfer_id);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    std::int64_t rate_now_ms() const; // the cap's clock; the caller holds the lock
    std::unique_ptr<QTemporaryDir> temporary_;
    QString folder_;
    QByteArray secret_; // per run, never written anywhere
    mutable QMutex mutex_;
    QHash<QString, Expectation> expectations_;
    QHash<QString, Object> objects_;
    QSet<QString> claims_; // objects being placed, not yet noted
    std::function<void(const QString &)> placed_hook_;
    QList<DevCloudObjectFault> faults_;
    std::function<std::int64_t()> now_;
    std::function<void(const DevCloudObjectEvent &)> observer_;
    std::function<void(std::int64_t)> expirer_;
    std::atomic<std::uint64_t> released_ { 0 };
    // GETs in flight: now and the most at once, per transfer and (empty key) overall.
    struct GetsInFlight
    {
        std::mutex mutex;
        QHash<QString, std::pair<int, int>> counts;
    };
    std::shared_ptr<GetsInFlight> gets_ = std::make_shared<GetsInFlight>();
    std::atomic<std::int64_t> queued_ { 0 };
    std::int64_t rate_ = 0;
    double bucket_ = 0;
    std::int64_t bucket_at_ms_ = 0;
    std::function<std::int64_t()> rate_clock_; // empty: monotonic
    std::function<void()> budget_spent_;
    QList<std::pair<QPointer<QObject>, std::function<void()>>> parked_;
    std::vector<std::unique_ptr<QThread>> threads_;
    std::vector<DevCloudObjectWorker *> workers_;
    int next_worker_ = 0;
    int next_job_worker_ = 0;
};

} // namespace vorlen::devservice
