/*
 * Checks two list operations on ready ids, each through a table of input lists and the exact list
 * expected back. Rows are compared by value, order and duplicates included, and their name is
 * printed when they fail. The two operations treat duplicates differently, so a change to one
 * table says nothing about the other.
 */
#include "native_relay/transport/relay_ready_queue.h"

#include <gtest/gtest.h>

namespace {

using vorlen::native::RelayReadyQueue;

// Keeps argument order, repeated texts and empty texts, because the rows below depend on all
// three.
QList<QString> ids(std::initializer_list<const char *> texts)
{
    QList<QString> list;
    for (const char *text : texts)
        list.append(QString::fromLatin1(text));
    return list;
}

TEST(RelayReadyQueueTest, RotateMovesEveryCopyOfTheIdToTheEnd)
{
    // The id leaves its old places and returns once at the end: a, b, a, c rotated by a gives b,
    // c, a. An empty id is the exception and leaves even the repeated b in place.
    const struct
    {
        const char *name;
        QList<QString> order;
        QString id;
        QList<QString> expected;
    } cases[] = {
        { "first to last", ids({ "a", "b", "c" }), "a", ids({ "b", "c", "a" }) },
        { "duplicates collapse", ids({ "a", "b", "a", "c" }), "a", ids({ "b", "c", "a" }) },
        { "absent id is appended", ids({ "a", "b" }), "x", ids({ "a", "b", "x" }) },
        { "already last", ids({ "a", "b" }), "b", ids({ "a", "b" }) },
        { "empty id changes nothing", ids({ "b", "a", "b" }), "", ids({ "b", "a", "b" }) },
        { "case matters", ids({ "A", "a" }), "a", ids({ "A", "a" }) },
        { "empty order", {}, "a", ids({ "a" }) },
    };
    for (const auto &row : cases)
        EXPECT_EQ(RelayReadyQueue::rotate(row.order, row.id), row.expected) << row.name;
}

TEST(RelayReadyQueueTest, ReconnectsFollowEveryReadyId)
{
    // Only the reconnects are filtered: a ready list a, a keeps its duplicate, while r, r adds a
    // single r.
    const struct
    {
        const char *name;
        QList<QString> ready;
        QList<QString> reconnects;
        QList<QString> expected;
    } cases[] = {
        { "appended in order", ids({ "a", "b" }), ids({ "r2", "r1" }),
            ids({ "a", "b", "r2", "r1" }) },
        { "ready ids keep their place", ids({ "a", "b" }), ids({ "b", "r" }),
            ids({ "a", "b", "r" }) },
        { "empty and repeated reconnects skipped", ids({ "a" }), ids({ "", "r", "r" }),
            ids({ "a", "r" }) },
        { "compared case-sensitively", ids({ "a" }), ids({ "A" }), ids({ "a", "A" }) },
        { "nothing waiting", ids({ "a", "a" }), {}, ids({ "a", "a" }) },
    };
    for (const auto &row : cases) {
        EXPECT_EQ(RelayReadyQueue::with_reconnects(row.ready, row.reconnects), row.expected)
            << row.name;
    }
}

} // namespace
