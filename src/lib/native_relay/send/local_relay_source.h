#pragma once

#include "desktop_client/transfers/desktop_upload_source.h"
#include "native_relay/send/relay_source.h"

#include <QMetaObject>

#include <functional>
#include <memory>
#include <span>

class QObject;

namespace vorlen::native {

// A local file as a relay source, on top of the upload source guard. Belongs to the thread
// that built it; its read handles serve worker threads.
class LocalRelaySource final : public RelaySource
{
public:
    LocalRelaySource(QString source_path, QString source_key, QString saved_identity_json,
        bool request_read_lease);
    LocalRelaySource(QString source_path, const RelaySourceIdentity &identity,
        std::shared_ptr<const desktop::DesktopUploadSourceReadLease> lease);
    ~LocalRelaySource() override;
    LocalRelaySource(const LocalRelaySource &) = delete;
    LocalRelaySource &operator=(const LocalRelaySource &) = delete;

    bool open(QString *error) override;
    void close() override;
    bool is_open() const override;
    RelaySourceFailure failure() const override;
    long long size() const override;
    long long position() const override;
    bool seek(long long position, QString *error) override;
    QByteArray read(long long max_bytes, QString *error) override;
    RelaySourceIdentity identity() const override;
    bool verify_identity(const RelaySourceIdentity &expected, QString *error) const override;
    // Empty on a thread other than the source's own.
    std::shared_ptr<RelaySourceReadHandle> make_read_handle(
        const RelaySourceIdentity &expected, QString *error) override;

    // The file must yield exactly the buffer's size.
    bool read_into(std::span<char> buffer, QString *error);
    std::shared_ptr<const desktop::DesktopUploadSourceReadLease> read_lease() const;
    void release_read_lease();
    void notify_on_lease_break(QObject *context, std::function<void()> callback);
    bool uses_windows_journal() const;

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace vorlen::native
