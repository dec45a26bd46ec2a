/*
 * Checks that the router sends a relay transfer to the live or the cloud backend according to the
 * context key in its request, and that the registry guards what is stored under a key. A Fixture
 * joins a real registry and a real router to two factories that hand out recorders in place of
 * network transports. Both recorders write into one Calls, so a test registers a context, drives
 * the router, then reads the log, the restore metadata and the callbacks left there. Registration
 * has to come before the start, because a key the registry does not hold ends the transfer as
 * failed.
 */
#include "desktop_agent/cloud/desktop_agent_cloud_relay_transport_router.h"

#include "desktop_client/relay/relay_retry_policy.h"
#include "desktop_client/relay/relay_transfer.h"

#include <QObject>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace agent_cloud_relay_transport_router_test {

using vorlen::desktop::relay::RelayClientConfig;
using vorlen::desktop::relay::RelayDownloadMetadata;
using vorlen::desktop::relay::RelayErrorCategory;
using vorlen::desktop::relay::RelayResumeMetadata;
using vorlen::desktop::relay::RelayTransfer;
using vorlen::desktop::relay::RelayTransferDirection;
using vorlen::desktop::relay::RelayTransferState;
using vorlen::desktop::relay::RelayTransport;
using vorlen::desktop::relay::StartRelayDownloadMetadataRequest;
using vorlen::desktop::relay::StartRelayReceiveRequest;
using vorlen::desktop::relay::StartRelaySendRequest;
using vorlen::desktop_agent::CloudRelayContextRegistry;
using vorlen::desktop_agent::CloudRelayTransportRouter;
using vorlen::native::CloudCheckpoint;
using vorlen::native::CloudCheckpointDirection;
using vorlen::native::CloudRelayTransport;
using vorlen::native::CloudTransferContext;

// Stands in for either backend and writes down what reached it.
struct Calls
{
    // Entries read backend, colon, call, such as "live:start_send", so one list shows both which
    // backend was chosen and in what order it was called.
    QStringList log;
    // Filled by the two restore calls alone, so it stays empty when a transfer was started fresh.
    std::optional<RelayResumeMetadata> metadata;
    QString cookie;
    // The cloud factory overwrites this and the next three callbacks each time it runs, so they
    // belong to the cloud backend built last.
    CloudRelayTransport::ContextProvider provider;
    CloudRelayTransport::CheckpointLoader loader;
    CloudRelayTransport::CheckpointCallback progress;
    CloudRelayTransport::CheckpointCallback publisher;
    int live_built = 0;
    int cloud_built = 0;
};

class RecordingTransport final : public QObject, public RelayTransport
{
public:
    // Keeps a reference to the shared Calls, which therefore has to outlive the recorder.
    RecordingTransport(Calls &calls, QString kind) : calls(calls), kind(std::move(kind)) {}
    void start_send(const std::shared_ptr<RelayTransfer> &, const StartRelaySendRequest &) override { note("start_send"); }
    void start_receive(const std::shared_ptr<RelayTransfer> &, const StartRelayReceiveRequest &) override { note("start_receive"); }
    void restore_send(const std::shared_ptr<RelayTransfer> &, const StartRelaySendRequest &,
                      const RelayResumeMetadata &metadata) override
    {
        calls.metadata = metadata;
        note("restore_send");
    }
    void restore_receive(const std::shared_ptr<RelayTransfer> &, const StartRelayReceiveRequest &,
                         const RelayResumeMetadata &metadata) override
    {
        calls.metadata = metadata;
        note("restore_receive");
    }
    void fetch_download_metadata(const StartRelayDownloadMetadataRequest &,
                                 std::function<void(RelayDownloadMetadata)>) override { note("fetch"); }
    void cancel(const QString &) override { note("cancel"); }
    void pause(const QString &) override { note("pause"); }
    void resume(const QString &) override { note("resume"); }
    // Overriding one overload hides the others of that name in the base class, so the using
    // declaration below brings them back.
    void update_session_cookie(const QString &cookie) override { calls.cookie = cookie; note("cookie"); }
    using RelayTransport::update_session_cookie;
    // The fixed false tells a test who answered: true can come only from the router itself, false
    // shows that the question reached a backend.
    bool is_quiescent(const QString &) const override { return false; }

private:
    void note(const char *what) { calls.log.append(kind + u':' + QLatin1String(what)); }
    Calls &calls;
    QString kind;
};

constexpr quint64 kMiB = 1048576;
const QString kTransfer = QStringLiteral("0b6c3f0e-58d1-4a8e-9d1c-3e7a5b2f9c41");
const QString kFile = QStringLiteral("7e2d9a14-0c3b-4f6a-8b5e-1d2c3a4b5c6d");

// Builds a context and a checkpoint that agree on direction, ids, size and frames per segment. The
// key goes only into the checkpoint's secret_ref, so a test can register the context under a
// different key to provoke a refusal.
CloudTransferContext context(RelayTransferDirection direction, const QString &key,
                             quint64 committed = 0, const QString &file = kFile)
{
    CloudTransferContext c;
    c.direction = direction;
    c.transfer_id = kTransfer;
    c.file_id = file;
    c.job_key = QByteArray(32, 'k');
    // With 4 frames to a segment, two committed segments are 8 frames. The router test expects 8
    // MiB for them, so a frame counts as 1 MiB and these 20 MiB make 5 segments.
    c.frames_per_segment = 4;
    c.logical_size = qint64(20 * kMiB);
    CloudCheckpoint checkpoint;
    checkpoint.direction = direction == RelayTransferDirection::send ? CloudCheckpointDirection::send
                                                                     : CloudCheckpointDirection::receive;
    checkpoint.secret_ref = key;
    checkpoint.transfer_id = kTransfer;
    checkpoint.file_id = file;
    checkpoint.logical_size = c.logical_size;
    checkpoint.frames_per_segment = 4;
    checkpoint.next_committed_segment = committed;
    checkpoint.partial_path = QStringLiteral("/tmp/dl/file.part");
    c.checkpoint = checkpoint;
    return c;
}

// The factories capture this, so a Fixture has to stay where it was built. The router is declared
// last and is destroyed first, while the registry and the Calls its backends write to still exist.
struct Fixture
{
    Calls calls;
    std::shared_ptr<CloudRelayContextRegistry> registry = std::make_shared<CloudRelayContextRegistry>(nullptr);
    std::unique_ptr<CloudRelayTransportRouter> router;

    explicit Fixture(RelayClientConfig config = {})
    {
        router = std::make_unique<CloudRelayTransportRouter>(
            std::move(config), registry,
            [this](const RelayClientConfig &live_config) {
                ++calls.live_built;
                // Records the cookie the live transport is born with, which shows whether a cookie
                // set before any backend existed was kept for it.
                calls.cookie = live_config.session_cookie;
                return std::make_shared<RecordingTransport>(calls, QStringLiteral("live"));
            },
            [this](CloudRelayTransport::ContextProvider provider, CloudRelayTransport::CheckpointLoader loader,
                   CloudRelayTransport::CheckpointCallback progress,
                   CloudRelayTransport::CheckpointCallback publisher) {
                ++calls.cloud_built;
                // The callbacks are stored rather than run, so a test can call them itself in the
                // place of a real cloud transport.
                calls.provider = std::move(provider);
                calls.loader = std::move(loader);
                calls.progress = std::move(progress);
                calls.publisher = std::move(publisher);
                return std::make_shared<RecordingTransport>(calls, QStringLiteral("cloud"));
            });
    }
};

// The context key travels in the request's cloud_context_id. An empty key marks a plain live
// transfer.
std::shared_ptr<RelayTransfer> send_transfer(const QString &key, const QString &id = QStringLiteral("t1"))
{
    StartRelaySendRequest request;
    request.cloud_context_id = key;
    return std::make_shared<RelayTransfer>(id, request, vorlen::desktop::relay::relay_transfer_retry_policy());
}

std::shared_ptr<RelayTransfer> receive_transfer(const QString &key)
{
    StartRelayReceiveRequest request;
    request.cloud_context_id = key;
    return std::make_shared<RelayTransfer>(QStringLiteral("r1"), request,
                                           vorlen::desktop::relay::relay_transfer_retry_policy());
}

// The router reports a missing or unsuitable context on the transfer itself. All three values are
// compared, so a failure from some other cause does not pass for this one.
void expect_unavailable(const std::shared_ptr<RelayTransfer> &transfer)
{
    const auto snapshot = transfer->snapshot();
    EXPECT_EQ(snapshot.state, RelayTransferState::failed);
    EXPECT_EQ(snapshot.last_error_category, RelayErrorCategory::unsupported);
    EXPECT_EQ(snapshot.safe_error_message, QStringLiteral("Cloud transfer context is unavailable."));
}

TEST(AgentCloudRelayContextRegistry, RegistrationsAreCheckedAndTheFirstStays)
{
    CloudRelayContextRegistry registry(nullptr);
    const QString key = QStringLiteral("cloud-checkpoint:a");
    const auto send = context(RelayTransferDirection::send, key);

    struct Case { const char *name; QString key; CloudTransferContext context; };
    CloudTransferContext no_checkpoint = send;
    no_checkpoint.checkpoint.reset();
    CloudTransferContext long_key = send;
    long_key.job_key = QByteArray(33, 'k');
    // Each entry breaks one rule and keeps the others. The blank key, for instance, is also the
    // checkpoint's secret_ref, so a mismatch between the two cannot be what refuses it.
    const Case refused[] = {
        {"blank key", QStringLiteral("  "), context(RelayTransferDirection::send, QStringLiteral("  "))},
        {"no checkpoint", key, no_checkpoint},
        {"checkpoint of another secret", key, context(RelayTransferDirection::send, QStringLiteral("other"))},
        {"33-byte job key", key, long_key},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(registry.register_context(c.key, c.context, {}));
        // A refusal must leave no entry behind. Three of the cases use the same key as the
        // registrations below, which rely on finding it free.
        EXPECT_FALSE(registry.context(c.key).has_value());
    }

    int first = 0;
    int second = 0;
    // The callback returns true and counts its calls, so the counter tells later which
    // registration's callback is installed.
    ASSERT_TRUE(registry.register_context(key, send, [&](const CloudCheckpoint &) { return ++first > 0; }));
    // This file id differs from kFile in its last digit only. Key and secret_ref both match, yet a
    // second file must not take over the entry.
    EXPECT_FALSE(registry.register_context(
        key, context(RelayTransferDirection::send, key, 0, QStringLiteral("7e2d9a14-0c3b-4f6a-8b5e-1d2c3a4b5c6e")), {}));
    EXPECT_FALSE(registry.register_context(key, context(RelayTransferDirection::receive, key), {}));
    // Both refused attempts passed an empty callback, so a working call here shows that the first
    // registration was left untouched.
    EXPECT_TRUE(registry.progress_callback(key)(CloudCheckpoint{}));
    EXPECT_EQ(first, 1);
    // The same file again replaces the entry: the new callback wins.
    ASSERT_TRUE(registry.register_context(key, send, [&](const CloudCheckpoint &) { return ++second > 0; }));
    EXPECT_TRUE(registry.progress_callback(key)(CloudCheckpoint{}));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    registry.remove(key);
    // Removing a key that is already gone must do no harm.
    registry.remove(key);
    EXPECT_FALSE(registry.context(key).has_value());
    EXPECT_FALSE(registry.progress_callback(key));
}

// Threads 0 and 2 register while threads 1 and 3 look up and remove, all on the same eight keys.
// The test looks for entries that come back under the wrong key while the registry changes.
TEST(AgentCloudRelayContextRegistry, FourThreadsRegisterLookUpAndRemoveAtOnce)
{
    auto resources = std::shared_ptr<vorlen::native::TransferResources>();
    CloudRelayContextRegistry registry(resources);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const QString key = QStringLiteral("k%1").arg(i % 8);
                const auto c = context(RelayTransferDirection::send, key);
                if (t % 2 == 0) {
                    (void)registry.register_context(key, c, [](const CloudCheckpoint &) { return true; });
                } else if (i % 3 == 0) {
                    // Every third round removes. As 3 and 8 share no factor, the removals move
                    // through all the keys: rounds 0, 3, 6, 9, 12 hit k0, k3, k6, k1, k4.
                    registry.remove(key);
                } else if (const auto found = registry.context(key)) {
                    // An absent key is a normal result here, since another thread may just have
                    // removed it. An entry that is found must carry the secret_ref it was
                    // registered with.
                    if (found->checkpoint->secret_ref != key)
                        ++mismatches;
                }
            }
        });
    }
    // Joining comes before the counter is read and before the registry, which the threads use by
    // reference, goes out of scope.
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(AgentCloudRelayTransportRouter, ChoosesItsBackendByTheContextKey)
{
    const QString key = QStringLiteral("cloud-checkpoint:a");
    // An empty expected_call means the transfer must fail without reaching a backend. A
    // staked_offset of -1 means no restore is expected, because 0 is a real restore offset.
    struct Case
    {
        const char *name;
        RelayTransferDirection registered;
        quint64 committed;
        QString destination_identity;
        bool send;
        QString request_key;
        QString expected_call;
        qint64 staked_offset;
    };
    // A send with committed segments is restored at their end: 2 segments of 4 frames of 1 MiB
    // give 8 MiB. A receive with a destination identity is restored even at offset 0, since its
    // output is already placed, while one without progress or identity starts fresh.
    const Case cases[] = {
        {"empty key is live even with contexts", RelayTransferDirection::send, 0, {}, true, QString(), "live:start_send", -1},
        {"unregistered key fails, no live fallback", RelayTransferDirection::send, 0, {}, true, QStringLiteral("nobody"), QString(), -1},
        {"receive context used by a send", RelayTransferDirection::receive, 0, {}, true, key, QString(), -1},
        {"fresh send starts", RelayTransferDirection::send, 0, {}, true, key, "cloud:start_send", -1},
        {"two committed segments restore at 8 MiB", RelayTransferDirection::send, 2, {}, true, key, "cloud:restore_send", qint64(8 * kMiB)},
        {"placed receive restores at 0", RelayTransferDirection::receive, 0, QStringLiteral("{\"inode\":1}"), false, key, "cloud:restore_receive", 0},
        {"fresh receive starts", RelayTransferDirection::receive, 0, {}, false, key, "cloud:start_receive", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto registered = context(c.registered, key, c.committed);
        registered.checkpoint->recipient_destination_identity = c.destination_identity;
        // The context is registered under key in every case, so the empty and the unknown request
        // key are tried against a registry that is not empty.
        ASSERT_TRUE(f.registry->register_context(key, registered, {}));
        const auto transfer = c.send ? send_transfer(c.request_key) : receive_transfer(c.request_key);
        if (c.send) {
            StartRelaySendRequest request;
            request.cloud_context_id = c.request_key;
            f.router->start_send(transfer, request);
        } else {
            StartRelayReceiveRequest request;
            request.cloud_context_id = c.request_key;
            f.router->start_receive(transfer, request);
        }
        if (c.expected_call.isEmpty()) {
            EXPECT_TRUE(f.calls.log.isEmpty());
            // Falling back to the live transport would send a cloud transfer down the wrong path,
            // so that transport must not even be built.
            EXPECT_EQ(f.calls.live_built, 0);
            expect_unavailable(transfer);
            // The failed transfer has no backend, so the router answers for it, and the cancel
            // below must likewise reach nobody.
            EXPECT_TRUE(f.router->is_quiescent(transfer->id()));
            f.router->cancel(transfer->id());
            EXPECT_TRUE(f.calls.log.isEmpty());
            continue;
        }
        EXPECT_EQ(f.calls.log, QStringList{c.expected_call});
        if (c.staked_offset >= 0) {
            ASSERT_TRUE(f.calls.metadata.has_value());
            EXPECT_EQ(f.calls.metadata->staked_offset, c.staked_offset);
            EXPECT_TRUE(f.calls.metadata->resume_eligible);
            EXPECT_EQ(f.calls.metadata->transfer_id, kTransfer);
            // The transfer heard of the same place before the backend restored it.
            const auto held = transfer->resume_metadata();
            ASSERT_TRUE(held.has_value());
            EXPECT_EQ(held->staked_offset, c.staked_offset);
            EXPECT_TRUE(held->relay_session_token.isEmpty());
        }
        f.router->pause(transfer->id());
        // Later calls go to the backend picked at the start. The part before the colon names it,
        // so "cloud:restore_send" leads to "cloud:pause".
        EXPECT_EQ(f.calls.log.last(), c.expected_call.section(u':', 0, 0) + QStringLiteral(":pause"));
        EXPECT_FALSE(f.router->is_quiescent(transfer->id()));
    }
}

TEST(AgentCloudRelayTransportRouter, RestoresFixTheReceivePartialAndCopyTheConfigurationFlags)
{
    const QString key = QStringLiteral("cloud-checkpoint:r");
    RelayClientConfig config;
    config.allow_local_http = true;
    config.source_option = true;
    Fixture f(config);
    ASSERT_TRUE(f.registry->register_context(key, context(RelayTransferDirection::receive, key), {}));
    ASSERT_TRUE(f.registry->register_context(QStringLiteral("s"), context(RelayTransferDirection::send, QStringLiteral("s")),
                                             [](const CloudCheckpoint &) { return true; }));

    RelayResumeMetadata given;
    given.partial_path = QStringLiteral("/elsewhere.part");
    // An offset of 5 could not come from the registered context, which has no committed segments,
    // so seeing it again shows that the caller's offset was kept.
    given.staked_offset = 5;
    const auto receive = receive_transfer(key);
    StartRelayReceiveRequest receive_request;
    receive_request.cloud_context_id = key;
    f.router->restore_receive(receive, receive_request, given);
    ASSERT_TRUE(f.calls.metadata.has_value());
    // For a receive the partial path comes from the registered checkpoint and replaces the one
    // passed in, so a restore cannot write to another file.
    EXPECT_EQ(f.calls.metadata->partial_path, QStringLiteral("/tmp/dl/file.part"));
    EXPECT_EQ(f.calls.metadata->staked_offset, 5);
    // The receive has a publisher although its context was registered without a callback.
    EXPECT_TRUE(bool(f.calls.publisher));
    // The provider finds the context for this receive even when asked with the send direction,
    // whereas the loader below gives a checkpoint only for the matching direction.
    const auto provided = f.calls.provider(receive, RelayTransferDirection::send);
    ASSERT_TRUE(provided.has_value());
    EXPECT_TRUE(provided->allow_loopback_http);
    EXPECT_TRUE(provided->source_open_flag);
    EXPECT_FALSE(f.calls.provider(send_transfer(QString(), QStringLiteral("other")), RelayTransferDirection::receive));
    EXPECT_TRUE(f.calls.loader(receive, RelayTransferDirection::receive, {}).has_value());
    EXPECT_FALSE(f.calls.loader(receive, RelayTransferDirection::send, {}).has_value());

    const auto send = send_transfer(QStringLiteral("s"));
    StartRelaySendRequest send_request;
    send_request.cloud_context_id = QStringLiteral("s");
    f.router->restore_send(send, send_request, given);
    EXPECT_EQ(f.calls.metadata->partial_path, QStringLiteral("/elsewhere.part"));
    // The publisher was set for the receive and is empty now, so the cloud factory ran again: the
    // send has a backend of its own, with a progress callback but no publisher.
    EXPECT_FALSE(bool(f.calls.publisher));
    ASSERT_TRUE(bool(f.calls.progress));
    EXPECT_TRUE(f.calls.progress(CloudCheckpoint{}));

    // A context removed after the start leaves the running backend's copies alone.
    f.registry->remove(QStringLiteral("s"));
    EXPECT_TRUE(f.calls.provider(send, RelayTransferDirection::send).has_value());
}

TEST(AgentCloudRelayTransportRouter, ACookieWithoutABackendReachesTheNextLiveTransport)
{
    Fixture f;
    EXPECT_TRUE(f.router->is_quiescent(QStringLiteral("x")));
    f.router->cancel(QStringLiteral("x"));
    f.router->update_session_cookie(QStringLiteral("vf_sid=new"));
    EXPECT_TRUE(f.calls.log.isEmpty());
    // The fetch is what builds the live transport. Its log holds no "live:cookie" entry, so the
    // cookie arrived through the configuration and not through a later update.
    f.router->fetch_download_metadata({}, [](RelayDownloadMetadata) {});
    EXPECT_EQ(f.calls.cookie, QStringLiteral("vf_sid=new"));
    EXPECT_EQ(f.calls.log, QStringList{QStringLiteral("live:fetch")});
    // Now that a live transport exists, the update is passed straight on to it.
    f.router->update_session_cookie(QStringLiteral("vf_sid=newer"), 4);
    EXPECT_EQ(f.calls.log.last(), QStringLiteral("live:cookie"));
    EXPECT_EQ(f.calls.cookie, QStringLiteral("vf_sid=newer"));
}

} // namespace agent_cloud_relay_transport_router_test
