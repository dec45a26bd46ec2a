// Folders and several files sent as one bundle by one real agent and received by another: the
// sender given what the window gives it (the selection walk's files and tree), the receiver the
// bundle link from the sender's snapshot.

#include "../agent_relay_process_harness.h"

#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_transfer_snapshot_decoder.h"
#include "native_relay/send/relay_directory_selection.h"
#include "support/tree_digests.h"

#include <map>

namespace {

using namespace vf::relay_process_test;

// Drives two real agents through a whole bundle transfer and judges it by what lies on disk, not
// only by what the agents report. A test writes its sources, starts the send, passes the link from
// the sender's snapshot to the receiver and waits for both rows to complete. Only then does it
// compare path-to-digest maps of the destination with the expected ones. Rows are cleared last,
// because the sender's list of children is read from its bundle row.
class RelayAgentsBundled : public RelayAgents
{
protected:
    // Every folder and file under `root`, by path relative to it: -1 for a folder, else the
    // file's SHA-256.
    static std::map<QString, QByteArray> tree_of(const QString &root)
    {
        // The marker is two bytes long, so it can't equal a SHA-256 digest, and a file that
        // arrives as a folder, or the reverse, shows up as a difference.
        std::map<QString, QByteArray> tree;
        const QDir base(root);
        // Hidden entries have to be walked too: staging folders start with a dot, and without this
        // flag a leftover one would go unnoticed on Unix.
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info(path);
            tree[base.relativeFilePath(path)] = info.isDir() ? QByteArray("-1") : sha256_of(path);
        }
        return tree;
    }

    // The request the window sends for a staged selection of `paths`.
    static QJsonObject window_bundle_params(const QList<QString> &paths)
    {
        const vorlen::native::RelayDirectorySelection selection
            = vorlen::native::relay_scan_directory_selection(paths, {});
        // EXPECT rather than ASSERT, since ASSERT needs a void function. After a failed scan the
        // parameters are still built and the test goes on, already marked as failed.
        EXPECT_TRUE(selection.ok) << selection.error.toStdString();
        EXPECT_TRUE(selection.omissions.isEmpty()) << selection.omissions.join(u',').toStdString();
        // Folders add nothing to the total. The folder tree test's seven files give 1 + 0 + (kMiB
        // - 1) + kMiB + (kMiB + 1) + 5 * kMiB + 0 = 8 * kMiB + 1. Like the chunk size, the total
        // travels as a string.
        qint64 total = 0;
        for (const auto &file : selection.files)
            total += file.size;
        return {{QStringLiteral("files"), vorlen::desktop::relay::relay_file_snapshots_to_json(selection.files)},
                {QStringLiteral("workspace_id"), kPrivateWorkspace},
                {QStringLiteral("history_file_name"), QString()},
                {QStringLiteral("resumable_requested"), true},
                {QStringLiteral("use_client_encryption"), true},
                {QStringLiteral("chunk_size"), QStringLiteral("1048576")},
                {QStringLiteral("tree_manifest"),
                 vorlen::desktop::relay::relay_bundle_manifest_to_json(selection.manifest)},
                {QStringLiteral("bundle"), true},
                {QStringLiteral("total_size"), QString::number(total)}};
    }

    // Bundle rows complete later than single ones: the sender's after a refresh sees the
    // receiver's finalize.
    ::testing::AssertionResult wait_for_bundle_completion(const Side &sent, const Side &received)
    {
        // The receiver is waited for first because the sender's completion depends on its
        // finalize. Each side gets the full timeout, so the worst case is twice kBundleWaitMs.
        for (const Side *side : {&received, &sent}) {
            const bool done = side->agent->wait_for([&] {
                // Both the snapshot's row state and the queue record must say completed. The size
                // check comes before front(), which must not be called on an empty vector, and it
                // also rejects a bundle that shows up as several rows.
                const std::vector<DesktopTransferQueueRecord> rows = new_rows(*side);
                return row_state(*side) == u"completed" && rows.size() == 1
                       && rows.front().state == DesktopTransferQueueState::completed;
            }, kBundleWaitMs);
            if (!done)
                return ::testing::AssertionFailure() << side->agent->profile().toStdString()
                                                     << "'s bundle row did not complete: " << describe(*side)
                                                     << relay_log_lines(*side->agent);
        }
        return ::testing::AssertionSuccess();
    }

    // Completed rows stay listed until the user clears them.
    void clear_completed()
    {
        // A failed ASSERT leaves only this helper, skipping the other agent; the calling test
        // continues. The stored rows are read once, after the visible queue has emptied.
        for (RelayAgentProcess *agent : {sender.get(), receiver.get()}) {
            const ipc::RpcResponse cleared = agent->request(QStringLiteral("transferQueue.clearCompleted"));
            ASSERT_TRUE(cleared.valid && cleared.ok && cleared.result.value(u"ok").toBool());
            EXPECT_TRUE(agent->wait_for([&] { return agent->queue_rows().isEmpty(); }, kWaitMs));
            EXPECT_TRUE(agent->stored_relay_rows().empty());
        }
    }

    // Staging folders the receive set up under `folder`.
    static QStringList staging_folders(const QString &folder)
    {
        QStringList found;
        // The Hidden filter is needed for names that start with a dot, and the search goes into
        // subfolders because staging may sit below the top level.
        QDirIterator it(folder, {QStringLiteral(".vorlenfile-relay-*")}, QDir::Dirs | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(it.next());
        return found;
    }

    // The path must be absolute and lie under the test's own folder, since the harness writer
    // takes a relative name. Missing parent folders are created. Call it inside
    // ASSERT_NO_FATAL_FAILURE, or a failed write won't stop the test.
    void write_file(const QString &path, qint64 size, quint32 seed)
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        const QString relative = QDir(files.path()).relativeFilePath(path);
        ASSERT_EQ(write_random_file(relative, size, seed), path);
    }

    // The sender's row completes only after its refresh reads the receiver's finalize: up to
    // its confirmation poll later.
    static constexpr int kBundleWaitMs = 60000;
};

TEST_F(RelayAgentsBundled, FolderTreeArrivesWholeWithEmptyFilesAndFoldersAndLeavesNothing)
{
    // The tree is read from the parent, so its keys begin with the selected folder's own name. The
    // receiver must therefore recreate that folder inside the destination, not just pour out its
    // contents.
    const QString source_parent = files.filePath(QStringLiteral("source"));
    const QString root = source_parent + QStringLiteral("/Fotos Été 2026");
    struct Entry
    {
        const char *path;
        qint64 size;
    };
    // The sizes straddle the 1 MiB chunk size: one byte under, exact, and one byte over, which
    // leaves a second chunk of a single byte. The empty files have no data at all, yet must still
    // arrive.
    const Entry entries[] = {
        {"one byte.txt", 1},
        {"leer.txt", 0},
        {"Ünter Ordner/just under.bin", kMiB - 1},
        {"Ünter Ordner/exactly one.bin", kMiB},
        {"Ünter Ordner/Tiefe Ébène/just over.bin", kMiB + 1},
        {"Ünter Ordner/Tiefe Ébène/fünf MiB.bin", 5 * kMiB},
        {"Ünter Ordner/Tiefe Ébène/nichts darin.txt", 0},
    };
    // Seeds run from 501 to 507, one per file, so that contents swapped between non-empty files
    // change the digests.
    quint32 seed = 500;
    for (const Entry &entry : entries)
        ASSERT_NO_FATAL_FAILURE(write_file(root + u'/' + QString::fromUtf8(entry.path), entry.size, ++seed));
    // Writing files creates only folders that hold something, so the empty ones are made by hand,
    // one deep and one near the top. The expected map is taken after this and has 12 keys: five
    // folders and seven files.
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/Ünter Ordner/Tiefe Ébène/Leerer Ordner")));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/leerer Ordner")));
    const std::map<QString, QByteArray> expected = tree_of(source_parent);
    const Side sent = begin_send_with(window_bundle_params({root}));
    const QString link = wait_for_bundle_link(sent);
    ASSERT_FALSE(link.isEmpty());
    const QString destination = files.filePath(QStringLiteral("received"));
    ASSERT_TRUE(QDir().mkpath(destination));
    const Side received = begin_bundle_receive(link, destination);
    ASSERT_TRUE(wait_for_bundle_completion(sent, received));

    // The same folders and files with the same bytes, and nothing beside them: no staging
    // folder, partial, marker or proof.
    EXPECT_TRUE(receiver->wait_for([&] { return staging_folders(destination).isEmpty(); }, kWaitMs))
        << staging_folders(destination).join(u',').toStdString();
    const std::map<QString, QByteArray> arrived = tree_of(destination);
    EXPECT_EQ(arrived, expected) << "sent:" << vf::test_support::describe(expected) << "\nreceived:" << vf::test_support::describe(arrived);
    // Both rows completed hold no secret any more, and the sender's still lists its files.
    EXPECT_TRUE(wait_for_no_leftovers());
    const std::optional<QJsonObject> sent_bundle = bundle_of(sent);
    ASSERT_TRUE(sent_bundle);
    QStringList listed;
    for (const QJsonValue &child : sent_bundle->value(u"bundle_child_details").toArray())
        listed.append(child[u"name"].toString());
    // Only files count as children: seven here, including both empty ones, and none of the
    // folders. A missing name reads as a null string, which Qt treats as equal to an empty one, so
    // the next check catches both.
    EXPECT_EQ(listed.size(), static_cast<qsizetype>(std::size(entries))) << listed.join(u',').toStdString();
    EXPECT_FALSE(listed.contains(QString())) << listed.join(u',').toStdString();
    clear_completed();
    EXPECT_TRUE(wait_for_no_leftovers());
}

TEST_F(RelayAgentsBundled, FlatBundleIntoAFolderThatHoldsANameSavesTheNextFreeName)
{
    const QStringList names{QStringLiteral("a.txt"), QStringLiteral("b c.bin"), QStringLiteral("ö.bin")};
    QStringList sources;
    std::map<QString, QByteArray> digests;
    quint32 seed = 600;
    for (const QString &name : names) {
        const QString path = files.filePath(QStringLiteral("flat/") + name);
        // Raised before use, so the seeds are 601 to 603 and the first file has 65536 + 601 =
        // 66137 bytes. Sizes and contents all differ.
        ++seed;
        ASSERT_NO_FATAL_FAILURE(write_file(path, 64 * 1024 + seed, seed));
        sources.append(path);
        digests[name] = sha256_of(path);
    }
    const QString destination = files.filePath(QStringLiteral("inbox"));
    // This also creates the destination folder. The file already there has 10 bytes, and its
    // digest is taken before the transfer to show later that it wasn't overwritten.
    ASSERT_NO_FATAL_FAILURE(write_file(destination + QStringLiteral("/a.txt"), 10, 99));
    const QByteArray kept = sha256_of(destination + QStringLiteral("/a.txt"));

    const Side sent = begin_send_with(bundle_files_params(sources));
    const Side received = begin_bundle_receive(wait_for_bundle_link(sent), destination);
    ASSERT_TRUE(wait_for_bundle_completion(sent, received));

    EXPECT_TRUE(receiver->wait_for([&] { return staging_folders(destination).isEmpty(); }, kWaitMs));
    const std::map<QString, QByteArray> arrived = tree_of(destination);
    // The incoming a.txt gets its number before the extension, counting from 2, while names that
    // don't clash stay as they are. There are no folder keys, so the files must land directly in
    // the destination.
    const std::map<QString, QByteArray> expected{{QStringLiteral("a.txt"), kept},
                                                 {QStringLiteral("a (2).txt"), digests[QStringLiteral("a.txt")]},
                                                 {QStringLiteral("b c.bin"), digests[QStringLiteral("b c.bin")]},
                                                 {QStringLiteral("ö.bin"), digests[QStringLiteral("ö.bin")]}};
    EXPECT_EQ(arrived, expected) << vf::test_support::describe(arrived);
    clear_completed();
    EXPECT_TRUE(wait_for_no_leftovers());
    // Clearing the rows must remove only the queue entries, never the received files.
    EXPECT_EQ(tree_of(destination), expected);
}

} // namespace
