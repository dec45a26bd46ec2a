// "Delete now" records and checks without a disk: the resolver, the remote proof, the snapshot
// and root bindings, and the job record with its stored form (edge cases and fixed vectors).

#include "desktop_client/vault_sync/vault_sync_immediate_delete.h"

#include "support/qt_gtest_printers.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace vault_sync_immediate_delete_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::vault_sync;
using vorlen::desktop::vault::VaultSyncItem;
using vorlen::desktop::vault::VaultSyncSnapshotResult;
using vorlen::desktop::vault::VaultSyncTombstone;

// Literals pass through here so the calls below get a QString without an implicit conversion.
// q("") yields an empty string, which compares equal to a default-constructed one.
QString q(const char *text)
{
    return QString::fromUtf8(text);
}

// Builds a tracking row under root-1, the same root id valid_job() uses. Fields not set here keep
// their defaults. Leaving out the local path stores an empty one, and code that needs a local path
// then falls back to the vault path.
DesktopVaultSyncItem row(
    const char *path, const char *id, const char *parent, const char *kind, const char *local = "")
{
    DesktopVaultSyncItem item;
    item.sync_root_id = QStringLiteral("root-1");
    item.relative_path = q(path);
    item.local_relative_path = q(local);
    item.object_id = q(id);
    item.parent_object_id = q(parent);
    item.object_kind = q(kind);
    return item;
}

// Flattens targets into one string so that a single comparison checks fields, count and order
// together. Each target reads id=vault path|local path|kind[authority ids], for example
// B=docs/b.txt|local/b.txt|file[B,F,R], and an empty list gives an empty string.
QString describe(const std::vector<VaultSyncImmediateTrashTarget> &targets)
{
    QStringList parts;
    for (const VaultSyncImmediateTrashTarget &t : targets)
        parts << QStringLiteral("%1=%2|%3|%4[%5]")
                     .arg(t.object_id, t.relative_path, t.local_relative_path, t.object_kind,
                         t.authority_object_ids.join(QLatin1Char(',')));
    return parts.join(QLatin1Char(' '));
}

// ---- Resolver --------------------------------------------------------------------------------

struct ResolveCase
{
    const char *name;
    std::vector<DesktopVaultSyncItem> rows;
    QStringList requested;
    // Expected targets in the form describe() prints; empty when nothing may be resolved.
    const char *targets;
    // Expected leftovers in the order they were first requested, each listed once even if it was
    // requested twice.
    QStringList unmapped;
};

// Each case runs the resolver over a set of tracking rows and a request, and pins both outputs:
// the sorted target list and the ids that found no target.
TEST(VaultSyncImmediateTrashResolver, MapsRequestedIdsOntoSafeLocalTargets)
{
    // Shared rows for most cases. G and R have no row of their own and appear just as parents, LA
    // and LB are each other's parent, and the kind "File " carries a capital and a space that must
    // be normalised away.
    const std::vector<DesktopVaultSyncItem> tree {
        row("docs", "F", "R", "folder"),
        row("docs/a.txt", "A", "F", "file"),
        row("docs/b.txt", "B", "F", "File ", "local/b.txt"),
        row("pics/p.png", "P", "G", "file"),
        row(".vorlenfile-sync/x", "X", "", "file"),
        row("odd", "O", "", "symlink"),
        row("loop-a", "LA", "LB", "file"),
        row("loop-b", "LB", "LA", "folder"),
    };
    // G has no row, so its path comes from its child: pics/p.png gives pics, and the authority
    // chain ends at G. Requesting A and F yields F alone, because docs already holds docs/a.txt.
    // The chain of A runs A, F, R and keeps R although R has no row. Order follows the local path:
    // D at local a comes before S at b/c, though their vault paths are z/deep/f and a. P0 has no
    // folder path to take from top.txt, so it stays unmapped.
    const ResolveCase cases[] = {
        { "untracked parent of tracked children becomes a folder target", tree, { q("G") },
            "G=pics|pics|folder[G]", {} },
        { "a folder and a file inside it give the folder only", tree, { q("A"), q(" F ") },
            "F=docs|docs|folder[F,R]", {} },
        { "two siblings are ordered by local path", tree, { q("B"), q("A") },
            "A=docs/a.txt|docs/a.txt|file[A,F,R] B=docs/b.txt|local/b.txt|file[B,F,R]", {} },
        { "unknown kinds, the control folder and unknown ids are unmapped", tree,
            { q("O"), q("X"), q("nobody"), q("X") }, "", { q("O"), q("X"), q("nobody") } },
        { "a looping parent chain stops at the first repeated id", tree, { q("LA") },
            "LA=loop-a|loop-a|file[LA,LB]", {} },
        { "blank and duplicate requests are ignored", tree, { q(" "), q("A"), q("A ") },
            "A=docs/a.txt|docs/a.txt|file[A,F,R]", {} },
        { "no request gives nothing", tree, { q(" ") }, "", {} },
        { "a shallower local path sorts first whatever the vault path",
            { row("z/deep/f", "D", "", "file", "a"), row("a", "S", "", "file", "b/c") },
            { q("S"), q("D") }, "D=z/deep/f|a|file[D] S=a|b/c|file[S]", {} },
        { "a child with an empty parent path is unmapped", { row("top.txt", "T", "P0", "file") },
            { q("P0") }, "", { q("P0") } },
    };
    for (const ResolveCase &c : cases) {
        // The cases share the same assertions, so the name is what tells a failing one apart.
        SCOPED_TRACE(c.name);
        const VaultSyncImmediateTrashResolveResult result
            = resolve_vault_sync_immediate_trash_targets(c.rows, c.requested);
        EXPECT_EQ(describe(result.targets), q(c.targets));
        // An id absorbed by a folder target counts as handled: when A and F are requested
        // together, A shows up neither as a target nor here.
        EXPECT_EQ(result.unmapped_object_ids, c.unmapped);
    }
}

TEST(VaultSyncImmediateTrashResolver, CoverageFollowsTheVaultSideSubtree)
{
    // The vault path a/b and the local path x differ on purpose, so a match in the checks below
    // can come just from the vault side.
    VaultSyncImmediateTrashTarget folder { q("F"), q("a/b"), q("x"), q("folder"), {} };
    EXPECT_TRUE(
        vault_sync_immediate_trash_target_covers_tracking_item(folder, row("a/b", "", "", "file")));
    // The row's path is cleaned before comparing, so ./a/b/c counts as a/b/c and lies below a/b.
    EXPECT_TRUE(vault_sync_immediate_trash_target_covers_tracking_item(
        folder, row("./a/b/c", "", "", "file")));
    // Containment works on whole path segments. a/bc begins with the text a/b but is a sibling,
    // and treating it as covered would pull an unrelated item into the deletion.
    EXPECT_FALSE(vault_sync_immediate_trash_target_covers_tracking_item(
        folder, row("a/bc", "", "", "file")));
    // A file target has no subtree. It matches either by object id or by an equal vault path, and
    // the next three checks take these one at a time.
    VaultSyncImmediateTrashTarget file { q("A"), q("a/f"), q("a/f"), q("file"), {} };
    // The trimmed id is enough, even though the row sits at a different path.
    EXPECT_TRUE(vault_sync_immediate_trash_target_covers_tracking_item(
        file, row("elsewhere", " A ", "", "file")));
    // Here the id differs and the cleaned path a/f decides.
    EXPECT_TRUE(
        vault_sync_immediate_trash_target_covers_tracking_item(file, row("a//f", "Z", "", "file")));
    // A path below a file is not covered, unlike the same shape below a folder target.
    EXPECT_FALSE(vault_sync_immediate_trash_target_covers_tracking_item(
        file, row("a/f/g", "Z", "", "file")));
    // An activity without a local path is matched on its vault path.
    EXPECT_TRUE(
        vault_sync_immediate_trash_target_matches_activity(folder, q("Q"), q("a/b/q"), q(" ")));
    // The activity's local path a/f equals the target's, yet its vault path x and its id differ,
    // so there is no match.
    EXPECT_FALSE(
        vault_sync_immediate_trash_target_matches_activity(file, q("Q"), q("x"), q("a/f")));
    // The coverage value carries the folder flag along, which separates a whole subtree from a
    // single path.
    EXPECT_EQ(vault_sync_immediate_trash_target_coverage(folder).folder, true);
    EXPECT_EQ(vault_sync_immediate_trash_target_coverage(file).folder, false);
}

// ---- Remote proof ----------------------------------------------------------------------------

VaultSyncSnapshotResult snapshot(std::vector<VaultSyncTombstone> tombstones, QStringList live = {})
{
    // A snapshot that passes all checks: it is ok, and its scope, root object and root item agree
    // on ROOT. Tests start from it and spoil one thing at a time, so a refusal points to that one
    // change.
    VaultSyncSnapshotResult s;
    s.ok = true;
    s.vault_id = q("V");
    s.root_object_id = q("ROOT");
    s.scope_object_id = q("ROOT");
    // Upper bound for deletion times in the tests below: a tombstone dated 1000 is accepted, one
    // dated 1001 is not.
    s.snapshot_at = 1000;
    // Any proof needs a tombstone protocol; the tests set this to 0 to stand for a server that
    // offers none.
    s.tombstone_protocol_version = 1;
    s.root.object_id = q("ROOT");
    s.root.object_kind = q("folder");
    // Live ids become plain file items. An id listed here and also tombstoned makes the snapshot
    // contradict itself.
    for (const QString &id : live) {
        VaultSyncItem item;
        item.object_id = id;
        item.object_kind = q("file");
        s.items.push_back(item);
    }
    s.tombstones = std::move(tombstones);
    return s;
}

// The time is compared directly with snapshot_at, so both have to use the same epoch unit.
VaultSyncTombstone tomb(const char *id, const char *kind, std::int64_t at)
{
    VaultSyncTombstone t;
    t.object_id = q(id);
    t.object_kind = q(kind);
    t.deleted_at_epoch = at;
    return t;
}

// Deletion on disk may follow just from evidence that the vault object is gone, so anything
// contradictory or incomplete must count as no proof.
TEST(VaultSyncImmediateTrashAuthority, OnlyAConsistentDeletionRecordProvesATarget)
{
    // The authority chain names the item A and its ancestor folder D. A tombstone for either can
    // prove the target, since deleting a folder takes its contents with it.
    const VaultSyncImmediateTrashTarget file { q("A"), q("d/a"), q("d/a"), q("file"),
        { q("A"), q("D") } };
    struct Case
    {
        const char *name;
        VaultSyncSnapshotResult snapshot;
        bool authoritative;
    };
    // Both broken snapshots still carry a valid tombstone for A, so the refusal has to come from
    // the one field that was spoiled.
    VaultSyncSnapshotResult not_ok = snapshot({ tomb("A", "file", 10) });
    not_ok.ok = false;
    VaultSyncSnapshotResult no_protocol = snapshot({ tomb("A", "file", 10) });
    no_protocol.tombstone_protocol_version = 0;
    // A deletion time must lie above 0 and at or below the snapshot time of 1000. Kinds are
    // compared trimmed and without regard to case, so " FILE " matches file. A record for the item
    // itself outranks its ancestors: with A tombstoned as a folder, the valid tombstone of D no
    // longer helps. A live item likewise overrides any tombstone, its own or that of D.
    const Case cases[] = {
        { "own tombstone", snapshot({ tomb("A", " FILE ", 10) }), true },
        { "an ancestor folder's tombstone", snapshot({ tomb("D", "folder", 10) }), true },
        { "deleted exactly at the snapshot", snapshot({ tomb("A", "file", 1000) }), true },
        { "deleted after the snapshot", snapshot({ tomb("A", "file", 1001) }), false },
        { "deletion time zero", snapshot({ tomb("A", "file", 0) }), false },
        { "own tombstone of the wrong kind beside a valid ancestor",
            snapshot({ tomb("D", "folder", 10), tomb("A", "folder", 10) }), false },
        { "an ancestor's tombstone that is not a folder", snapshot({ tomb("D", "file", 10) }),
            false },
        { "live and tombstoned at once", snapshot({ tomb("A", "file", 10) }, { q("A") }), false },
        { "ancestor tombstone while the item itself is alive",
            snapshot({ tomb("D", "folder", 10) }, { q("A") }), false },
        { "unrelated tombstones only", snapshot({ tomb("Z", "file", 10) }), false },
        { "no tombstone at all", snapshot({}), false },
        { "snapshot not ok", not_ok, false },
        { "no tombstone protocol", no_protocol, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            vault_sync_immediate_trash_target_is_authoritative(file, c.snapshot), c.authoritative);
    }
    // The target's own id counts even when its chain leaves it out.
    const VaultSyncImmediateTrashTarget bare { q(" A "), q("d/a"), q("d/a"), q("file"), {} };
    // The padded id is trimmed to A before the lookup, and time 5 lies within the bounds.
    EXPECT_TRUE(vault_sync_immediate_trash_target_is_authoritative(
        bare, snapshot({ tomb("A", "file", 5) })));
}

// Before tombstones are believed, the snapshot must describe the same vault, scope and root the
// job was bound to, and must not be older than one already seen.
TEST(VaultSyncImmediateTrashAuthority, SnapshotBindingRefusesForeignOrOlderSnapshots)
{
    // Scope is left blank, which stands for the remote root itself, so a snapshot scoped to ROOT
    // fits.
    VaultSyncImmediateTrashContext context;
    context.root.vault_id = q("V");
    context.remote_root_object_id = q("ROOT");
    // All mismatches share one message, so the tests compare against this single text.
    const QString stale = q("The Vault server returned a stale or mismatched deletion snapshot.");

    // Starts out filled to show that a successful match clears what an earlier call left behind.
    QString error = q("earlier");
    const VaultSyncSnapshotResult first = snapshot({});
    EXPECT_TRUE(
        vault_sync_immediate_trash_snapshot_matches_binding(context, first, nullptr, &error));
    EXPECT_TRUE(error.isEmpty()); // a blank scope on the root matches

    struct Case
    {
        const char *name;
        // Takes both sides, because a mismatch can arise in the snapshot, in the binding, or in
        // both at once.
        std::function<void(VaultSyncSnapshotResult &, VaultSyncImmediateTrashContext &)> change;
    };
    // Each entry breaks one link. The last one makes both vault ids blank: they would compare
    // equal, but a blank id identifies no vault and is refused all the same.
    const Case cases[] = {
        { "another vault", [](auto &s, auto &) { s.vault_id = q("W"); } },
        { "another scope", [](auto &s, auto &) { s.scope_object_id = q("OTHER"); } },
        { "root scope differs from the remote root",
            [](auto &, auto &c) { c.root.scope_object_id = q("S2"); } },
        { "another root object", [](auto &s, auto &) { s.root_object_id = q("R2"); } },
        { "root item of another id", [](auto &s, auto &) { s.root.object_id = q("R2"); } },
        { "root item not a folder", [](auto &s, auto &) { s.root.object_kind = q("file"); } },
        { "no snapshot time", [](auto &s, auto &) { s.snapshot_at = 0; } },
        { "blank vault on the root",
            [](auto &s, auto &c) {
                c.root.vault_id = q(" ");
                s.vault_id = q("");
            } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies per case keep one change from leaking into the next.
        VaultSyncSnapshotResult s = first;
        VaultSyncImmediateTrashContext ctx = context;
        c.change(s, ctx);
        QString e;
        EXPECT_FALSE(vault_sync_immediate_trash_snapshot_matches_binding(ctx, s, nullptr, &e));
        EXPECT_EQ(e, stale);
    }

    // Time may not run backwards: 999 after a snapshot at 1000 is refused, because an older view
    // could lack changes already observed.
    VaultSyncSnapshotResult older = first;
    older.snapshot_at = 999;
    EXPECT_FALSE(
        vault_sync_immediate_trash_snapshot_matches_binding(context, older, &first, &error));
    EXPECT_EQ(error, stale);
    // An equal time is accepted; the rule refuses just what is strictly older.
    VaultSyncSnapshotResult same_time = first;
    EXPECT_TRUE(
        vault_sync_immediate_trash_snapshot_matches_binding(context, same_time, &first, &error));
    // A scope that is set must equal the remote root after trimming. This call also passes no
    // error pointer, which is allowed.
    VaultSyncImmediateTrashContext scoped = context;
    scoped.root.scope_object_id = q(" ROOT ");
    EXPECT_TRUE(
        vault_sync_immediate_trash_snapshot_matches_binding(scoped, first, nullptr, nullptr));

    // The snapshot itself is ok, so the caller learns the specific reason, missing tombstones,
    // instead of the fallback text.
    VaultSyncSnapshotResult no_tombstones = first;
    no_tombstones.tombstone_protocol_version = 0;
    EXPECT_EQ(vault_sync_immediate_trash_snapshot_error(no_tombstones, q("fallback")),
        q("The Vault server did not provide authoritative deletion tombstones."));
    // When the snapshot brings its own error text, that text wins over the fallback and is
    // trimmed.
    VaultSyncSnapshotResult failed;
    failed.error = q("  Could not load Vault sync snapshot.  ");
    EXPECT_EQ(vault_sync_immediate_trash_snapshot_error(failed, q("fallback")),
        q("Could not load Vault sync snapshot."));
    EXPECT_EQ(vault_sync_immediate_trash_snapshot_error(VaultSyncSnapshotResult {}, q("fallback")),
        q("fallback"));
    EXPECT_EQ(vault_sync_fallback_error(q("  x "), q("f")), q("x"));
    // The fallback comes back exactly as given, spaces included; trimming applies to the reported
    // error alone.
    EXPECT_EQ(vault_sync_fallback_error(q("  "), q(" f ")), q(" f "));
}

// A binding ties a job to one local folder and one vault scope. These checks show which fields
// take part and how they are normalised before comparing.
TEST(VaultSyncImmediateTrashBinding, RootsBindOnTrimmedIdsAndCleanedPaths)
{
    // The enabled flag keeps its default, and the first check shows that this default makes the
    // root eligible.
    DesktopVaultSyncRoot a;
    a.sync_root_id = q("r");
    a.workspace_id = q("w");
    a.vault_id = q("v");
    a.local_path = q("/tmp/sync");
    EXPECT_TRUE(vault_sync_root_is_eligible_for_immediate_trash(a));
    DesktopVaultSyncRoot b = a;
    // Padding and redundant path parts do not matter: " /tmp//sync/./ " becomes /tmp/sync. The
    // paused flag set below takes no part either.
    b.sync_root_id = q(" r ");
    b.local_path = q(" /tmp//sync/./ ");
    b.paused = true;
    EXPECT_TRUE(vault_sync_immediate_trash_root_binding_matches(a, b));
    // Disabling the current root ends both the match and its eligibility.
    b.enabled = false;
    EXPECT_FALSE(vault_sync_immediate_trash_root_binding_matches(a, b));
    EXPECT_FALSE(vault_sync_root_is_eligible_for_immediate_trash(b));
    b = a;
    // A blank scope and s are different bindings, even with all other fields equal.
    b.scope_object_id = q("s");
    EXPECT_FALSE(vault_sync_immediate_trash_root_binding_matches(a, b));
    // Copied before a is disabled, so the two roots differ in that flag alone.
    DesktopVaultSyncRoot current = a;
    a.enabled = false; // only the current root's flag counts
    EXPECT_TRUE(vault_sync_immediate_trash_root_binding_matches(a, current));
    // b was reset from a while a was still enabled, so this refusal does not come from the flag.
    DesktopVaultSyncRoot blank_path = b;
    blank_path.local_path = q("  ");
    EXPECT_FALSE(vault_sync_root_is_eligible_for_immediate_trash(blank_path));

    // Outer spaces go, b/.. cancels out and the final slash is dropped.
    EXPECT_EQ(vault_sync_immediate_trash_root_binding_path(q(" /a/b/../c/ ")), q("/a/c"));
    // A blank last segment goes in the first round's trim or the next; the form is a fixed point.
    EXPECT_EQ(vault_sync_immediate_trash_root_binding_path(q("/a/ / /")), q("/a"));
    // An empty recorded device id matches no storage, even when the path exists.
    EXPECT_FALSE(vault_sync_immediate_trash_storage_matches(q("/tmp"), QByteArray()));
}

// ---- Job record ------------------------------------------------------------------------------

VaultSyncImmediateTrashJob valid_job()
{
    // A complete job that the reader accepts and that the other tests vary. Scope may be blank;
    // the ids, the local path, the device and the root identity are filled because the reader
    // insists on them. The target lists no authority ids, and normalisation later adds its own id
    // A.
    VaultSyncImmediateTrashJob job;
    job.root.sync_root_id = q("root-1");
    job.root.workspace_id = q("ws-1");
    job.root.vault_id = q("vault-1");
    job.root.scope_object_id = q("");
    job.root.local_path = q("/tmp/sync");
    job.state_database_path = q("/tmp/state.sqlite");
    job.batch_id = q("20260101-000000");
    job.storage_device_id = QByteArray("8:1");
    job.root_identity = VaultSyncNativePathIdentity { 2049, 0, 77 };
    job.remote_root_object_id = q("ROOT");
    job.client_config.api_base_url = QUrl(q("http://127.0.0.1:1/"));
    job.client_config.session_cookie = q("cookie");
    job.requested_object_ids = { q("A") };
    job.targets.push_back({ q("A"), q("a"), q("a"), q("file"), {} });
    job.captured_tracking_items.push_back(row("a", "A", "ROOT", "file"));
    return job;
}

// Gives the stored form, which leaves out the database path and the client settings. Comparing two
// jobs through it therefore says nothing about those fields.
QJsonObject safe(const VaultSyncImmediateTrashJob &job)
{
    return vault_sync_immediate_trash_job_to_safe_json(job);
}

// Yields no value when the reader refuses the object as a whole.
std::optional<VaultSyncImmediateTrashJob> read(const QJsonObject &object)
{
    return vault_sync_immediate_trash_job_from_safe_json(object);
}

// Separates fields whose absence voids a stored job from those that may be blank or missing.
TEST(VaultSyncImmediateTrashJobRecord, ReaderEdgeCases)
{
    const QJsonObject base = safe(valid_job());
    // Without this guard, a base object that the reader refuses would let all the refusal cases
    // pass for the wrong reason.
    ASSERT_TRUE(read(base).has_value());

    struct Case
    {
        const char *name;
        std::function<void(QJsonObject &)> change;
        bool accepted;
    };
    // The schema must be the number 1, so the string "1" is refused. "!!!" decodes to nothing,
    // since Qt's Base64 decoder skips invalid characters, and so equals a missing device id. A
    // scope of 7 is not a string and reads as blank, which is allowed. Missing or malformed target
    // and row lists just read as empty.
    const Case cases[] = {
        { "another schema", [](QJsonObject &o) { o[q("schema_version")] = 2; }, false },
        { "schema as a string", [](QJsonObject &o) { o[q("schema_version")] = q("1"); }, false },
        { "no schema", [](QJsonObject &o) { o.remove(q("schema_version")); }, false },
        { "without root_identity", [](QJsonObject &o) { o.remove(q("root_identity")); }, false },
        { "empty root_identity", [](QJsonObject &o) { o[q("root_identity")] = QJsonObject(); },
            false },
        { "root_identity not an object", [](QJsonObject &o) { o[q("root_identity")] = 5; }, false },
        { "only blank requested ids",
            [](QJsonObject &o) {
                // The number 4 is no string and counts as blank, which leaves no usable id and
                // nothing for the job to act on.
                o[q("requested_object_ids")] = QJsonArray { q(" "), q(""), 4 };
            },
            false },
        { "no storage device", [](QJsonObject &o) { o[q("storage_device_id_b64")] = q(""); },
            false },
        { "storage device of only invalid Base64 characters",
            [](QJsonObject &o) { o[q("storage_device_id_b64")] = q("!!!"); }, false },
        { "blank remote root", [](QJsonObject &o) { o[q("remote_root_object_id")] = q("  "); },
            false },
        { "root not an object", [](QJsonObject &o) { o[q("root")] = QJsonArray(); }, false },
        { "blank local path",
            [](QJsonObject &o) {
                // QJsonObject is a value type, so the nested object is copied out, changed and put
                // back.
                QJsonObject r = o[q("root")].toObject();
                r[q("local_path")] = q(" ");
                o[q("root")] = r;
            },
            false },
        { "blank scope is fine",
            [](QJsonObject &o) {
                QJsonObject r = o[q("root")].toObject();
                r[q("scope_object_id")] = 7;
                o[q("root")] = r;
            },
            true },
        { "no targets and no captured rows",
            [](QJsonObject &o) {
                o.remove(q("targets"));
                o[q("captured_tracking_items")] = q("x");
            },
            true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject object = base;
        c.change(object);
        EXPECT_EQ(read(object).has_value(), c.accepted);
    }
}

// Unlike the required fields above, a malformed value here costs just that value: the job is still
// accepted and the field takes its default.
TEST(VaultSyncImmediateTrashJobRecord, MalformedValuesReadAsTheirDefaults)
{
    QJsonObject object = safe(valid_job());
    // An empty identity object is refused, but one with any content is accepted and its unreadable
    // or missing numbers become 0.
    object[q("root_identity")] = QJsonObject { { q("volume_id"), q("not a number") } };
    object[q("not_before_epoch_ms")] = 1234; // a number, not a string
    // A negative count is raised to 0.
    object[q("retry_count")] = -3;
    // The text "false" is not a JSON boolean, so the default true stays and remote proof is still
    // demanded.
    object[q("require_remote_authority")] = q("false");
    object[q("storage_device_id_b64")] = q("OD!o*x"); // "8:1" with noise between
    QJsonObject item = object[q("captured_tracking_items")].toArray().at(0).toObject();
    // Number strings are read strictly. "12x" and " 7" both give 0, although QString's own
    // conversion would tolerate the space, while "-5" is a valid signed value.
    item[q("local_size")] = q("12x");
    item[q("updated_at")] = q("-5");
    item[q("local_last_modified_ms")] = q(" 7");
    // This field is stored as a JSON number, so the string "3" is ignored and the version falls
    // back to 1.
    item[q("object_version")] = q("3");
    item[q("deleted")] = 1;
    object[q("captured_tracking_items")] = QJsonArray { item };
    const std::optional<VaultSyncImmediateTrashJob> job = read(object);
    ASSERT_TRUE(job.has_value());
    // The identity is optional, so its presence is checked before the fields are dereferenced.
    ASSERT_TRUE(job->root_identity.has_value());
    EXPECT_EQ(job->root_identity->volume_id, 0u);
    EXPECT_EQ(job->root_identity->object_id_high, 0u);
    EXPECT_EQ(job->root_identity->object_id_low, 0u);
    EXPECT_EQ(job->not_before_epoch_ms, 0);
    EXPECT_EQ(job->retry_count, 0);
    EXPECT_TRUE(job->require_remote_authority);
    EXPECT_EQ(job->storage_device_id, QByteArray("8:1"));
    ASSERT_EQ(job->captured_tracking_items.size(), 1u);
    const DesktopVaultSyncItem &read_item = job->captured_tracking_items.front();
    EXPECT_EQ(read_item.local_size, 0);
    EXPECT_EQ(read_item.updated_at, -5);
    EXPECT_EQ(read_item.local_last_modified_ms, 0);
    EXPECT_EQ(read_item.object_version, 1);
    EXPECT_EQ(read_item.metadata_generation, 1);
    EXPECT_FALSE(read_item.deleted);

    // The largest numbers survive; one past them reads as 0.
    object = safe(valid_job());
    // 64-bit values are stored as strings because a JSON number held as a double is exact just up
    // to 2^53.
    object[q("not_before_epoch_ms")] = q("-9223372036854775808");
    // 18446744073709551615 is 2^64 - 1 and fits. One more overflows and reads as 0 instead of
    // being capped at the maximum, and the explicit sign in "+1" is refused as well.
    object[q("root_identity")] = QJsonObject { { q("volume_id"), q("18446744073709551615") },
        { q("object_id_high"), q("18446744073709551616") }, { q("object_id_low"), q("+1") } };
    const std::optional<VaultSyncImmediateTrashJob> big = read(object);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->not_before_epoch_ms, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(big->root_identity->volume_id, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(big->root_identity->object_id_high, 0u);
    EXPECT_EQ(big->root_identity->object_id_low, 0u);
}

// Normalisation brings a job into one canonical shape, so that equal jobs compare equal and no
// path is handled twice.
TEST(VaultSyncImmediateTrashJobRecord, NormalisationAbsorbsNestedTargetsAndDuplicateRows)
{
    VaultSyncImmediateTrashJob job = valid_job();
    job.root.sync_root_id = q(" root-1 ");
    job.root.local_path = q(" /tmp//sync/ ");
    job.state_database_path = q("/tmp/./state.sqlite");
    // " B" and "B" become one id, the empty one goes, and the rest is sorted to A, B.
    job.requested_object_ids = { q(" B"), q("A"), q(""), q("B") };
    job.protected_object_ids = { q("Z "), q(" ") };
    // A becomes a folder at a once its kind is trimmed and lowercased, so the file C at a/b falls
    // inside it. B appears twice, at local depth three in q/r/s and depth one in b.
    job.targets = {
        { q("C"), q("a/b"), q("a/b"), q("file"), { q("C"), q("X") } },
        { q(" A "), q("a"), q("a"), q("Folder "), { q("P") } },
        { q("B"), q("deep/er"), q("q/r/s"), q("file"), {} },
        { q("B"), q("b"), q("b"), q("file"), {} },
    };
    // The first three rows all clean to x and the first one wins. The row without a vault path is
    // dropped, and the blank local path of y is filled from its vault path.
    job.captured_tracking_items = { row("x", "1", "", "file"), row(" x ", "2", "", "file"),
        row("./x", "3", "", "file"), row("", "4", "", "file"), row("y", "5", "", "file", " ") };
    normalize_vault_sync_immediate_trash_job(&job);

    EXPECT_EQ(job.root.sync_root_id, q("root-1"));
    EXPECT_EQ(job.root.local_path, q("/tmp/sync"));
    EXPECT_EQ(job.state_database_path, q("/tmp/state.sqlite"));
    EXPECT_EQ(job.requested_object_ids, (QStringList { q("A"), q("B") }));
    // The folder absorbs a/b; of the two B targets the shallower stays. Every authority id,
    // also of the dropped targets, is protected.
    EXPECT_EQ(describe(job.targets), q("A=a|a|folder[A,P] B=b|b|file[B]"));
    // Sorted union of the given Z and the ids of all four targets. C and X come from the absorbed
    // file, so dropping a target does not lose its protection.
    EXPECT_EQ(
        job.protected_object_ids, (QStringList { q("A"), q("B"), q("C"), q("P"), q("X"), q("Z") }));
    ASSERT_EQ(job.captured_tracking_items.size(), 2u);
    EXPECT_EQ(job.captured_tracking_items[0].object_id, q("1"));
    EXPECT_EQ(job.captured_tracking_items[1].relative_path, q("y"));
    EXPECT_EQ(job.captured_tracking_items[1].local_relative_path, q("y"));

    normalize_vault_sync_immediate_trash_job(nullptr); // nothing happens
}

// Some fields are deliberately absent from the stored form. Whoever loads a job has to supply the
// database path and client settings again, as both take part in the binding comparison.
TEST(VaultSyncImmediateTrashJobRecord, ReadBackCarriesDefaultsForWhatIsNeverStored)
{
    VaultSyncImmediateTrashJob job = valid_job();
    // These are set away from their defaults, so a default after reading shows that the value was
    // not stored.
    job.root.paused = true;
    job.root.read_only = true;
    job.root.last_scan_at = 9;
    job.root.last_error = q("e");
    job.captured_tracking_items.front().local_native_identity = q("v1:1:0:2");
    job.captured_tracking_items.front().local_missing_since_ms = 44;
    job.client_config.timeout_ms = 1;
    const QJsonObject object = safe(job);
    EXPECT_FALSE(object.contains(q("state_database_path")));
    // Searching the whole text for this word catches the session value as well as a key such as
    // session_cookie.
    EXPECT_FALSE(QJsonDocument(object).toJson().contains("cookie"));
    const std::optional<VaultSyncImmediateTrashJob> back = read(object);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->state_database_path.isEmpty());
    EXPECT_TRUE(back->client_config.api_base_url.isEmpty());
    EXPECT_TRUE(back->client_config.session_cookie.isEmpty());
    // The default of 15000 returns, not the 1 set above.
    EXPECT_EQ(back->client_config.timeout_ms, 15000);
    EXPECT_EQ(back->client_config.client_release, q("desktop/3"));
    EXPECT_TRUE(back->root.enabled);
    EXPECT_FALSE(back->root.paused);
    EXPECT_FALSE(back->root.read_only);
    EXPECT_EQ(back->root.last_scan_at, 0);
    EXPECT_TRUE(back->root.last_error.isEmpty());
    EXPECT_TRUE(back->captured_tracking_items.front().local_native_identity.isEmpty());
    EXPECT_EQ(back->captured_tracking_items.front().local_missing_since_ms, 0);
    // Writing the job again gives the same object, so reading loses nothing that the stored form
    // holds.
    EXPECT_EQ(safe(*back), object);
}

// Two jobs may be combined just when they target the same folder, device, vault, database and
// session. Otherwise the merge leaves the destination as it was.
TEST(VaultSyncImmediateTrashJobRecord, MergeOnlyAcrossOneBinding)
{
    VaultSyncImmediateTrashJob into = valid_job();
    VaultSyncImmediateTrashJob other = valid_job();
    other.batch_id = q("other-batch");
    other.retry_count = 4;
    other.not_before_epoch_ms = 99;
    other.requested_object_ids = { q("B") };
    // A repeats the target already in the destination and B is new, so the merge has to both add
    // and deduplicate.
    other.targets
        = { { q("B"), q("b"), q("b"), q("file"), {} }, { q("A"), q("a"), q("a"), q("file"), {} } };
    other.captured_tracking_items
        = { row("b", "B", "ROOT", "file"), row("a", "A", "ROOT", "file") };
    normalize_vault_sync_immediate_trash_job(&into);
    merge_vault_sync_immediate_trash_jobs(&into, other);
    // The destination keeps its own batch id, while the retry count 4 and the time 99 come over
    // from the other job.
    EXPECT_EQ(into.batch_id, q("20260101-000000"));
    EXPECT_EQ(into.retry_count, 4);
    EXPECT_EQ(into.not_before_epoch_ms, 99);
    EXPECT_EQ(into.requested_object_ids, (QStringList { q("A"), q("B") }));
    EXPECT_EQ(describe(into.targets), q("A=a|a|file[A] B=b|b|file[B]"));
    // One row in the destination and two incoming ones, with a present on both sides, leave two.
    EXPECT_EQ(into.captured_tracking_items.size(), 2u);

    struct Case
    {
        const char *name;
        std::function<void(VaultSyncImmediateTrashJob &)> change;
    };
    // Each entry changes one field of an otherwise matching job, which shows that this field alone
    // is enough to keep the jobs apart.
    const Case foreign[] = {
        { "another storage device", [](auto &j) { j.storage_device_id = "8:2"; } },
        { "another session cookie",
            [](auto &j) { j.client_config.session_cookie = q("cookie2"); } },
        { "another state database",
            [](auto &j) { j.state_database_path = q("/tmp/other.sqlite"); } },
        { "another identity", [](auto &j) { j.root_identity->object_id_low = 78; } },
        { "no identity", [](auto &j) { j.root_identity.reset(); } },
        { "another remote root", [](auto &j) { j.remote_root_object_id = q("R2"); } },
        { "no remote authority", [](auto &j) { j.require_remote_authority = false; } },
        { "another timeout", [](auto &j) { j.client_config.timeout_ms = 1; } },
        { "another base URL",
            [](auto &j) { j.client_config.api_base_url = QUrl(q("http://127.0.0.1:2/")); } },
        { "another scope", [](auto &j) { j.root.scope_object_id = q("S"); } },
        { "another folder", [](auto &j) { j.root.local_path = q("/tmp/sync2"); } },
    };
    for (const Case &c : foreign) {
        SCOPED_TRACE(c.name);
        VaultSyncImmediateTrashJob target = valid_job();
        // This copy also brings a new request, target and row, so an unwanted merge would show up
        // in the stored form compared below.
        VaultSyncImmediateTrashJob second = other;
        c.change(second);
        EXPECT_FALSE(vault_sync_immediate_trash_same_binding(target, second));
        const QJsonObject before = safe(target);
        merge_vault_sync_immediate_trash_jobs(&target, second);
        EXPECT_EQ(safe(target), before);
    }
    // Path and remote root are normalised before comparing, so padding and a trailing slash do not
    // split a binding.
    VaultSyncImmediateTrashJob spaced = other;
    spaced.root.local_path = q(" /tmp/sync/ ");
    spaced.remote_root_object_id = q(" ROOT");
    spaced.client_config.client_release = q("desktop/9"); // not part of the binding
    EXPECT_TRUE(vault_sync_immediate_trash_same_binding(valid_job(), spaced));
    // A null destination is tolerated and nothing happens.
    merge_vault_sync_immediate_trash_jobs(nullptr, other);
}

TEST(VaultSyncImmediateTrashJobRecord, ListReaderDropsWhatIsNotAJob)
{
    // Two identical jobs on purpose: the list reader keeps both and leaves merging to its caller.
    const std::vector<VaultSyncImmediateTrashJob> jobs { valid_job(), valid_job() };
    QJsonArray array = vault_sync_immediate_trash_jobs_to_safe_json(jobs);
    ASSERT_EQ(array.size(), 2);
    // The stray entry sits between the valid ones, so the reader has to skip it and carry on.
    array.insert(1, QJsonValue(q("not a job")));
    // The right schema alone does not make a job; the required fields are missing.
    array.append(QJsonObject { { q("schema_version"), 1 } });
    array.append(QJsonValue());
    const std::vector<VaultSyncImmediateTrashJob> back
        = vault_sync_immediate_trash_jobs_from_safe_json(array);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(vault_sync_immediate_trash_jobs_to_safe_json(back),
        vault_sync_immediate_trash_jobs_to_safe_json(jobs));
    EXPECT_TRUE(vault_sync_immediate_trash_jobs_from_safe_json(QJsonArray()).empty());
    EXPECT_EQ(vault_sync_immediate_trash_jobs_setting_key(q("acc")),
        q("vault_sync_immediate_trash_jobs:acc"));
}

// Written by tools/vault_sync_vectors/generate.py from the rules alone.
TEST(VaultSyncImmediateTrashJobRecord, StoredFormsReadAsTheIndependentReaderSays)
{
    // The path is a macro set at build time, and it is printed if the file cannot be opened.
    QFile file(QStringLiteral(VF_VAULT_SYNC_VECTORS));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << VF_VAULT_SYNC_VECTORS;
    // A parse error or a missing key raises nothing in Qt's JSON classes and ends as an empty
    // array, which the size check below turns into a failure.
    const QJsonArray cases = QJsonDocument::fromJson(file.readAll())
                                 .object()
                                 .value(q("immediate_trash_jobs"))
                                 .toArray();
    ASSERT_GE(cases.size(), 10);
    int accepted = 0;
    for (const QJsonValue &value : cases) {
        const QJsonObject entry = value.toObject();
        SCOPED_TRACE(entry.value(q("name")).toString().toStdString());
        const std::optional<VaultSyncImmediateTrashJob> job
            = read(entry.value(q("stored")).toObject());
        const QJsonValue canonical = entry.value(q("canonical"));
        // An explicit null means the reader must refuse the entry. A missing key is undefined, not
        // null, so such an entry would go on to the accepted branch.
        if (canonical.isNull()) {
            EXPECT_FALSE(job.has_value());
            continue;
        }
        ASSERT_TRUE(job.has_value());
        ++accepted;
        const QJsonObject written = safe(*job);
        EXPECT_EQ(written, canonical.toObject())
            << QJsonDocument(written).toJson(QJsonDocument::Compact).toStdString();
        // The canonical form is a fixed point of reading and writing.
        const std::optional<VaultSyncImmediateTrashJob> again = read(canonical.toObject());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(safe(*again), canonical.toObject());
    }
    // Guards against a vector file of mostly refusals, which would leave the round-trip checks
    // nearly unused.
    EXPECT_GE(accepted, 5);
}

} // namespace vault_sync_immediate_delete_test
