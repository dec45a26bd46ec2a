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
