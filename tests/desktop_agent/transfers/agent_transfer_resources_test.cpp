/*
 * Checks how transfer limits are parsed, how the resource section and the memory observation are
 * written as JSON, and how the agent's memory sampling accounts for connected peers. Host figures
 * come from a probe lambda passed to the governor, the accounting or the sampling function, so
 * budgets can be compared with known input. Peers enter through the process memory registry, and a
 * later sample turns them into rows, counts and charges. Tests that start the accounting sample in
 * the background and therefore wait on the governor's state, while tests that call
 * sample_agent_host_memory directly get their record back at once.
 */
#include "desktop_agent/transfers/desktop_agent_transfer_memory_accounting.h"
#include "desktop_agent/transfers/desktop_agent_transfer_memory_observation.h"
#include "desktop_agent/transfers/desktop_agent_transfer_resource_settings.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <gtest/gtest.h>

#include "support/transfer_host_memory_samples.h"
#include "support/wait_until.h"

#include <limits>

using namespace vorlen::desktop::agent_detail;
using vorlen::native::TransferHostMemory;
using vorlen::native::TransferResourceLimits;
using vorlen::native::TransferResources;

namespace {

using vf::test_support::wait_until;

// The ull suffix keeps the arithmetic in 64 bits; 1024 cubed times 16, as used below, would
// overflow 32.
constexpr std::uint64_t gib = 1024ull * 1024ull * 1024ull;

using vf::test_support::host_memory;

// Another process on the agent's socket, as the IPC server would publish it.
class PeerProcess : public vf::process_memory::Process
{
public:
    vf::process_memory::ProcessIdentity identity() const override
    {
        vf::process_memory::ProcessIdentity id;
        // The process id and birth identity differ from those of the unreadable peer, so the two
        // fakes never describe the same process.
        id.process_id = 4242;
        id.birth_identity = 7;
        id.owner_uid = 1000;
        return id;
    }
    vf::process_memory::Liveness liveness() const override { return vf::process_memory::Liveness::alive; }
    std::optional<std::uint64_t> resident_bytes() const override { return 64u * 1024u * 1024u; }
};

// A peer whose memory the agent cannot read (its process entries closed to the agent).
class UnreadablePeerProcess : public vf::process_memory::Process
{
public:
    vf::process_memory::ProcessIdentity identity() const override
    {
        vf::process_memory::ProcessIdentity id;
        id.process_id = 4343;
        id.birth_identity = 9;
        id.owner_uid = 1000;
        return id;
    }
    vf::process_memory::Liveness liveness() const override { return state.load(); }
    // nullopt means the size is unknown, which is not the same as zero: the sample then adds a
    // fixed charge for this peer instead of a measured figure.
    std::optional<std::uint64_t> resident_bytes() const override { return std::nullopt; }

    // Atomic because a running sampler may call liveness() from its own thread. A test sets it to
    // exited to let the registry drop the peer.
    std::atomic<vf::process_memory::Liveness> state{vf::process_memory::Liveness::alive};
};

} // namespace

TEST(TransferResourceSettingsTest, StoredValuesParseOrFallBackToTheDefault)
{
    // One bad member discards the whole stored value: with 2.5 workers and 40 percent, the valid
    // 40 is dropped too and the result is {0, 70}. An unknown extra member is tolerated, so the
    // last row still gives {8, 40}.
    struct Case
    {
        // nullopt stands for a setting that was never stored, as distinct from stored text that
        // does not parse.
        std::optional<QString> stored;
        TransferResourceLimits expected;
    } cases[] = {
        {std::nullopt, {0, 70}},
        {QStringLiteral("[1,2]"), {0, 70}},
        {QStringLiteral("{}"), {0, 70}},
        {QStringLiteral("not json"), {0, 70}},
        {QStringLiteral(R"({"cpu_workers":0,"memory_percent":95})"), {0, 70}},
        {QStringLiteral(R"({"cpu_workers":2.5,"memory_percent":40})"), {0, 70}},
        {QStringLiteral(R"({"cpu_workers":8,"memory_percent":40,"x":true})"), {8, 40}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(transfer_resource_setting_value(c.stored), c.expected)
            << c.stored.value_or(QStringLiteral("<absent>")).toStdString();
    // The key is pinned because limits already stored under it would no longer be found if it
    // changed.
    EXPECT_EQ(transfer_resource_setting_key(), QStringLiteral("app.transfer.resources.v1"));
}

TEST(TransferResourceSettingsTest, SnapshotSectionWritesByteFiguresAsDecimalStrings)
{
    TransferResources governor({2, 50}, [] { return host_memory(); });
    const QJsonObject section = transfer_resource_snapshot(governor);
    // The exact count makes this test fail when a member is added or dropped, which matters
    // because the reader tested below refuses a section with any extra member.
    EXPECT_EQ(section.size(), 7);
    EXPECT_TRUE(section.value(QStringLiteral("supported")).toBool());
    EXPECT_EQ(section.value(QStringLiteral("limits")).toObject(),
              (TransferResourceLimits{2, 50}.to_json()));
    // The figure depends on the machine running the test, so only the lower bound is fixed.
    EXPECT_GE(section.value(QStringLiteral("available_cpu_workers")).toInt(), 1);
    // JSON numbers are commonly held as doubles, which are exact only up to 2^53; a decimal string
    // carries every 64-bit byte count unchanged.
    EXPECT_TRUE(section.value(QStringLiteral("memory_budget_bytes")).isString());
    EXPECT_EQ(section.value(QStringLiteral("memory_budget_bytes")).toString(),
              QString::number(governor.snapshot().memory_budget_bytes));
    EXPECT_EQ(section.value(QStringLiteral("managed_reserved_bytes")).toString(),
              QStringLiteral("0"));
    EXPECT_TRUE(section.value(QStringLiteral("memory_probe_valid")).toBool());
}

// The observer compares figures read back from the published section instead of the section's
// JSON: only a section this agent writes, byte for byte, may be read back, or a section another
// form shows would pass for equal.
TEST(TransferResourceSettingsTest, OnlyTheSectionTheAgentWritesIsReadBackAsFigures)
{
    TransferResources governor({2, 50}, [] { return host_memory(); });
    // The figures are taken once and the section is built from them, so the round trip below
    // compares against the same values. The next check shows that the governor overload writes the
    // same section.
    const TransferResourceFigures figures = transfer_resource_figures(governor);
    const QJsonObject section = transfer_resource_snapshot(figures);
    EXPECT_EQ(section, transfer_resource_snapshot(governor));
    const std::optional<TransferResourceFigures> read = transfer_resource_figures_shown(section);
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == figures);
    // A difference of a single byte must make the figures unequal, or a change in the reservation
    // could go unnoticed.
    TransferResourceFigures reserved = figures;
    reserved.managed_reserved_bytes += 1;
    EXPECT_FALSE(*read == reserved);

    // Each case starts from a copy of the valid section and alters one member, so a refusal can
    // only come from that member. An undefined value removes the key; any other value replaces it
    // or adds a new one.
    const auto changed = [&](const char *key, const QJsonValue &value) {
        QJsonObject other = section;
        if (value.isUndefined())
            other.remove(QLatin1String(key));
        else
            other.insert(QLatin1String(key), value);
        return other;
    };
    // The rows cover the set of members, their JSON types and their ranges. The limits row has the
    // right shape but 5 percent memory, below the minimum of 10, so range checks apply on reading
    // as well.
    const struct
    {
        const char *name;
        QJsonObject section;
    } refused[] = {
        {"empty", QJsonObject()},
        {"an extra member", changed("queued_cpu", 3)},
        {"no probe flag", changed("memory_probe_valid", QJsonValue::Undefined)},
        {"a byte figure as a number", changed("managed_reserved_bytes", 0)},
        {"a byte figure not a whole number", changed("memory_budget_bytes", QStringLiteral("12.5"))},
        {"a worker count as text", changed("effective_cpu_workers", QStringLiteral("2"))},
        {"a fractional worker count", changed("available_cpu_workers", 2.5)},
        {"limits out of range", changed("limits", TransferResourceLimits{2, 5}.to_json())},
        {"not supported", changed("supported", false)},
    };
    for (const auto &c : refused) {
        // Names the failing row in the output, since every row shares one expectation.
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(transfer_resource_figures_shown(c.section));
    }
}

TEST(TransferMemoryObservationTest, ReportsRowsNullsAndFullFigures)
{
    TransferHostMemory h = host_memory();
    // The largest 64-bit value shows that nothing passes through a double on the way out: a double
    // would round 18446744073709551615 up to 18446744073709551616.
    h.physical_total_bytes = std::numeric_limits<std::uint64_t>::max();
    h.host_valid = false;
    // More peers are counted than there are rows to hold them: 70 against 64. The output must list
    // the 64 rows and set peer_rows_truncated, so a reader knows that six are missing.
    h.peer_count = 70;
    for (auto &row : h.peer_rows) {
        row.process_id = 42;
        row.resident_known = true;
        row.resident_bytes = 7;
        row.alive = true;
    }
    // The second row becomes a peer with nothing known about it. Its size must come out as null
    // rather than the 7 still sitting in resident_bytes, and its liveness as unknown.
    h.peer_rows[1].resident_known = false;
    h.peer_rows[1].alive = false;
    h.pressure_count = 1;
    // A metric value without a name of its own must be written as unknown instead of failing or
    // losing the row.
    h.pressure_rows[0].metric = 7;
    h.agent_in_job_known = true;
    // The lambda holds its own copy of h, so each probe returns the same prepared record.
    TransferResources governor({}, [h] { return h; });

    QJsonObject o = transfer_memory_observation(governor);
    EXPECT_EQ(o.size(), 37);
    EXPECT_EQ(o.value(QStringLiteral("schema")).toString(),
              QStringLiteral("vorlen.transfer-memory-observation.v1"));
    EXPECT_EQ(o.value(QStringLiteral("physical_total_bytes")).toString(),
              QStringLiteral("18446744073709551615"));
    const QJsonArray peers = o.value(QStringLiteral("peers")).toArray();
    ASSERT_EQ(peers.size(), 64);
    EXPECT_TRUE(o.value(QStringLiteral("peer_rows_truncated")).toBool());
    EXPECT_EQ(peers.at(0).toObject().value(QStringLiteral("resident_bytes")).toString(),
              QStringLiteral("7"));
    EXPECT_TRUE(peers.at(1).toObject().value(QStringLiteral("resident_bytes")).isNull());
    EXPECT_EQ(peers.at(1).toObject().value(QStringLiteral("liveness_at_sample")).toString(),
              QStringLiteral("unknown"));
    EXPECT_EQ(o.value(QStringLiteral("pressure")).toArray().at(0).toObject().value(
                  QStringLiteral("metric")).toString(),
              QStringLiteral("unknown"));
    // The known flag decides between null and a value, so setting it alone is enough to make this
    // member non-null.
    EXPECT_FALSE(o.value(QStringLiteral("windows_agent_in_job")).isNull());

    // Closing withdraws the job information: the agent's member, non-null a moment ago, must turn
    // null again, so an old sample is not shown as current.
    governor.close();
    o = transfer_memory_observation(governor);
    EXPECT_TRUE(o.value(QStringLiteral("windows_agent_in_job")).isNull());
    EXPECT_TRUE(o.value(QStringLiteral("windows_peer_in_job")).isNull());
}

TEST(AgentTransferMemoryAccountingTest, NothingIsSampledBeforeStartAndPeersCompleteAfter)
{
    AgentTransferMemoryAccounting accounting({0, 70}, [] { return host_memory(); }, 1000);
    auto governor = accounting.resources();
    ASSERT_TRUE(governor);
    // The governor can be used before start(), so a reader may ask this early. It must get a
    // complete object with zero totals and empty lists, and a budget of zero that allows no grants
    // yet.
    const QJsonObject before = transfer_memory_observation(*governor);
    EXPECT_FALSE(before.value(QStringLiteral("host_valid")).toBool());
    EXPECT_EQ(before.value(QStringLiteral("physical_total_bytes")).toString(), QStringLiteral("0"));
    EXPECT_TRUE(before.value(QStringLiteral("peers")).toArray().isEmpty());
    EXPECT_TRUE(before.value(QStringLiteral("pressure")).toArray().isEmpty());
    EXPECT_TRUE(before.value(QStringLiteral("windows_agent_in_job")).isNull());
    EXPECT_EQ(governor->snapshot().memory_budget_bytes, 0u);

    ASSERT_TRUE(accounting.start());
    // start() does not promise a finished sample, so the test waits until the governor reports one
    // valid for admission.
    ASSERT_TRUE(wait_until([&] { return governor->snapshot().admission_sample_valid; }));
    const auto observation = governor->memory_observation();
    EXPECT_TRUE(observation.host_memory.peers_complete);
    EXPECT_EQ(observation.host_memory.peer_count, 0u);
    EXPECT_GT(observation.resources.memory_budget_bytes, 0u);

    // Stopping also invalidates the last sample, so no memory is granted on figures that are no
    // longer refreshed.
    EXPECT_TRUE(accounting.stop());
    EXPECT_FALSE(governor->snapshot().admission_sample_valid);
}

TEST(AgentTransferMemoryAccountingTest, ANewPeerIsSampledAtOnceNotAtTheNextInterval)
{
    // An interval no test waits for: only the sample a change takes can count the peer.
    AgentTransferMemoryAccounting accounting({0, 70}, [] { return host_memory(); }, 3'600'000);
    auto governor = accounting.resources();
    ASSERT_TRUE(accounting.start());
    // The first sample must be in before the peer is published; otherwise that sample could count
    // the peer and the test would prove nothing about the change.
    ASSERT_TRUE(wait_until([&] { return governor->snapshot().admission_sample_valid; }));

    const auto peer = std::make_shared<PeerProcess>();
    EXPECT_EQ(accounting.process_memory_registry()->publish_authenticated({vf::process_memory::Capture::captured, peer}),
              vf::process_memory::PublishResult::published);
    // Taken on this thread, or by the sampler when its own sample was still running.
    EXPECT_TRUE(wait_until([&] {
        // Both conditions are needed: the count shows that the new sample arrived, and the valid
        // flag that the governor accepts it for admission.
        return governor->snapshot().admission_sample_valid && governor->memory_observation().host_memory.peer_count == 1;
    }));
    const auto observation = governor->memory_observation();
    EXPECT_TRUE(observation.host_memory.peers_complete);
    EXPECT_EQ(observation.host_memory.peer_count, 1u);
    // The sum equals the one peer's reported 64 MiB, so nothing else was charged.
    EXPECT_EQ(observation.host_memory.peer_resident_bytes, 64u * 1024u * 1024u);

    // Stopped, a change samples nothing: no grant until the sampler runs again.
    EXPECT_TRUE(accounting.stop());
    // The returned object is kept in a variable because the missing identity counts only while it
    // lives.
    const auto report = accounting.process_memory_registry()->authenticated_identity_missing();
    EXPECT_FALSE(governor->snapshot().admission_sample_valid);
}

TEST(AgentTransferMemoryAccountingTest, AStoppedSourceAndAThrowingRegistryGiveIncompleteRecords)
{
    vf::process_memory::Registry registry(static_cast<std::uint64_t>(vf::process_memory::self_pid()), 64);
    // With stop already set, the record keeps its empty state: host_valid is false and the total
    // is 0, although the probe would have supplied real figures.
    std::atomic_bool stop{true};
    TransferHostMemory stopped = sample_agent_host_memory(registry, stop, [] { return host_memory(); });
    EXPECT_FALSE(stopped.host_valid);
    EXPECT_EQ(stopped.physical_total_bytes, 0u);

    stop = false;
    TransferHostMemory sampled = sample_agent_host_memory(registry, stop, [] { return host_memory(); });
    EXPECT_TRUE(sampled.host_valid);
    EXPECT_TRUE(sampled.peers_complete);
    // Equal generations show that the registry did not change while the sample was taken, which is
    // what lets the peer list count as complete.
    EXPECT_EQ(sampled.peer_generation_before, sampled.peer_generation_after);

    // A stop that arrives during the probe leaves both completeness flags clear.
    TransferHostMemory raced = sample_agent_host_memory(registry, stop, [&] {
        stop = true;
        return host_memory();
    });
    EXPECT_FALSE(raced.peers_complete);
    EXPECT_FALSE(raced.pressure_complete);
}

// A peer whose memory cannot be read and a connection whose process could not be proven are
// each charged a fixed size while they last: the sample stays valid, and nothing stays behind.
TEST(AgentTransferMemoryAccountingTest, UnmeasurablePeersAreChargedOnlyWhileTheyLast)
{
    vf::process_memory::Registry registry(static_cast<std::uint64_t>(vf::process_memory::self_pid()), 64);
    const std::atomic_bool stop{false};
    const auto unreadable = std::make_shared<UnreadablePeerProcess>();
    ASSERT_EQ(registry.publish_authenticated({vf::process_memory::Capture::captured, unreadable}),
              vf::process_memory::PublishResult::published);
    // Kept in a variable that can be reset: the connection is charged for as long as this object
    // holds it.
    auto unproven = registry.authenticated_identity_missing();

    TransferHostMemory sampled = sample_agent_host_memory(registry, stop, [] { return host_memory(); });
    EXPECT_TRUE(sampled.peers_complete);
    // Two are unmeasured but just one has a row: the unreadable peer is a known process, while the
    // unproven connection has no process to list.
    EXPECT_EQ(sampled.peer_unmeasured_count, 2u);
    EXPECT_EQ(sampled.peer_resident_bytes, 2 * unmeasured_peer_charge_bytes);
    ASSERT_EQ(sampled.peer_count, 1u);
    EXPECT_FALSE(sampled.peer_rows[0].resident_known);
    // The share is what shrinks; the host's headroom (12 GiB available) is larger here.
    const auto budget = vorlen::native::evaluate_transfer_memory_budget(sampled, 30, 0);
    EXPECT_TRUE(budget.valid);
    // The division comes first, as in the code under test: 16 GiB / 100 is 171798691 after
    // truncation, times 30 is 5153960730. Multiplying first would give 5153960755 and the exact
    // comparison would fail. Both charges then come off that share.
    EXPECT_EQ(budget.bytes, 30 * (16 * gib / 100) - 2 * unmeasured_peer_charge_bytes);

    // The two charges end in different ways: the connection's when its holder is reset, the peer's
    // when a sample finds its process exited.
    unproven.reset();
    unreadable->state = vf::process_memory::Liveness::exited;
    // The sample that frees the exited slot changes the registry; the one that change asks for
    // is complete.
    (void)sample_agent_host_memory(registry, stop, [] { return host_memory(); });
    sampled = sample_agent_host_memory(registry, stop, [] { return host_memory(); });
    EXPECT_TRUE(sampled.peers_complete);
    // The count, the charged bytes and the rows must all return to zero; a leftover in any of them
    // would keep shrinking the budget after the peers are gone.
    EXPECT_EQ(sampled.peer_unmeasured_count, 0u);
    EXPECT_EQ(sampled.peer_resident_bytes, 0u);
    EXPECT_EQ(sampled.peer_count, 0u);
}

// While such a peer stays connected the governor still grants memory.
TEST(AgentTransferMemoryAccountingTest, AnUnmeasurablePeerNeverHoldsGrantsBack)
{
    AgentTransferMemoryAccounting accounting({0, 70}, [] { return host_memory(); }, 3'600'000);
    auto governor = accounting.resources();
    ASSERT_TRUE(accounting.start());
    ASSERT_TRUE(wait_until([&] { return governor->snapshot().admission_sample_valid; }));

    const auto registry = accounting.process_memory_registry();
    const auto unreadable = std::make_shared<UnreadablePeerProcess>();
    ASSERT_EQ(registry->publish_authenticated({vf::process_memory::Capture::captured, unreadable}),
              vf::process_memory::PublishResult::published);
    // Held until the test ends, so the charge is still in force when memory is requested below.
    const auto unproven = registry->authenticated_identity_missing();
    // A count of 2 shows that the sample includes both peers, and the valid flag, read with it,
    // that they do not block admission.
    ASSERT_TRUE(wait_until([&] {
        return governor->snapshot().admission_sample_valid
               && governor->memory_observation().host_memory.peer_unmeasured_count == 2;
    }));
    EXPECT_EQ(transfer_memory_observation(*governor).value(QStringLiteral("unmeasured_peers")).toString(),
              QStringLiteral("2"));

    // Resting between transfers, the agent still grants the first request at once.
    ASSERT_TRUE(wait_until([&] { return governor->memory_sampling_parked(); }));
    // Declared before the owner registered for it, so it is destroyed after that handle.
    QObject holder;
    const auto owner = governor->register_owner(&holder, 1);
    ASSERT_TRUE(owner);
    // 8 MiB is small beside the budget, so a refusal would point to the sampling state or the
    // peers and not to a lack of room.
    EXPECT_TRUE(governor->reserve_memory(owner, 8u * 1024u * 1024u));
    EXPECT_TRUE(accounting.stop());
}
