#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace vorlen::native {

struct RelaySourceIdentity
{
    QString source_key;
    std::int64_t size = 0;
    std::int64_t last_modified_ms = 0;
    QString source_identity_json;
};

struct RelaySourceReadResult
{
    QByteArray bytes;
    bool ok = false;
    bool source_changed = false;
    QString error;
};

// There is no 3.
enum class RelaySourceFailure : std::int32_t {
    None = 0,
    Locked = 1,
    Missing = 2,
    Changed = 4,
    Unreadable = 5,
};

// Reads pieces of an opened source on worker threads, positionally, so calls may overlap.
class RelaySourceReadHandle
{
public:
    virtual ~RelaySourceReadHandle() = default;
    virtual const RelaySourceIdentity &identity() const = 0;
    virtual RelaySourceReadResult read_at(long long offset, long long length,
        const std::atomic<bool> &cancel, std::span<char> buffer) = 0;
    virtual bool close(QString *error) = 0;
};

// The file a user sends, proven unchanged before a transfer starts, resumes or publishes a
// checkpoint and before every piece a worker reads.
class RelaySource
{
public:
    virtual ~RelaySource() = default;
    virtual bool open(QString *error) = 0;
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    virtual RelaySourceFailure failure() const = 0;
    virtual long long size() const = 0;
    virtual long long position() const = 0;
    virtual bool seek(long long position, QString *error) = 0;
    virtual QByteArray read(long long max_bytes, QString *error) = 0;
    virtual RelaySourceIdentity identity() const = 0;
    virtual bool verify_identity(const RelaySourceIdentity &expected, QString *error) const = 0;
    virtual std::shared_ptr<RelaySourceReadHandle> make_read_handle(
        const RelaySourceIdentity &expected, QString *error) = 0;
};

// Builds the send source of a file that the agent knows by source id rather than by path.
class RelaySourceFactory
{
public:
    virtual ~RelaySourceFactory() = default;
    // Empty when the id names no source.
    virtual std::unique_ptr<RelaySource> make_source(const QString &source_id) = 0;
};

} // namespace vorlen::native
