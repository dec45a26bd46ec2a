// The directory download planner as a pure function over hand-made trees and a temporary
// destination: names made safe, made unique against the disk and the plan, and bad trees refused.
#include "desktop_agent/vault/transfers/admission/desktop_agent_vault_directory_download_planner.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace vorlen::desktop::agent_detail::agent_vault_directory_download_planner_test {

using Node = AgentVaultDirectoryDownloadPlannerNode;
using Nodes = QHash<QString, Node>;
using vault_sync::LocalPathPlatform;
using vault_sync::LocalPathPolicy;

// The second field of a policy says whether names are compared without regard to case. With true,
// a wanted Report.pdf collides with a report.PDF on the disk; with false the two stand side by
// side. Both policies share the Posix character rules, so in these tests they differ in collisions
// alone.
const LocalPathPolicy kCaseSensitive{LocalPathPlatform::Posix, false};
const LocalPathPolicy kCaseInsensitive{LocalPathPlatform::Posix, true};

// Computed here from the digest itself, not through the planner's helper.
QString h(const QString &token)
{
    // Keeps the first eight hex characters of the digest, which is what stands between the
    // brackets of a suffixed name. The token is the object's id, or the id with a counter such as
    // "id-2" once the plain id's hash is taken too.
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
}

// The braces fill the node in field order: id, parent, name, type, children. The type must be
// spelled exactly as here, since the refusal test shows that another spelling of it is not
// accepted.
Node folder(const QString &id, const QString &parent, const QString &name, const QStringList &children = {})
{
    return {id, parent, name, QStringLiteral("folder"), children};
}

Node file(const QString &id, const QString &parent, const QString &name)
{
    return {id, parent, name, QStringLiteral("file"), {}};
}

// Keys each node by its own object id, so a table built here cannot hold a key that disagrees with
// its node; the refusal test writes such a table by hand. Two nodes of one id would leave just the
// later one.
Nodes table(std::initializer_list<Node> nodes)
{
    Nodes out;
    for (const Node &node : nodes)
        out.insert(node.object_id, node);
    return out;
}

class AgentVaultDirectoryDownloadPlannerTest : public ::testing::Test
{
protected:
    // Creates an empty file, closed again when f goes out of scope. The folder it lies in must
    // exist already. A failed ASSERT leaves this helper alone, so the calling test runs on with
    // the failure recorded.
    void touch(const QString &relative)
    {
        QFile f(QDir(dir.path()).filePath(relative));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << relative.toStdString();
    }

    QTemporaryDir dir;
};

TEST_F(AgentVaultDirectoryDownloadPlannerTest, NamesAreMadeSafeAndUniqueAgainstTheDiskAndThePlan)
{
    // These two entries take names before the plan is made: the folder Photos exactly, and
    // report.PDF for the later "Report.pdf", which differs from it in case alone.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("Photos")));
    touch(QStringLiteral("report.PDF"));
    // 304 bytes in all. The planner has to shorten the stem and keep the suffix: 251 x's and
    // ".txt" make the 255 bytes expected further down.
    const QString long_name = QString(300, QLatin1Char('x')) + QStringLiteral(".txt");
    // The parent "root" of p and rep has no node of its own, and the plan still has to succeed: a
    // parent outside the table is accepted for a selected object. The children of p are listed in
    // the order in which they claim their names.
    const Nodes nodes = table({
        folder(QStringLiteral("p"), QStringLiteral("root"), QStringLiteral("Photos"),
               {QStringLiteral("a1"), QStringLiteral("a2"), QStringLiteral("t"), QStringLiteral("d"), QStringLiteral("dot"),
                QStringLiteral("r"), QStringLiteral("dd"), QStringLiteral("slash"), QStringLiteral("ctl"),
                QStringLiteral("blank"), QStringLiteral("blankdir"), QStringLiteral("long"), QStringLiteral("sub")}),
        file(QStringLiteral("a1"), QStringLiteral("p"), QStringLiteral("a.txt")),
        file(QStringLiteral("a2"), QStringLiteral("p"), QStringLiteral("a.txt")),
        file(QStringLiteral("t"), QStringLiteral("p"), QStringLiteral("a.tar.gz")),
        folder(QStringLiteral("d"), QStringLiteral("p"), QStringLiteral("2024.06")),
        file(QStringLiteral("dot"), QStringLiteral("p"), QStringLiteral(".profile")),
        file(QStringLiteral("r"), QStringLiteral("p"), QStringLiteral("README")),
        file(QStringLiteral("dd"), QStringLiteral("p"), QStringLiteral("..")),
        file(QStringLiteral("slash"), QStringLiteral("p"), QStringLiteral("a/b")),
        file(QStringLiteral("ctl"), QStringLiteral("p"), QStringLiteral("x\ty\nz")),
        file(QStringLiteral("blank"), QStringLiteral("p"), QStringLiteral("  ")),
        folder(QStringLiteral("blankdir"), QStringLiteral("p"), QString()),
        file(QStringLiteral("long"), QStringLiteral("p"), long_name),
        folder(QStringLiteral("sub"), QStringLiteral("p"), QStringLiteral("a.txt")),
        // Each name twice, so its suffixed form is asked for.
        folder(QStringLiteral("top"), QString(), QStringLiteral("Top"),
               {QStringLiteral("t2"), QStringLiteral("t3"), QStringLiteral("d2"), QStringLiteral("d3"), QStringLiteral("dot2"),
                QStringLiteral("dot3"), QStringLiteral("r2"), QStringLiteral("r3"), QStringLiteral("f2"), QStringLiteral("f3")}),
        file(QStringLiteral("t2"), QStringLiteral("top"), QStringLiteral("a.tar.gz")),
        file(QStringLiteral("t3"), QStringLiteral("top"), QStringLiteral("a.tar.gz")),
        folder(QStringLiteral("d2"), QStringLiteral("top"), QStringLiteral("2024.06")),
        folder(QStringLiteral("d3"), QStringLiteral("top"), QStringLiteral("2024.06")),
        file(QStringLiteral("dot2"), QStringLiteral("top"), QStringLiteral(".profile")),
        file(QStringLiteral("dot3"), QStringLiteral("top"), QStringLiteral(".profile")),
        file(QStringLiteral("r2"), QStringLiteral("top"), QStringLiteral("README")),
        file(QStringLiteral("r3"), QStringLiteral("top"), QStringLiteral("README")),
        file(QStringLiteral("f2"), QStringLiteral("top"), QString()),
        file(QStringLiteral("f3"), QStringLiteral("top"), QStringLiteral("..")),
        file(QStringLiteral("rep"), QStringLiteral("root"), QStringLiteral("Report.pdf")),
    });
    // Given out of id order on purpose, as the plan sorts its roots. The file a2 is selected both
    // by itself and through its folder p, and must come out once, at its path below p.
    const QStringList selected{QStringLiteral("top"), QStringLiteral("rep"), QStringLiteral("p"), QStringLiteral("a2")};

    const AgentVaultDirectoryDownloadPlannerResult plan =
        agent_vault_directory_download_plan(dir.path(), selected, nodes, kCaseInsensitive);
    ASSERT_TRUE(plan.ok) << plan.error.toStdString();
    EXPECT_EQ(plan.error, QString());
    // Photos exists on the disk, so the selected folder gets the hash of its id, and the paths of
    // what it holds start with that suffixed name.
    const QString photos = QStringLiteral("Photos (%1)").arg(h(QStringLiteral("p")));
    const QString cut = QString(251, QLatin1Char('x')) + QStringLiteral(".txt");
    // Pairs an id with the path wanted for it, relative to the destination directory.
    struct Want
    {
        const char *id;
        QString path;
    };
    // The first to ask for a name gets it plain: a1 keeps a.txt, a2 becomes "a (hash).txt". The
    // suffix starts at the last dot, hence "a.tar (hash).gz". Of "a/b" only the last part stays.
    // The name ".." falls back to File, so the blank name after it finds File taken and gets the
    // hash.
    const Want files[] = {
        {"a1", photos + QStringLiteral("/a.txt")},
        {"a2", photos + QStringLiteral("/a (%1).txt").arg(h(QStringLiteral("a2")))},
        {"t", photos + QStringLiteral("/a.tar.gz")},
        {"dot", photos + QStringLiteral("/.profile")},
        {"r", photos + QStringLiteral("/README")},
        {"dd", photos + QStringLiteral("/File")},
        {"slash", photos + QStringLiteral("/b")},
        {"ctl", photos + QStringLiteral("/x_y_z")},
        {"blank", photos + QStringLiteral("/File (%1)").arg(h(QStringLiteral("blank")))},
        {"long", photos + QLatin1Char('/') + cut},
        {"t2", QStringLiteral("Top/a.tar.gz")},
        {"t3", QStringLiteral("Top/a.tar (%1).gz").arg(h(QStringLiteral("t3")))},
        {"dot2", QStringLiteral("Top/.profile")},
        {"dot3", QStringLiteral("Top/.profile (%1).profile").arg(h(QStringLiteral("dot3")))},
        {"r2", QStringLiteral("Top/README")},
        {"r3", QStringLiteral("Top/README (%1)").arg(h(QStringLiteral("r3")))},
        {"f2", QStringLiteral("Top/File")},
        {"f3", QStringLiteral("Top/File (%1)").arg(h(QStringLiteral("f3")))},
        {"rep", QStringLiteral("Report (%1).pdf").arg(h(QStringLiteral("rep")))},
    };
    // Without this count an extra planned file would go unnoticed, since the loop below looks up
    // just the ids it knows.
    EXPECT_EQ(plan.files.size(), static_cast<qsizetype>(std::size(files))) << "a2 is planned once, inside its folder";
    // A lookup of an id that was not planned gives an empty path, so a file left out of the plan
    // fails here as a wrong path.
    for (const Want &want : files) {
        SCOPED_TRACE(want.id);
        EXPECT_EQ(plan.files.value(QString::fromLatin1(want.id)), want.path);
    }
    // The limit is one of UTF-8 bytes in a single name, not of characters and not of the whole
    // path.
    EXPECT_EQ(QFileInfo(plan.files.value(QStringLiteral("long"))).fileName().toUtf8().size(), 255);
    // Roots in id order ("p" < "rep" < "top"), each folder before what it holds.
    const QStringList directories{photos,
                                  photos + QStringLiteral("/2024.06"),
                                  photos + QStringLiteral("/Folder"),
                                  photos + QStringLiteral("/a (%1).txt").arg(h(QStringLiteral("sub"))),
                                  QStringLiteral("Top"),
                                  QStringLiteral("Top/2024.06"),
                                  QStringLiteral("Top/2024 (%1).06").arg(h(QStringLiteral("d3")))};
    // Folders and files of one parent share a single set of names: the folder sub asks for a.txt,
    // which the file a1 holds, and so gets the hash. A folder's dot is treated like a file's,
    // which gives "2024 (hash).06".
    EXPECT_EQ(plan.directories, directories);

    // On a case-sensitive volume the vault's Report.pdf keeps its name beside report.PDF.
    const AgentVaultDirectoryDownloadPlannerResult sensitive =
        agent_vault_directory_download_plan(dir.path(), {QStringLiteral("rep")}, nodes, kCaseSensitive);
    ASSERT_TRUE(sensitive.ok);
    EXPECT_EQ(sensitive.files.value(QStringLiteral("rep")), QStringLiteral("Report.pdf"));
}

// A downloaded name has to be one the destination's file system holds, not one every
// platform holds: a colon or a trailing dot is kept on this platform (where Vault Sync keeps it
// too), and only what this platform cannot hold is replaced. Under a Windows policy the same
// names follow Windows' rules. Every planned file is then created for real.
TEST_F(AgentVaultDirectoryDownloadPlannerTest, NamesFollowTheDestinationPlatformsRuleNotEveryPlatforms)
{
    // Each row holds a vault name, then what the Posix policy and the Windows policy make of it.
    // No two results in a column are equal, so no hash suffix blurs the comparison. A backslash
    // separates path parts under both policies, so "back\slash.txt" keeps its last part alone.
    const struct
    {
        const char *name;
        const char *here;
        const char *windows;
    } cases[] = {
        {"Q1: plan.txt", "Q1: plan.txt", "Q1_ plan.txt"},
        {"what?.txt", "what?.txt", "what_.txt"},
        {"<tag> \"quoted\" a|b*.md", "<tag> \"quoted\" a|b*.md", "_tag_ _quoted_ a_b_.md"},
        {"ends with a dot.", "ends with a dot.", "ends with a dot"},
        {"con", "con", "_con"},
        {"LPT1.log", "LPT1.log", "_LPT1.log"},
        {"back\\slash.txt", "slash.txt", "slash.txt"},
        {"tab\there", "tab_here", "tab_here"},
        {"caf\u00e9 \u65e5\u672c.txt", "caf\u00e9 \u65e5\u672c.txt", "caf\u00e9 \u65e5\u672c.txt"},
    };
    QStringList children;
    QList<Node> list;
    // The id is built from the row's index, n0, n1 and so on, so the checking loop below can find
    // each file's plan again by the same index.
    for (qsizetype i = 0; i < qsizetype(std::size(cases)); ++i) {
        const QString id = QStringLiteral("n%1").arg(i);
        children.append(id);
        list.append(file(id, QStringLiteral("f"), QString::fromUtf8(cases[i].name)));
    }
    // The table helper takes a fixed list, so the folder goes in through it and the files, built
    // in the loop above, are added one by one.
    Nodes nodes = table({folder(QStringLiteral("f"), QString(), QStringLiteral("Names"), children)});
    for (const Node &node : std::as_const(list))
        nodes.insert(node.object_id, node);

    const AgentVaultDirectoryDownloadPlannerResult here =
        agent_vault_directory_download_plan(dir.path(), {QStringLiteral("f")}, nodes, kCaseSensitive);
    ASSERT_TRUE(here.ok) << here.error.toStdString();
    // Planned against the same directory as the Posix plan, so only the naming rules differ;
    // nothing is created under these names.
    const AgentVaultDirectoryDownloadPlannerResult windows = agent_vault_directory_download_plan(
        dir.path(), {QStringLiteral("f")}, nodes, LocalPathPolicy{LocalPathPlatform::Windows, true});
    ASSERT_TRUE(windows.ok) << windows.error.toStdString();
    // The admission passes no policy: the destination's own is this platform's.
    const AgentVaultDirectoryDownloadPlannerResult own =
        agent_vault_directory_download_plan(dir.path(), {QStringLiteral("f")}, nodes, std::nullopt);
    ASSERT_TRUE(own.ok) << own.error.toStdString();
    // Created only after all three plans. Were it on the disk earlier, the folder's own name would
    // be taken and the planned paths would begin with a suffixed name instead of "Names/".
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("Names")));
    for (qsizetype i = 0; i < qsizetype(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].name);
        const QString id = QStringLiteral("n%1").arg(i);
        EXPECT_EQ(here.files.value(id), QStringLiteral("Names/") + QString::fromUtf8(cases[i].here));
        EXPECT_EQ(windows.files.value(id), QStringLiteral("Names/") + QString::fromUtf8(cases[i].windows));
        // Holds on a host whose own naming rule is the Posix one, which is what the expected
        // column called here describes.
        EXPECT_EQ(own.files.value(id), here.files.value(id));
        // Opening the planned path for writing shows that the file system really takes the name,
        // which comparing strings cannot show.
        touch(here.files.value(id));
        EXPECT_TRUE(QFileInfo(QDir(dir.path()).filePath(here.files.value(id))).isFile());
    }
}

// Two long names that are one name once cut to what a volume holds: the second gets the hash
// and stays within 255 bytes, and a long suffix gives way to the hash rather than the stem.
TEST_F(AgentVaultDirectoryDownloadPlannerTest, ALongNameCutToAnotherGetsTheHashWithinTheLimit)
{
    // 302 characters with the only dot at index 1, so all that follows the dot counts as suffix.
    // The digit added below stands at index 302, past the cut at 255, so both names shorten to the
    // same text.
    const QString shared = QStringLiteral("A.") + QString(300, QLatin1Char('x'));
    const Nodes nodes = table({
        folder(QStringLiteral("p"), QStringLiteral("root"), QStringLiteral("Photos"),
            {QStringLiteral("a1"), QStringLiteral("a2"), QStringLiteral("a3")}),
        folder(QStringLiteral("a1"), QStringLiteral("p"), shared + QStringLiteral("1")),
        file(QStringLiteral("a2"), QStringLiteral("p"), shared + QStringLiteral("2")),
        file(QStringLiteral("a3"), QStringLiteral("p"), QString(300, QLatin1Char('y')) + QStringLiteral(".txt")),
    });
    const AgentVaultDirectoryDownloadPlannerResult plan = agent_vault_directory_download_plan(
        dir.path(), {QStringLiteral("p")}, nodes, kCaseInsensitive);
    ASSERT_TRUE(plan.ok) << plan.error.toStdString();
    // The text is ASCII, so 255 characters are also 255 bytes.
    const QString cut = shared.left(255);
    // The folder p and the folder a1 inside it. It is an ASSERT because at(1) on a shorter list
    // would end the whole test program.
    ASSERT_EQ(plan.directories.size(), 2);
    EXPECT_EQ(plan.directories.at(1), QStringLiteral("Photos/") + cut);
    // Eleven characters: a blank, two brackets and eight hex digits. The file a2 therefore keeps
    // the first 244 characters of the shared name and then the hash, 255 in all, with nothing of
    // the overlong suffix after it.
    const QString tail = QStringLiteral(" (%1)").arg(h(QStringLiteral("a2")));
    EXPECT_EQ(plan.files.value(QStringLiteral("a2")),
        QStringLiteral("Photos/") + shared.left(255 - tail.size()) + tail);
    // A short suffix still follows the hash.
    EXPECT_TRUE(plan.files.value(QStringLiteral("a3")).endsWith(QStringLiteral(".txt")));
    for (const QString &path : plan.files)
        EXPECT_LE(QFileInfo(path).fileName().toUtf8().size(), 255) << path.toStdString();
}

TEST_F(AgentVaultDirectoryDownloadPlannerTest, ATakenNameTriesExactlyOneThousandTwentyFourCandidates)
{
    // The candidates for this file are its plain name, the name with the hash of "id", then those
    // with the hashes of "id-2" to "id-1023": 1 + 1 + 1022 = 1024.
    const Nodes nodes = table({file(QStringLiteral("id"), QStringLiteral("root"), QStringLiteral("n.bin"))});
    touch(QStringLiteral("n.bin"));
    touch(QStringLiteral("n (%1).bin").arg(h(QStringLiteral("id"))));
    // Takes 1021 more names, which with the two above makes 1023, so just the last candidate is
    // left free.
    for (int n = 2; n <= 1022; ++n)
        touch(QStringLiteral("n (%1).bin").arg(h(QStringLiteral("id-%1").arg(n))));
    AgentVaultDirectoryDownloadPlannerResult plan =
        agent_vault_directory_download_plan(dir.path(), {QStringLiteral("id")}, nodes, kCaseSensitive);
    ASSERT_TRUE(plan.ok) << plan.error.toStdString();
    EXPECT_EQ(plan.files.value(QStringLiteral("id")), QStringLiteral("n (%1).bin").arg(h(QStringLiteral("id-1023"))));

    // A dangling link blocks its name as well.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("nowhere")),
                            dir.filePath(QStringLiteral("n (%1).bin").arg(h(QStringLiteral("id-1023"))))));
    // QFileInfo::exists answers false for a link whose target is gone, so an existence check alone
    // would offer this name. The plan has to see the link itself, and with it the 1024th candidate
    // is gone as well.
    plan = agent_vault_directory_download_plan(dir.path(), {QStringLiteral("id")}, nodes, kCaseSensitive);
    EXPECT_FALSE(plan.ok);
    EXPECT_EQ(plan.error, QStringLiteral("Could not choose a unique destination path."));
}

TEST_F(AgentVaultDirectoryDownloadPlannerTest, BadTreesAndSelectionsAreRefused)
{
    // Two messages, by what is at fault: this one for nodes that contradict each other, the next
    // for the list of selected ids.
    const QString tree = QStringLiteral("Directory tree metadata is invalid.");
    const QString selection = QStringLiteral("Selected object metadata is invalid.");
    // The nodes a and x agree with each other: a lists x and x names a as parent. A tree case
    // below departs from such a pair in one respect, so its refusal can be put down to that.
    const Node a = folder(QStringLiteral("a"), QStringLiteral("root"), QStringLiteral("A"), {QStringLiteral("x")});
    const Node x = file(QStringLiteral("x"), QStringLiteral("a"), QStringLiteral("x.bin"));
    struct Case
    {
        const char *name;
        Nodes nodes;
        QStringList selected;
        QString error;
    };
    // A node whose id is y, to be stored under the key x. The table helper would file it under y,
    // so its case writes the hash out directly.
    Node padded = x;
    padded.object_id = QStringLiteral("y");
    Node file_with_children = x;
    file_with_children.child_ids = {QStringLiteral("a")};
    // Differs from an accepted type in one capital letter, which shows that the type is compared
    // with regard to case.
    Node upper = x;
    upper.type = QStringLiteral("File");
    // The two selected ids "a" and " a " count as one id once trimmed. Where two folders list x,
    // only a is selected and yet b's claim is refused, so nodes outside the selection are checked
    // too. In the cycle both links agree with each other, so comparing parent with child is not
    // enough to catch it.
    const Case cases[] = {
        {"a blank selected id", table({a, x}), {QStringLiteral(" ")}, selection},
        {"a selected id twice", table({a, x}), {QStringLiteral("a"), QStringLiteral(" a ")}, selection},
        {"a selected id without node", table({a, x}), {QStringLiteral("nobody")}, selection},
        {"two folders list one child",
         table({a, x, folder(QStringLiteral("b"), QStringLiteral("root"), QStringLiteral("B"), {QStringLiteral("x")})}),
         {QStringLiteral("a")}, tree},
        {"a child naming another parent",
         table({a, file(QStringLiteral("x"), QStringLiteral("b"), QStringLiteral("x.bin")),
                folder(QStringLiteral("b"), QStringLiteral("root"), QStringLiteral("B"))}),
         {QStringLiteral("a")}, tree},
        {"a folder not listing its child",
         table({folder(QStringLiteral("a"), QStringLiteral("root"), QStringLiteral("A")), x}), {QStringLiteral("a")}, tree},
        {"a child listed twice",
         table({folder(QStringLiteral("a"), QStringLiteral("root"), QStringLiteral("A"), {QStringLiteral("x"), QStringLiteral("x")}),
                x}),
         {QStringLiteral("a")}, tree},
        {"an unknown child",
         table({folder(QStringLiteral("a"), QStringLiteral("root"), QStringLiteral("A"), {QStringLiteral("y")})}),
         {QStringLiteral("a")}, tree},
        {"a file with children", table({a, file_with_children}), {QStringLiteral("a")}, tree},
        {"a cycle",
         table({folder(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("A"), {QStringLiteral("b")}),
                folder(QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("B"), {QStringLiteral("a")})}),
         {QStringLiteral("a")}, tree},
        {"a key that is not the node's id", Nodes{{QStringLiteral("x"), padded}}, {QStringLiteral("x")}, tree},
        {"a type other than file or folder", table({upper}), {QStringLiteral("x")}, tree},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const AgentVaultDirectoryDownloadPlannerResult plan =
            agent_vault_directory_download_plan(dir.path(), c.selected, c.nodes, kCaseSensitive);
        EXPECT_FALSE(plan.ok);
        EXPECT_EQ(plan.error, c.error);
    }
    // Called without a policy argument. The tree and the selection are valid, so the refusal can
    // come from the absent directory alone; the planner does not create it.
    const AgentVaultDirectoryDownloadPlannerResult missing =
        agent_vault_directory_download_plan(dir.filePath(QStringLiteral("missing")), {QStringLiteral("a")}, table({a, x}));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, QStringLiteral("Destination root is unavailable."));
    // Selecting nothing is no error: the plan succeeds and is empty.
    const AgentVaultDirectoryDownloadPlannerResult empty = agent_vault_directory_download_plan(dir.path(), {}, table({a, x}));
    EXPECT_TRUE(empty.ok);
    EXPECT_TRUE(empty.directories.isEmpty());
    EXPECT_TRUE(empty.files.isEmpty());
    EXPECT_TRUE(QDir(dir.path()).isEmpty()) << "the planner creates nothing";
}

} // namespace vorlen::desktop::agent_detail::agent_vault_directory_download_planner_test
