#pragma once

// The sync snapshot's reply read as it arrives, straight into its records. Private to the vault
// client, its fuzz target and its tests.

#include "desktop_client/vault/vault_client_p.h"
#include "desktop_client/vault/vault_sync_snapshot.h"

#include <QByteArrayView>
#include <QString>

#include <memory>

namespace vorlen::desktop::vault {

// One pass over the body's bytes: no document of the whole reply is built and the body is not
// kept once its records are read. The JSON is read strictly (RFC 8259: no unknown escapes, no
// raw control characters in strings, no lenient numbers), a repeated key keeps its last value as
// Qt's reader does, and nesting ends at Qt's 1024 levels. A piece cut anywhere reads the same.
class VaultSyncSnapshotReader final : public VaultBodySink
{
public:
    // `size_hint` is the announced body size, used only to bound what is reserved up front.
    // `envelope_sink` (may be null) takes the items' envelope texts as they are read.
    VaultSyncSnapshotReader(const QString &vault_id, const QString &scope_object_id,
                            qint64 size_hint = 0, VaultSyncEnvelopeSink *envelope_sink = nullptr);
    ~VaultSyncSnapshotReader() override;
    VaultSyncSnapshotReader(const VaultSyncSnapshotReader &) = delete;
    VaultSyncSnapshotReader &operator=(const VaultSyncSnapshotReader &) = delete;

    // Room for `size` more bytes; write them there, then commit() what was written.
    [[nodiscard]] char *reserve(qsizetype size) override;
    void commit(qsizetype written) override;
    void expect(qint64 size) override;
    void append(QByteArrayView bytes);
    // The bytes already read are no JSON object, so no later byte can make the body pass.
    [[nodiscard]] bool failed() const;
    // The end of the body: true when it was one JSON object that holds every rule; only then
    // are the snapshot's fields moved into `result` (its header is left as it was).
    [[nodiscard]] bool finish(VaultSyncSnapshotResult &result);

private:
    struct State;
    std::unique_ptr<State> d;
};

// The whole body at once.
[[nodiscard]] bool fill_sync_snapshot_from_json(VaultSyncSnapshotResult &result,
                                                QByteArrayView body, const QString &vault_id,
                                                const QString &scope_object_id,
                                                VaultSyncEnvelopeSink *envelope_sink = nullptr);

} // namespace vorlen::desktop::vault
