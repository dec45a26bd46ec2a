/*
 * Turns the state a planner run leaves into text lines and compares them with the lines a table
 * case expects. expect_relocation_cases builds a case's input, runs the stages up to the given one
 * and hands the state to describe_relocation_stages, which writes the sections in a fixed order
 * through the smaller describers. Expected lines must follow that order and spelling, so a change
 * to a format string here changes what the tables must say. The last three helpers return
 * functions that edit a PlanInput before it is planned.
 */
#pragma once

// What the relocation stages leave, as text lines for the stage tables: the plan so far (with
// each folder manifest row and per-file digest under its action), the collected relocation
// block, the inbound relocation roots, the local matches and rejections, and the claimed paths.

#include "plan_case_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace vorlen::desktop::vault_sync::vault_sync_planner_testing {

// A relocation table row: its lines are what the stages leave, not only the plan.
using RelocationCase = PlanCase;

inline void describe_action_details(QStringList &lines, const Action &action)
{
    // Rows keep the manifest's own order, so a stage that reorders them changes the text. The
    // two-space indent sets these lines apart from the action line above them.
    for (const RemoteRelocationManifestEntry &row : action.relocation_manifest) {
        QString line = QStringLiteral("  manifest %1|%2 -> %3|%4 ident=%5")
                           .arg(row.source_relative_path, row.source_local_relative_path,
                                row.destination_relative_path, row.destination_local_relative_path,
                                row.local_native_identity);
        // A row without a digest gets no sha part at all, so an expected line tells a missing
        // digest from a present one.
        if (!row.content_sha256.isEmpty()) {
            line += QStringLiteral(" sha=") + row.content_sha256;
        }
        if (row.is_folder) {
            line += QStringLiteral(" folder");
        }
        line += QStringLiteral(" object=") + row.remote_item.object_id + QStringLiteral(" row=")
            + row.tracking_item.relative_path;
        lines.append(line);
    }
    QStringList keys = action.folder_content_hashes.keys();
    // Sorted so that the text does not depend on the order in which the container hands out its
    // keys.
    std::sort(keys.begin(), keys.end());
    for (const QString &key : keys) {
        lines.append(QStringLiteral("  hash %1=%2").arg(key, action.folder_content_hashes.value(key)));
    }
}

inline QString outcome_name(planner::InboundRelocationOutcome outcome)
{
    switch (outcome) {
    case planner::InboundRelocationOutcome::Relocated: return QStringLiteral("relocated");
    case planner::InboundRelocationOutcome::Replaced: return QStringLiteral("replaced");
    case planner::InboundRelocationOutcome::Skipped: return QStringLiteral("skipped");
    }
    // Reached only by a value outside the three enumerators; without a default label, compilers
    // that check switches can warn when an enumerator is added.
    return QStringLiteral("?");
}

inline QStringList describe_relocation_stages(const planner::PlannerState &state)
{
    // This line is written even for an empty plan, so the result is never an empty list. The flag
    // prints as 1 or 0.
    QStringList lines{QStringLiteral("deferred_uploads=%1 deferred_downloads=%2 follow_up=%3")
                          .arg(state.plan.deferred_uploads)
                          .arg(state.plan.deferred_downloads)
                          .arg(state.plan.follow_up_requested ? 1 : 0)};
    for (const Action &action : state.plan.actions) {
        lines.append(describe_action(action));
        describe_action_details(lines, action);
    }
    // The collected actions get the same text as planned ones after the word block, so an action
    // present in both lists appears twice, once in each form.
    for (const Action &action : state.relocation_actions) {
        lines.append(QStringLiteral("block ") + describe_action(action));
        describe_action_details(lines, action);
    }
    for (const planner::InboundRemoteRelocationRoot &root : state.inbound_relocation_roots) {
        // The folder mark brings its own leading space: a replaced folder root from a to b, with
        // equal local paths, reads "inbound a|a -> b|b folder replaced", and a file root leaves no
        // double space. Passing all the strings in one arg call also keeps a percent sign inside a
        // path from being taken as a placeholder.
        lines.append(QStringLiteral("inbound %1|%2 -> %3|%4%5 %6")
                         .arg(root.source_relative_path, root.source_local_relative_path,
                              root.destination_relative_path, root.destination_local_relative_path,
                              root.is_folder ? QStringLiteral(" folder") : QString(),
                              outcome_name(root.outcome)));
    }
    // Key and value are positions in the source and destination lists. They are written as local
    // paths, so the expected text does not depend on the numbering, though the order of the lines
    // still follows the container.
    for (auto match = state.relocation_matches.cbegin(); match != state.relocation_matches.cend(); ++match) {
        lines.append(QStringLiteral("match %1 -> %2")
                         .arg(state.relocation_sources.at(match.key()).local_relative_path,
                              state.relocation_destinations.at(match.value()).local_relative_path));
    }
    for (auto reason = state.source_rejections.cbegin(); reason != state.source_rejections.cend(); ++reason) {
        lines.append(QStringLiteral("source %1 %2")
                         .arg(state.relocation_sources.at(reason.key()).local_relative_path, *reason));
    }
    for (auto reason = state.destination_rejections.cbegin(); reason != state.destination_rejections.cend();
         ++reason) {
        lines.append(QStringLiteral("destination %1 %2")
                         .arg(state.relocation_destinations.at(reason.key()).local_relative_path, *reason));
    }
    // One non-empty side is enough to write the line, and both sides are then shown, so a claim
    // made on one side only is visible.
    if (!state.claimed_remote_paths.isEmpty() || !state.claimed_local_paths.isEmpty()) {
        lines.append(QStringLiteral("claimed remote=%1 local=%2")
                         .arg(joined(state.claimed_remote_paths), joined(state.claimed_local_paths)));
    }
    if (!state.relocated_source_paths.isEmpty()) {
        lines.append(QStringLiteral("relocated %1 -> %2")
                         .arg(joined(state.relocated_source_paths), joined(state.relocated_destination_paths)));
    }
    if (!state.unplaced_rejected_sources.isEmpty()) {
        QStringList unplaced;
        for (const int position : state.unplaced_rejected_sources) {
            unplaced.append(state.relocation_sources.at(position).local_relative_path);
        }
        // Sorting comes after the positions are turned into paths, so the order is that of the
        // path text and not of the positions.
        std::sort(unplaced.begin(), unplaced.end());
        lines.append(QStringLiteral("unplaced ") + unplaced.join(u','));
    }
    return lines;
}

// Runs the stages through `last` and compares everything they leave, case by case.
inline void expect_relocation_cases(const RelocationCase *begin, const RelocationCase *end, Through last)
{
    for (const RelocationCase *c = begin; c != end; ++c) {
        SCOPED_TRACE(c->name);
        // Each case builds a fresh input, so edits made for one case cannot reach the next. A
        // mismatch is recorded without ending the loop, and the trace names the case.
        const PlanInput input = c->input();
        const planner::PlannerState state = run_through(input, last);
        EXPECT_EQ(plan_text(describe_relocation_stages(state)), plan_text(case_lines(*c)));
    }
}

// Digests the pass would have filled: a scanned file's and a vault item's.
inline std::function<void(PlanInput &)> local_digest(const QString &path, const QString &digest,
                                                     bool failed = false)
{
    // The captures are copies, because the returned function runs after this call has ended. A
    // path that no scanned file has leaves the input unchanged.
    return [path, digest, failed](PlanInput &in) {
        for (LocalNode &node : in.local_files) {
            if (node.relative_path() == path) {
                node.set_content_sha256(digest);
                node.content_hash_failed = failed;
            }
        }
    };
}

inline std::function<void(PlanInput &)> remote_digest(const QString &path, const QString &digest)
{
    // Indexing creates a default entry when the path is not there yet, and that entry then holds
    // only the digest, so the vault item should be added before this runs.
    return [path, digest](PlanInput &in) { in.remote_nodes[path].content_sha256 = digest; };
}

// The vault item at `from` now stands at `to`, under its new name.
inline std::function<void(PlanInput &)> move_remote(const QString &from, const QString &to)
{
    return [from, to](PlanInput &in) {
        // Taking the node out first leaves nothing under the old key. The key, the relative path
        // and the name must change together, or the item would be listed under one path and
        // describe another.
        RemoteNode node = in.remote_nodes.take(from);
        node.relative_path = to;
        node.name = file_name(to);
        in.remote_nodes.insert(to, node);
    };
}

} // namespace vorlen::desktop::vault_sync::vault_sync_planner_testing
