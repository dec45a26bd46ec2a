// Secret texts and secret journals against any bytes: parsed as a secret, and stored as the
// journal of a checkpoint that is then loaded and saved over the in-memory store. Never a
// crash or a throw, and a secret is only ever returned for the checkpoint it is bound to.

#include "native_client/in_memory_native_secure_store.h"
#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cloud/cloud_checkpoint_secret.h"

#include <cstddef>
#include <cstdint>

using namespace vorlen::native;

namespace {

CloudCheckpoint checkpoint()
{
    CloudCheckpoint c;
    c.transfer_id = QStringLiteral("5b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8");
    c.file_id = QStringLiteral("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
    c.owner_identity = QStringLiteral("account:42");
    c.source_identity = QStringLiteral("source");
    c.secret_ref = QStringLiteral("cloud-context:send:fuzz");
    c.generation = 1;
    c.attempt = 1;
    c.frames_per_segment = 1;
    c.logical_size = 1;
    c.api_origin = QUrl(QStringLiteral("https://api.example.test"));
    c.edge_origin = QUrl(QStringLiteral("https://edge.example.test"));
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    QString error;
    const auto secret = cloud_checkpoint_secret(text, &error);
    if (secret && (secret->job_key.size() != 32 || cloud_checkpoint_secret(cloud_checkpoint_secret_text(*secret), nullptr)->job_key != secret->job_key))
        __builtin_trap();

    InMemoryNativeSecureStore secure;
    const CloudCheckpoint c = checkpoint();
    (void)secure.write_text(c.secret_ref, text, nullptr);
    CloudCheckpointStore store(secure);
    const auto loaded = store.load(c, c.owner_identity, &error);
    if (loaded && (loaded->public_checkpoint_binding != cloud_checkpoint_binding(c) || loaded->file_id != c.file_id))
        __builtin_trap();
    (void)store.recover_initial_receive_destination(c, c.owner_identity, &error);

    CloudCheckpointSecret mine = secret.value_or(CloudCheckpointSecret{});
    mine.version = 5;
    mine.transfer_id = c.transfer_id;
    mine.file_id = c.file_id;
    mine.owner_identity = c.owner_identity;
    mine.job_key.resize(32);
    const auto publish = [](const CloudCheckpoint &, QString *) { return true; };
    CloudCheckpoint next = c;
    next.next_committed_segment = 1;
    next.commitment_chain = QString(64, u'a');
    if (store.save(next, mine, publish, &error, &c) && !store.load(next, c.owner_identity, &error))
        __builtin_trap();
    (void)store.save(c, mine, publish, &error);
    return 0;
}
