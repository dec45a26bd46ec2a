#pragma once

// A table of whole plans: each case builds an input, runs plan_sync and compares every action
// line and the counters with what the case expects. VF_PLAN_DUMP=1 prints the plans it got.

#include "plan_input_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace vorlen::desktop::vault_sync::vault_sync_planner_testing {

struct PlanCase
{
    const char *name;
    std::function<PlanInput()> input;
    std::vector<const char *> plan; // the counters line first
};

inline QStringList case_lines(const PlanCase &c)
{
    QStringList lines;
    for (const char *line : c.plan) {
        lines.append(QString::fromUtf8(line));
    }
    return lines;
}

inline void dump_plan(const char *name, const QStringList &lines)
{
    std::fprintf(stderr, "{\"%s\",\n", name);
    for (const QString &line : lines) {
        std::fprintf(stderr, "  \"%s\",\n", line.toUtf8().replace('"', "\\\"").constData());
    }
}

// ---- small input changes the tables share ----

inline QString s(const char *text)
{
    return QString::fromUtf8(text);
}

inline std::function<void(PlanInput &)> read_only()
{
    return [](PlanInput &in) { in.read_only = true; };
}

inline std::function<void(PlanInput &)> case_insensitive()
{
    return [](PlanInput &in) { in.case_insensitive = true; };
}

inline std::function<void(PlanInput &)> active(const char *path)
{
    return [path](PlanInput &in) { in.active_transfer_paths.insert(s(path)); };
}

// Adds the path to one of the input's path sets (content comparison results and the like).
inline std::function<void(PlanInput &)> in_set(QSet<QString> PlanInput::*set, const char *path)
{
    return [set, path](PlanInput &in) { (in.*set).insert(s(path)); };
}

// The status-change times of the file at `path`: as the scan read it, and as its row kept it
// (0: a row saved before such times were kept).
inline std::function<void(PlanInput &)> change_stamps(const char *path, std::int64_t scanned, std::int64_t tracked)
{
    return [path, scanned, tracked](PlanInput &in) {
        for (LocalNode &node : in.local_files) {
            if (node.relative_path() == s(path))
                node.change_stamp = scanned;
        }
        for (VaultSyncTrackedRow &row : in.tracked_items) {
            if (row.relative_path == s(path))
                row.local_change_stamp = tracked;
        }
    };
}

template <std::size_t N>
void expect_plans(const PlanCase (&cases)[N])
{
    const bool dump = std::getenv("VF_PLAN_DUMP") != nullptr;
    for (const PlanCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList actual = describe_plan(plan_sync(c.input()));
        if (dump) {
            dump_plan(c.name, actual);
        }
        EXPECT_EQ(plan_text(actual), plan_text(case_lines(c)));
    }
}

} // namespace vorlen::desktop::vault_sync::vault_sync_planner_testing
