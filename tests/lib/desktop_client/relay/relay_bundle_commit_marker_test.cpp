/*
 * Checks the marker that records the state of a bundle commit, and the recovery decision taken
 * from it. A marker joins id, size and state, as in c1:0:committed, and reads as none when the id
 * or size asked for differs. Recovery weighs the marker against three facts about the disk:
 * whether the final entry is intact, whether it exists, and whether a partial is left.
 */
#include "desktop_client/relay/relay_bundle_commit_marker.h"

#include "support/qt_gtest_printers.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace vorlen::desktop::relay {
namespace {

using Marker = RelayBundleCommitMarkerState;
using Recovery = RelayBundleCommitRecoveryState;

TEST(RelayBundleCommitMarker, MatchesTheFixedVectors)
{
    QFile file(QStringLiteral(VF_RELAY_LINK_VECTORS));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray cases
        = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("commit_markers")).toArray();
    ASSERT_EQ(cases.size(), 3);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        const QString id = c.value(QStringLiteral("commit_id")).toString();
        // The size is a string in the vectors, which carries the full 64-bit range; a double is
        // exact for whole numbers only up to 2^53.
        const qint64 size = c.value(QStringLiteral("size")).toString().toLongLong();
        const Marker state = c.value(QStringLiteral("state")).toString() == QLatin1String("prepared")
            ? Marker::prepared
            : Marker::committed;
        // The marker is stored as hex, so the comparison below is byte for byte.
        const QByteArray expected = QByteArray::fromHex(c.value(QStringLiteral("marker")).toString().toLatin1());
        EXPECT_EQ(relay_bundle_commit_marker(id, size, state), expected);
        EXPECT_EQ(relay_bundle_commit_marker_state(expected, id, size), state);
        // One more letter makes this a different id, and another commit's marker must not be taken
        // for this one.
        EXPECT_EQ(relay_bundle_commit_marker_state(expected, id.trimmed() + QLatin1Char('x'), size),
            Marker::none);
    }
}

TEST(RelayBundleCommitMarker, EdgeCases)
{
    const QString id = QStringLiteral("c1");
    // Zero is a valid size for an empty file; the refusals below are a blank id, a negative size
    // and the state none, each giving empty bytes.
    EXPECT_EQ(relay_bundle_commit_marker(id, 0, Marker::committed), QByteArray("c1:0:committed"));
    EXPECT_TRUE(relay_bundle_commit_marker(QStringLiteral(" \t"), 1, Marker::prepared).isEmpty());
    EXPECT_TRUE(relay_bundle_commit_marker(id, -1, Marker::prepared).isEmpty());
    EXPECT_TRUE(relay_bundle_commit_marker(id, 1, Marker::none).isEmpty());
    // The match is exact, so a single trailing newline already makes the marker unknown.
    EXPECT_EQ(relay_bundle_commit_marker_state("c1:0:committed\n", id, 0), Marker::none);
    EXPECT_EQ(relay_bundle_commit_marker_state("c1:0:committed", id, 1), Marker::none);
    // A blank id has no marker and the builder returns empty bytes for it, so an empty marker must
    // not count as a match here.
    EXPECT_EQ(relay_bundle_commit_marker_state({}, QStringLiteral(" "), 0), Marker::none);
}

TEST(RelayBundleCommitRecovery, SevenRows)
{
    const QString id = QStringLiteral("c1");
    const QByteArray prepared = relay_bundle_commit_marker(id, 5, Marker::prepared);
    const QByteArray committed = relay_bundle_commit_marker(id, 5, Marker::committed);
    // With size 0 there may be no partial to find, so prepared with an empty disk means
    // redownload; the same disk with size 5 is inconsistent.
    const QByteArray prepared_empty = relay_bundle_commit_marker(id, 0, Marker::prepared);
    const struct
    {
        const char *name;
        QByteArray marker;
        qint64 size;
        bool intact, final_exists, partial;
        Recovery expected;
    } cases[] = {
        {"no marker, nothing final", {}, 5, false, false, true, Recovery::redownload},
        {"no marker, a final entry", {}, 5, true, true, false, Recovery::inconsistent},
        {"unknown marker", "c1:5:committed\n", 5, false, false, false, Recovery::inconsistent},
        {"committed and intact", committed, 5, true, true, false, Recovery::committed},
        {"committed with a partial left", committed, 5, true, true, true, Recovery::inconsistent},
        {"committed, final not intact", committed, 5, false, true, false, Recovery::inconsistent},
        {"prepared and intact", prepared, 5, true, true, false, Recovery::prepared_complete},
        {"prepared, partial only", prepared, 5, false, false, true, Recovery::redownload},
        {"prepared, empty child, nothing", prepared_empty, 0, false, false, false, Recovery::redownload},
        {"prepared, nothing at all", prepared, 5, false, false, false, Recovery::inconsistent},
        {"prepared, final wrong size", prepared, 5, false, true, false, Recovery::inconsistent},
        {"prepared, both left", prepared, 5, true, true, true, Recovery::inconsistent},
    };
    // The marker is read against the fixed id and the row's own size, so a row fails under its
    // name if either the reading or the decision changes.
    for (const auto &c : cases) {
        EXPECT_EQ(relay_bundle_commit_recovery_state(c.marker, id, c.size, c.intact, c.final_exists,
                      c.partial),
            c.expected)
            << c.name;
    }
}

} // namespace
} // namespace vorlen::desktop::relay
