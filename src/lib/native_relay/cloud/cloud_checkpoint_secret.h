#pragma once

#include "native_relay/cloud/cloud_checkpoint.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace vorlen::native {

class NativeSecureStore;

// The secret half of a checkpoint, kept only in the secure store and bound to exactly one
// public checkpoint through `public_checkpoint_binding`. No formatter: it holds the job key.
struct CloudCheckpointSecret
{
    qint32 version = 5;
    QString transfer_id;
    QString file_id;
    QString owner_identity;
    // The link's locator.
    QString link;
    QString receiving_session_bearer;
    QByteArray job_key;
    QString public_checkpoint_binding;
};

// Lower-case hex SHA-256 over every field of the checkpoint in declaration order; empty when
// the digest cannot be made.
[[nodiscard]] QString cloud_checkpoint_binding(const CloudCheckpoint &checkpoint);
[[nodiscard]] QString cloud_checkpoint_secret_text(const CloudCheckpointSecret &secret);
// Nothing, with "Cloud checkpoint secret is invalid.", for anything but a well-formed secret
// whose "job_key" is the one canonical padded base64 of 32 bytes.
[[nodiscard]] std::optional<CloudCheckpointSecret> cloud_checkpoint_secret(const QString &text,
                                                                           QString *error);

// Keeps a checkpoint's secret under its `secret_ref` as a two-entry journal, so that whatever
// point a crash interrupts a save at, the published checkpoint finds exactly one secret.
// Saves for one reference must not overlap; the store takes no lock.
class CloudCheckpointStore
{
public:
    // Durably publishes the checkpoint (the relay queue writes it into its record).
    using Publish = std::function<bool(const CloudCheckpoint &, QString *)>;

    explicit CloudCheckpointStore(NativeSecureStore &store);

    // Stores `secret` bound to `checkpoint`, publishes it, and undoes the journal write when
    // publishing fails. `published` is the checkpoint the queue holds now, if any.
    [[nodiscard]] bool save(const CloudCheckpoint &checkpoint, const CloudCheckpointSecret &secret,
                            const Publish &publish, QString *error,
                            const CloudCheckpoint *published);
    [[nodiscard]] bool save(const CloudCheckpoint &checkpoint, const CloudCheckpointSecret &secret,
                            const Publish &publish, QString *error);
    // The secret bound to a published checkpoint of `owner_identity`.
    [[nodiscard]] std::optional<CloudCheckpointSecret>
    load(const CloudCheckpoint &checkpoint, const QString &owner_identity, QString *error) const;
    // The published receiving checkpoint with the destination identity that the journal
    // recorded for a save that may never have been published.
    [[nodiscard]] std::optional<CloudCheckpoint>
    recover_initial_receive_destination(const CloudCheckpoint &checkpoint,
                                        const QString &owner_identity, QString *error) const;

private:
    NativeSecureStore &m_store;
};

// Records which partial file a receiving transfer created before the checkpoint naming it is
// published: `created` is `published` with the file's destination identity filled in.
[[nodiscard]] bool cloud_save_cleanup_destination(NativeSecureStore &store,
                                                  const CloudCheckpoint &published,
                                                  const CloudCheckpoint &created, QString *error);
[[nodiscard]] std::optional<CloudCheckpoint>
cloud_recover_cleanup_destination(NativeSecureStore &store, const CloudCheckpoint &checkpoint,
                                  const QString &owner_identity, QString *error);

} // namespace vorlen::native
