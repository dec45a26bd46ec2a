// libsecret pulls in GLib's gio headers, whose "signals" members clash with Qt's keyword
// macros; include them before any Qt header. The D-Bus path calls, which let us avoid every
// call that could prompt, are only declared with SECRET_API_SUBJECT_TO_CHANGE.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "desktop_client/secure_store/secret_service_secure_store.h"

#include "desktop_client/secure_store/desktop_ipc_auth_secret.h"

#include "core/desktop_diagnostics.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace vorlen::desktop {

namespace {

// The schema `find` searches with and whose name `store` writes as the `xdg:schema` attribute.
// With SECRET_SCHEMA_NONE libsecret matches the schema name as well, so changing that name or an
// attribute name would hide items already stored from later searches.
const SecretSchema &store_schema()
{
    static const SecretSchema schema = {
        "org.vorlenfile.desktop.SecureStore",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return schema;
}

// Every operation of the process runs under this one mutex, so the search-then-change steps
// of one process never interleave.
std::mutex &store_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// The outcome of one step. Status 0 is success, so `return {}` reports success; callers test
// `status`, as the message may be empty on failure too.
struct Failure
{
    int status = 0;
    QString platform_message;
};

// Takes ownership of `error`, which must not be null and must not be used afterwards; its message
// is copied before it is freed. An error that matches no case below keeps the internal status, and
// then `security_error_message` shows the platform's own text.
Failure failure_from(GError *error)
{
    Failure failure{secure_store_status_internal, QString::fromUtf8(error->message)};
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        failure.status = secure_store_status_interaction_not_allowed;
    } else if (error->domain == G_DBUS_ERROR) {
        // These codes mean that the service is not on the bus, could not be started or lost its
        // connection, so the store is reported as absent. Other D-Bus errors, such as a denied
        // access, stay internal.
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            failure.status = secure_store_status_not_available;
            break;
        default:
            break;
        }
    } else if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED) {
        failure.status = secure_store_status_not_available;
    }
    g_error_free(error);
    return failure;
}

// The service's answer for an item path that no longer names an item: it was removed since
// the search that found it. Freed and true then; left alone otherwise.
bool free_if_vanished(GError *error)
{
    bool vanished = error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT;
    // A call on a path with no object behind it can be answered with a generic D-Bus error instead
    // of the Secret Service's own one.
    if (error->domain == G_DBUS_ERROR
        && (error->code == G_DBUS_ERROR_UNKNOWN_METHOD || error->code == G_DBUS_ERROR_UNKNOWN_OBJECT))
        vanished = true;
    // An error name that GLib has no code for is only found in the remote name. The call gives
    // null for a local error, otherwise a string to free.
    if (gchar *remote = g_dbus_error_get_remote_error(error)) {
        vanished = vanished || std::strcmp(remote, "org.freedesktop.Secret.Error.NoSuchObject") == 0;
        g_free(remote);
    }
    if (vanished)
        g_error_free(error);
    return vanished;
}

// Owns one reference of a GObject, GHashTable, GVariant, SecretValue or string vector.
template<typename T, void (*Free)(T *)>
class Owned
{
public:
    Owned() = default;
    explicit Owned(T *value) : m_value(value) {}
    ~Owned()
    {
        if (m_value)
            Free(m_value);
    }
    // A copy would release the same reference twice.
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    T *get() const { return m_value; }
    // For C functions that fill in a pointer. The slot is overwritten without releasing what it
    // held, so use this only on an empty holder.
    T **out() { return &m_value; }
    explicit operator bool() const { return m_value != nullptr; }

private:
    T *m_value = nullptr;
};

// `Owned` needs a function taking exactly `T *`, while `g_object_unref` takes an untyped pointer;
// hence this wrapper.
void unref_object(SecretService *service)
{
    g_object_unref(service);
}
void unref_value(SecretValue *value)
{
    secret_value_unref(value);
}
void free_strv(gchar **strings)
{
    g_strfreev(strings);
}
void free_string(gchar *text)
{
    g_free(text);
}
void unref_variant(GVariant *value)
{
    g_variant_unref(value);
}

using ServiceRef = Owned<SecretService, unref_object>;
using ValueRef = Owned<SecretValue, unref_value>;
using HashRef = Owned<GHashTable, g_hash_table_unref>;
using Strings = Owned<gchar *, free_strv>;
using Text = Owned<gchar, free_string>;
using VariantRef = Owned<GVariant, unref_variant>;

// One operation's view of the Secret Service: the connection and the default collection,
// which must exist and be unlocked. Nothing here asks the user anything.
class Session
{
public:
    // Must succeed before the other methods are called, since they use the service and the
    // collection path unchecked. Each store operation opens its own session, so the collection's
    // lock state is read afresh each time.
    Failure open()
    {
        // One variable serves all three calls: GLib needs it null on entry, and each failing step
        // returns before the next call.
        GError *error = nullptr;
        *m_service.out() = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        // Whatever the reason, a failed connection is reported as an unavailable store, without
        // the platform's text.
        if (!m_service) {
            if (error)
                g_error_free(error);
            return {secure_store_status_not_available, {}};
        }
        *m_collection_path.out() = secret_service_read_alias_dbus_path_sync(
            m_service.get(), "default", nullptr, &error);
        if (error)
            return failure_from(error);
        // No path and no error means that no collection carries the "default" alias. It gets the
        // same status as a locked one, since setting one up could mean asking the user.
        if (!m_collection_path)
            return {secure_store_status_interaction_not_allowed, {}};
        // One property read: a collection proxy would cost its property load and the bus's
        // signal subscriptions, and every operation opens a session.
        GDBusProxy *proxy = G_DBUS_PROXY(m_service.get());
        GVariant *reply = g_dbus_connection_call_sync(g_dbus_proxy_get_connection(proxy),
            g_dbus_proxy_get_name(proxy), m_collection_path.get(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (error)
            return failure_from(error);
        // Starts as locked, so an empty reply or a value that is not a boolean refuses the
        // operation instead of letting it go on.
        bool locked = true;
        if (reply) {
            GVariant *value = nullptr;
            g_variant_get(reply, "(v)", &value);
            if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
                locked = g_variant_get_boolean(value);
            if (value)
                g_variant_unref(value);
            g_variant_unref(reply);
        }
        if (locked)
            return {secure_store_status_interaction_not_allowed, {}};
        return {};
    }

    // On failure both lists stay empty, so test `failure` before reading an empty list as "no such
    // item".
    struct Search
    {
        Failure failure;
        std::vector<std::string> unlocked;
        std::vector<std::string> locked;
        bool any_locked = false;
    };

    // The items of `account` or, without one, every item of `service`: paths only, so an item
    // removed meanwhile is met by the step that uses its path.
    Search find(const QByteArray &service, const QByteArray *account)
    {
        Search result;
        // The table has no free functions and holds bare pointers into `service` and `account`.
        // Both must stay alive until the search returns, which holds because the call is
        // synchronous.
        HashRef attributes(g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(attributes.get(), const_cast<char *>("service"),
                            const_cast<char *>(service.constData()));
        if (account) {
            g_hash_table_insert(attributes.get(), const_cast<char *>("account"),
                                const_cast<char *>(account->constData()));
        }
        Strings unlocked;
        Strings locked;
        GError *error = nullptr;
        // The search covers all collections, not just the default one, and unlocks nothing. That
        // is why a key can show up in both lists, or several times in one.
        if (!secret_service_search_for_dbus_paths_sync(m_service.get(), &store_schema(),
                                                       attributes.get(), nullptr, unlocked.out(),
                                                       locked.out(), &error)) {
            result.failure = error ? failure_from(error)
                                   : Failure{secure_store_status_internal, {}};
            return result;
        }
        // The vectors end with a null entry, and the pointer itself may be null as well.
        for (gchar **path = unlocked.get(); path && *path; ++path)
            result.unlocked.emplace_back(*path);
        for (gchar **path = locked.get(); path && *path; ++path)
            result.locked.emplace_back(*path);
        result.any_locked = !result.locked.empty();
        return result;
    }

    struct Read
    {
        Failure failure;
        // None without a failure: the item was removed since the search.
        std::optional<QString> text;
    };

    Read read(const std::string &item_path)
    {
        GError *error = nullptr;
        ValueRef value(secret_service_get_secret_for_dbus_path_sync(
            m_service.get(), item_path.c_str(), nullptr, &error));
        if (error) {
            if (free_if_vanished(error))
                return {};
            return {failure_from(error), std::nullopt};
        }
        if (!value) {
            // The service leaves a removed item out of its answer instead of failing.
            VariantRef locked;
            bool vanished = false;
            // An extra property read tells two cases apart. If the item is gone, the result is
            // empty without a failure; if it still answers, its secret could not be loaded and the
            // status is a decode failure.
            const Failure failure = item_property(item_path, "Locked", &locked, &vanished);
            if (failure.status != 0)
                return {failure, std::nullopt};
            if (vanished)
                return {};
            return {{secure_store_status_decode, {}}, std::nullopt};
        }
        // The text is taken by length, not up to a zero byte, and copied into the QString before
        // `value` releases its buffer.
        gsize length = 0;
        const gchar *data = secret_value_get(value.get(), &length);
        return {{}, QString::fromUtf8(data, static_cast<qsizetype>(length))};
    }

    // Stores the value in the default collection, replacing an item of the same attributes.
    Failure store(const QByteArray &service, const QByteArray &account, const QString &value)
    {
        // The keys are string literals and need no free function. The values are variants, and the
        // table drops one reference to each; `g_variant_ref_sink` below turns the new floating
        // reference into that one.
        HashRef properties(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                 reinterpret_cast<GDestroyNotify>(g_variant_unref)));
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
        // These attributes are what `find` matches and what SECRET_ITEM_CREATE_REPLACE compares.
        // Writing account "a" twice therefore leaves one item with the second value. If one of
        // them differed from the search attributes, the item would be stored but not found again.
        g_variant_builder_add(&builder, "{ss}", "xdg:schema", store_schema().name);
        g_variant_builder_add(&builder, "{ss}", "service", service.constData());
        g_variant_builder_add(&builder, "{ss}", "account", account.constData());
        g_hash_table_insert(properties.get(),
                            const_cast<char *>("org.freedesktop.Secret.Item.Attributes"),
                            g_variant_ref_sink(g_variant_builder_end(&builder)));
        // The label is only for display in keyring tools; no lookup here uses it.
        const QByteArray label = "VorlenFile (" + service + ")";
        g_hash_table_insert(properties.get(), const_cast<char *>("org.freedesktop.Secret.Item.Label"),
                            g_variant_ref_sink(g_variant_new_string(label.constData())));
        const QByteArray bytes = value.toUtf8();
        ValueRef secret(secret_value_new(bytes.constData(), bytes.size(), "text/plain"));
        GError *error = nullptr;
        // The item goes into the collection that `open` found unlocked. The returned path only
        // serves as the sign of success and is freed on return.
        Text path(secret_service_create_item_dbus_path_sync(
            m_service.get(), m_collection_path.get(), properties.get(), secret.get(),
            SECRET_ITEM_CREATE_REPLACE, nullptr, &error));
        if (error)
            return failure_from(error);
        if (!path)
            return {secure_store_status_internal, {}};
        return {};
    }

    Failure erase(const std::string &item_path)
    {
        GError *error = nullptr;
        if (!secret_service_delete_item_dbus_path_sync(m_service.get(), item_path.c_str(),
                                                       nullptr, &error)) {
            // Removed by someone else since the search: what was asked for holds.
            if (error && free_if_vanished(error))
                return {};
            // The call can report false without setting an error, and that must not pass for a
            // deletion.
            return error ? failure_from(error) : Failure{secure_store_status_internal, {}};
        }
        return {};
    }

    struct Account
    {
        Failure failure;
        // None without a failure: the item was removed since the search, or names no account.
        std::optional<QString> name;
    };

    // Attributes are readable without unlocking or loading the secret.
    Account account_of(const std::string &item_path)
    {
        VariantRef attributes;
        bool vanished = false;
        const Failure failure = item_property(item_path, "Attributes", &attributes, &vanished);
        if (failure.status != 0)
            return {failure, std::nullopt};
        if (vanished)
            return {};
        // An item whose attributes are missing or of another type fails to decode, which is kept
        // apart from an item that merely has no "account".
        if (!attributes || !g_variant_is_of_type(attributes.get(), G_VARIANT_TYPE("a{ss}")))
            return {{secure_store_status_decode, {}}, std::nullopt};
        // "&s" lends a pointer into `attributes` without copying, so the name has to be copied
        // into a QString before that holder goes.
        const gchar *account = nullptr;
        if (!g_variant_lookup(attributes.get(), "account", "&s", &account))
            return {};
        return {{}, QString::fromUtf8(account)};
    }

private:
    // One property read on the service's connection: an item proxy would fail as a whole for
    // an item removed while it loads, the way a broken service does.
    Failure item_property(const std::string &item_path, const char *name, VariantRef *value,
                          bool *vanished)
    {
        *vanished = false;
        // The proxy is borrowed from `m_service`, so it is not released here.
        GDBusProxy *proxy = G_DBUS_PROXY(m_service.get());
        GError *error = nullptr;
        VariantRef reply(g_dbus_connection_call_sync(
            g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), item_path.c_str(),
            "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Item", name), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
        if (error) {
            *vanished = free_if_vanished(error);
            // When the item has vanished, the error is already freed and must not reach
            // `failure_from`. Status is 0 then, so callers test the failure first, then
            // `vanished`, and only then use the value.
            return *vanished ? Failure{} : failure_from(error);
        }
        // Unpacking hands the caller a reference of its own, so `value` must come in empty and
        // outlives `reply`.
        if (reply)
            g_variant_get(reply.get(), "(v)", value->out());
        return {};
    }

    ServiceRef m_service;
    Text m_collection_path;
};

// Serialises the IPC secret's search-and-create between the agent and the desktop app.
class ServiceFileLock
{
public:
    // Waits until the lock is free. Any step that fails leaves `m_fd` at -1, so the caller has to
    // ask `held()` before relying on the lock.
    explicit ServiceFileLock(const QString &service)
    {
        const QString file = secure_store_service_lock_path(service);
        if (!QDir().mkpath(QFileInfo(file).absolutePath()))
            return;
        const QByteArray path = QFile::encodeName(file);
        // O_NOFOLLOW refuses a symbolic link at this path. O_CLOEXEC keeps a started program from
        // inheriting the descriptor, which would hold the lock for as long as that program ran.
        m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0)
            return;
        // In a shared folder another user could have made the file first and so hold our lock.
        struct stat info
        {
        };
        // The check is made on the open descriptor, not on the path, so the file checked is the
        // one that gets locked.
        if (::fstat(m_fd, &info) != 0 || info.st_uid != ::geteuid() || !S_ISREG(info.st_mode)) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        int rc;
        // A signal can interrupt the wait with EINTR; that is no failure, so the wait starts
        // again.
        do {
            rc = ::flock(m_fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~ServiceFileLock()
    {
        // Closing the descriptor releases the lock. The file stays in place on purpose of
        // exclusion: if it were deleted, one process could hold the old file while another locked
        // a new one at the same path.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ServiceFileLock(const ServiceFileLock &) = delete;
    ServiceFileLock &operator=(const ServiceFileLock &) = delete;
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

void set_error(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

void clear_error(QString *error)
{
    if (error)
        error->clear();
}

} // namespace

// The processes that share a service must compute the same path here, or they would lock different
// files and not exclude each other. The service name enters only as a fingerprint.
QString secure_store_service_lock_path(const QString &service)
{
    const QString fingerprint = diagnostic_fingerprint(service, 16);
    // A value of only blanks counts as unset and leads to the /tmp path.
    const QString runtime_dir = qEnvironmentVariable("XDG_RUNTIME_DIR").trimmed();
    if (!runtime_dir.isEmpty()) {
        return QDir(QDir::cleanPath(runtime_dir))
            .absoluteFilePath(QStringLiteral("vorlenfile-secure-store-%1.lock").arg(fingerprint));
    }
    // /tmp is shared between users, so the effective user id keeps their lock files apart.
    return QStringLiteral("/tmp/vorlenfile-%1-secure-store-%2.lock")
        .arg(static_cast<qulonglong>(::geteuid()))
        .arg(fingerprint);
}

// Known statuses have a fixed text and ignore the platform's message. Any other status shows that
// message, or a general sentence when it is blank.
QString security_error_message(int status, const QString &platform_message)
{
    switch (status) {
    case secure_store_status_verify_failed:
        return QStringLiteral("Secure store verification failed");
    case secure_store_status_decode:
        return QStringLiteral("Secure store data could not be decoded");
    case secure_store_status_interaction_not_allowed:
        return QStringLiteral("Secure store interaction is not allowed");
    case secure_store_status_auth_failed:
        return QStringLiteral("Secure store authentication failed");
    case secure_store_status_not_available:
        return QStringLiteral("Secure store is not available");
    case secure_store_status_user_canceled:
        return QStringLiteral("Secure store operation canceled");
    case secure_store_status_param:
        return QStringLiteral("Secure store operation received invalid parameters");
    default:
        break;
    }
    const QString message = platform_message.trimmed();
    return message.isEmpty() ? QStringLiteral("Secure store operation failed") : message;
}

// Appends the number to the text, so a locked store reads "Secure store interaction is not allowed
// (OSStatus N)", with N the status.
QString security_error_text(int status, const QString &platform_message)
{
    return QStringLiteral("%1 (OSStatus %2)")
        .arg(security_error_message(status, platform_message))
        .arg(status);
}

// `timeout_ms` only sets when a call is logged as slow; it does not cut a call short. Values
// outside 500 to 120000 are replaced: 200 gives 3500, while 500 is kept.
SecretServiceSecureStore::SecretServiceSecureStore(const QString &service, int timeout_ms,
                                                   SecretServiceFoundItems found_items)
    : m_service(service),
      m_slow_threshold_ms(timeout_ms >= 500 && timeout_ms <= 120000 ? timeout_ms : 3500),
      m_found_items(std::move(found_items))
{
}

// Tells the optional callback which paths a search found, before they are used. It runs with the
// store mutex held, and that mutex is not recursive, so the callback must not call an operation of
// this store on the same thread.
void SecretServiceSecureStore::found(const std::vector<std::string> &item_paths) const
{
    if (!m_found_items)
        return;
    QStringList paths;
    for (const std::string &path : item_paths)
        paths.append(QString::fromStdString(path));
    m_found_items(paths);
}

int SecretServiceSecureStore::concurrency_model() const
{
    return 1;
}

bool SecretServiceSecureStore::supports_key_listing() const
{
    return true;
}

namespace {

// Holds references to the service and key, so both must outlive it. The timer has to be started by
// the operation before `ok`, `not_found` or the short `failed` reads it.
struct OperationLog
{
    const char *op;
    const QString &service;
    const QString &key;
    int threshold_ms;
    QElapsedTimer timer;

    // One line per call, the service and item names as fingerprints only: a profile's name
    // must not reach the log.
    void ok() const
    {
        // With a threshold of 3500, a call of 3499 ms is logged as normal and one of 3500 ms as a
        // slow warning.
        const qint64 elapsed = timer.elapsed();
        if (elapsed < threshold_ms) {
            VF_LOG_INFO("secure_store backend=secret-service op={} service_fp={} key_fp={} ok "
                        "elapsed_ms={}",
                        op, diagnostic_fingerprint(service, 12), diagnostic_fingerprint(key, 12),
                        elapsed);
        } else {
            VF_LOG_WARNING("secure_store backend=secret-service op={} service_fp={} key_fp={} "
                           "slow elapsed_ms={} threshold_ms={}",
                           op, diagnostic_fingerprint(service, 12),
                           diagnostic_fingerprint(key, 12), elapsed, threshold_ms);
        }
    }
    // Takes the elapsed time from the caller, for an operation that has not started the timer.
    void failed(const Failure &failure, qint64 elapsed) const
    {
        VF_LOG_WARNING("secure_store backend=secret-service op={} service_fp={} key_fp={} "
                       "status={} elapsed_ms={} error={}",
                       op, diagnostic_fingerprint(service, 12), diagnostic_fingerprint(key, 12),
                       failure.status, elapsed,
                       security_error_message(failure.status, failure.platform_message));
    }
    void failed(const Failure &failure) const { failed(failure, timer.elapsed()); }
    void not_found() const
    {
        VF_LOG_DEBUG("secure_store backend=secret-service op={} service_fp={} key_fp={} "
                     "entry_not_found elapsed_ms={}",
                     op, diagnostic_fingerprint(service, 12), diagnostic_fingerprint(key, 12),
                     timer.elapsed());
    }
};

// Sets the caller's error and logs the failure in one step. The constant false lets operations
// that return bool end with `return fail(...)`.
bool fail(const OperationLog &log, const Failure &failure, QString *error)
{
    set_error(error, security_error_text(failure.status, failure.platform_message));
    log.failed(failure);
    return false;
}

} // namespace

bool SecretServiceSecureStore::write_text(const QString &key, const QString &value, QString *error)
{
    std::lock_guard lock(store_mutex());
    OperationLog log{"write", m_service, key, m_slow_threshold_ms, {}};
    // Started after the mutex is taken, so waiting for another thread's operation does not count
    // as slowness.
    log.timer.start();
    Session session;
    Failure failure = session.open();
    if (failure.status == 0) {
        // An item of the key in a locked collection elsewhere would shadow the new one.
        const QByteArray account = key.toUtf8();
        const auto search = session.find(m_service.toUtf8(), &account);
        failure = search.failure;
        // Refuses only when every copy found is locked. With an unlocked copy present the write
        // goes on, as `read_text` reads unlocked copies and ignores locked ones beside them.
        if (failure.status == 0 && search.any_locked && search.unlocked.empty())
            failure.status = secure_store_status_interaction_not_allowed;
    }
    if (failure.status == 0)
        failure = session.store(m_service.toUtf8(), key.toUtf8(), value);
    if (failure.status != 0)
        return fail(log, failure, error);
    clear_error(error);
    log.ok();
    return true;
}

// An empty result has two meanings: with `error` set the read failed, with `error` cleared the key
// does not exist.
std::optional<QString> SecretServiceSecureStore::read_text(const QString &key, QString *error)
{
    std::lock_guard lock(store_mutex());
    OperationLog log{"read", m_service, key, m_slow_threshold_ms, {}};
    log.timer.start();
    Session session;
    Failure failure = session.open();
    if (failure.status != 0) {
        fail(log, failure, error);
        return std::nullopt;
    }
    const QByteArray account = key.toUtf8();
    const auto search = session.find(m_service.toUtf8(), &account);
    if (search.failure.status != 0) {
        fail(log, search.failure, error);
        return std::nullopt;
    }
    // The key exists but cannot be read now. Reporting it as not found could lead a caller to
    // replace a secret that is still there.
    if (search.unlocked.empty() && search.any_locked) {
        fail(log, {secure_store_status_interaction_not_allowed, {}}, error);
        return std::nullopt;
    }
    found(search.unlocked);
    // An item removed since the search is not there; another copy of the key may still be.
    for (const std::string &path : search.unlocked) {
        auto read = session.read(path);
        if (read.failure.status != 0) {
            fail(log, read.failure, error);
            return std::nullopt;
        }
        // The first copy that still exists wins; later ones are not read.
        if (read.text) {
            clear_error(error);
            log.ok();
            return read.text;
        }
    }
    clear_error(error);
    log.not_found();
    return std::nullopt;
}

bool SecretServiceSecureStore::remove(const QString &key, QString *error)
{
    std::lock_guard lock(store_mutex());
    OperationLog log{"remove", m_service, key, m_slow_threshold_ms, {}};
    log.timer.start();
    Session session;
    Failure failure = session.open();
    if (failure.status != 0)
        return fail(log, failure, error);
    const QByteArray account = key.toUtf8();
    const auto search = session.find(m_service.toUtf8(), &account);
    if (search.failure.status != 0)
        return fail(log, search.failure, error);
    // Stricter than `write_text`: a single locked copy refuses the removal before anything is
    // deleted. Otherwise the call would report success while the key came back once that
    // collection was unlocked.
    if (search.any_locked)
        return fail(log, {secure_store_status_interaction_not_allowed, {}}, error);
    // Removing a key that does not exist is a success, so the call can be repeated.
    if (search.unlocked.empty()) {
        clear_error(error);
        log.not_found();
        return true;
    }
    found(search.unlocked);
    for (const std::string &path : search.unlocked) {
        // Stops at the first failure. Copies already erased stay erased, and a repeated call goes
        // on with those that are left.
        failure = session.erase(path);
        if (failure.status != 0)
            return fail(log, failure, error);
    }
    clear_error(error);
    log.ok();
    return true;
}

std::optional<QStringList> SecretServiceSecureStore::keys_with_prefix(const QString &prefix,
                                                                      QString *error)
{
    std::lock_guard lock(store_mutex());
    // The prefix takes the place of the key in the log lines, also as a fingerprint.
    OperationLog log{"list", m_service, prefix, m_slow_threshold_ms, {}};
    Session session;
    Failure failure = session.open();
    Session::Search search;
    if (failure.status == 0) {
        // Without an account the search returns the items of the whole service; the prefix is
        // applied below, on the names read from them.
        search = session.find(m_service.toUtf8(), nullptr);
        failure = search.failure;
    }
    QStringList keys;
    if (failure.status == 0) {
        // Items in a locked collection elsewhere still name their keys.
        std::vector<std::string> paths = search.unlocked;
        paths.insert(paths.end(), search.locked.begin(), search.locked.end());
        found(paths);
        for (const std::string &path : paths) {
            // Costs one bus call per item. A failure ends the loop and discards the names gathered
            // so far, so a caller never takes a partial list for a full one.
            const Session::Account account = session.account_of(path);
            failure = account.failure;
            if (failure.status != 0)
                break;
            // Items that vanished or have no account are skipped. A key held in two collections,
            // or both locked and unlocked, is listed once.
            if (account.name && account.name->startsWith(prefix) && !keys.contains(*account.name))
                keys.append(*account.name);
        }
    }
    if (failure.status != 0) {
        set_error(error, security_error_text(failure.status, failure.platform_message));
        // This operation does not start the timer, so it passes 0 instead of reading it.
        log.failed(failure, 0);
        return std::nullopt;
    }
    clear_error(error);
    return keys;
}

namespace {

// With `expected` absent, creates the item only when none exists; with it, overwrites the
// item only while it still holds that text.
bool provision_ipc_secret(const QString &store_service, const std::optional<QString> &expected,
                          const QString &secret, QString *error)
{
    // The mutex covers the threads of this process, the file lock the other processes. Both are
    // held from the search until the store is done, so no process using this lock can slip in a
    // secret between the two.
    std::lock_guard lock(store_mutex());
    ServiceFileLock file_lock(store_service);
    // Without the lock another process could write between the check and the store, so nothing is
    // attempted.
    if (!file_lock.held()) {
        set_error(error, security_error_text(secure_store_status_internal,
                                             QStringLiteral("Secure store lock could not be taken")));
        return false;
    }
    const QByteArray service = store_service.toUtf8();
    const QByteArray account = desktop_ipc_auth_secret_ref().toUtf8();
    Session session;
    Failure failure = session.open();
    Session::Search search;
    if (failure.status == 0) {
        search = session.find(service, &account);
        failure = search.failure;
    }
    // A locked copy, even beside an unlocked one, stops the operation, because its secret cannot
    // be compared and a second one might be created next to it.
    if (failure.status == 0 && search.any_locked)
        failure.status = secure_store_status_interaction_not_allowed;
    if (failure.status == 0 && !search.unlocked.empty()) {
        // True means that a secret exists, not that `secret` was stored. A caller that needs the
        // value in force has to read it back.
        if (!expected) {
            clear_error(error);
            return true;
        }
        // With `expected` "A", a stored "A" is overwritten, a stored "B" is kept and still returns
        // true, and a vanished item leads to a fresh store. Only the first unlocked copy is
        // compared.
        const auto current = session.read(search.unlocked.front());
        failure = current.failure;
        // Removed meanwhile (current.text none): nothing stands in the way of the new secret.
        if (failure.status == 0 && current.text && current.text != expected) {
            // Another process repaired it first; its secret stands.
            clear_error(error);
            return true;
        }
    }
    // Reached with status 0 only when no item was found, the item vanished, or it still held the
    // expected text.
    if (failure.status == 0)
        failure = session.store(service, account, secret);
    if (failure.status != 0) {
        set_error(error, security_error_text(failure.status, failure.platform_message));
        return false;
    }
    clear_error(error);
    return true;
}

} // namespace

// Passing no expected text selects the create-only mode, in which an existing secret is left
// untouched.
bool SecretServiceSecureStore::create_ipc_secret_if_absent(const QString &secret, QString *error)
{
    return provision_ipc_secret(m_service, std::nullopt, secret, error);
}

// The comparison and the write happen under the same locks, so of two processes repairing the same
// text, the second finds the first one's secret and keeps it.
bool SecretServiceSecureStore::replace_ipc_secret_if_unchanged(const QString &expected,
                                                               const QString &secret,
                                                               QString *error)
{
    return provision_ipc_secret(m_service, expected, secret, error);
}

// Does no work in this backend: it clears `error` and reports success, whatever the interactive
// flag says.
bool SecretServiceSecureStore::prepare_shared_ipc_access(QString *error, bool /*interactive*/)
{
    clear_error(error);
    return true;
}

} // namespace vorlen::desktop
