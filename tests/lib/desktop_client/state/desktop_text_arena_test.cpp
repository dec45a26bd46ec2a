#include "desktop_client/state/desktop_text_arena.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QSet>

#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vorlen::desktop {
namespace {

// Both texts hold a reference on one block of storage.
bool same_chunk(QString a, QString b)
{
    return a.data_ptr().d_ptr() != nullptr && a.data_ptr().d_ptr() == b.data_ptr().d_ptr();
}

// Every text reads back as QString::fromUtf8 would have made it: null stays null, empty stays
// empty, and each ends in the zero a reader of utf16() expects.
TEST(DesktopTextArenaTest, TextsReadBackAsTheirOwnCopiesWould)
{
    const std::string long_text(DesktopTextArena::kChunkUnits / 4 + 1, 'x');
    const std::vector<std::string> cases = {
        "a",
        "dir042/file-00042.bin",
        "4096:1767139200000",
        "v1:803:0:2f5c1",
        "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt",
        "emoji \xf0\x9f\x98\x80 in a name",
        long_text,
        std::string(DesktopTextArena::kChunkUnits / 4 - 1, 'y'),
        // Not UTF-8: decoded with replacement characters, as QString::fromUtf8 does.
        "bad \xff\xfe bytes",
    };
    DesktopTextArena arena;
    std::vector<QString> made;
    for (const std::string &text : cases)
        made.push_back(arena.from_utf8(text.data(), qsizetype(text.size())));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const QString expected = QString::fromUtf8(cases[i].data(), qsizetype(cases[i].size()));
        EXPECT_EQ(made[i], expected) << i;
        EXPECT_EQ(made[i].size(), expected.size()) << i;
        EXPECT_EQ(made[i].utf16()[made[i].size()], 0) << i;
    }
    EXPECT_TRUE(arena.from_utf8(nullptr, 0).isNull());
    const QString empty = arena.from_utf8("", 0);
    EXPECT_FALSE(empty.isNull());
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_TRUE(arena.copy(QStringView()).isNull());
    EXPECT_FALSE(arena.copy(QStringView(u"")).isNull());
    EXPECT_EQ(arena.copy(QStringView(u"r\u00e9sum\u00e9")), QStringLiteral("r\u00e9sum\u00e9"));
    // The short texts share the arena's chunk; the long one has its own block.
    EXPECT_TRUE(same_chunk(made[0], made[1]));
    EXPECT_FALSE(same_chunk(made[0], made[6]));
}

// Many texts take a few chunks, not a block each, and every one of them is still itself.
TEST(DesktopTextArenaTest, ManyTextsFillChunksOneAfterAnother)
{
    DesktopTextArena arena;
    std::vector<QString> texts;
    qsizetype units = 0;
    for (int i = 0; i < 20000; ++i) {
        const QByteArray text = QByteArray("folder-") + QByteArray::number(i % 100) + "/file-"
            + QByteArray::number(i) + ".bin";
        texts.push_back(arena.from_utf8(text.constData(), text.size()));
        units += text.size() + 1;
    }
    EXPECT_GE(arena.reserved_units(), units);
    // At most one text's room is left unused at the end of a chunk.
    EXPECT_LT(arena.reserved_units(), units + units / 10 + DesktopTextArena::kChunkUnits);
    for (int i = 0; i < 20000; ++i) {
        EXPECT_EQ(
            texts[std::size_t(i)], QStringLiteral("folder-%1/file-%2.bin").arg(i % 100).arg(i))
            << i;
    }
    EXPECT_TRUE(same_chunk(texts[0], texts[1]));
    EXPECT_FALSE(same_chunk(texts.front(), texts.back()));
}

// A text that changes becomes its own copy; the neighbours it shared a chunk with do not see
// the change, also once the arena and every other text are gone and it holds the chunk alone.
TEST(DesktopTextArenaTest, ChangingOneTextNeverReachesItsNeighbours)
{
    auto arena = std::make_unique<DesktopTextArena>();
    QString first = arena->from_utf8("alpha", 5);
    QString second = arena->from_utf8("beta", 4);
    QString third = arena->from_utf8("gamma", 5);
    ASSERT_TRUE(same_chunk(first, second));

    first.append(QStringLiteral("-and-more-text"));
    EXPECT_EQ(first, QStringLiteral("alpha-and-more-text"));
    EXPECT_EQ(second, QStringLiteral("beta"));
    EXPECT_FALSE(same_chunk(first, second));
    second[0] = u'B';
    EXPECT_EQ(second, QStringLiteral("Beta"));
    EXPECT_EQ(third, QStringLiteral("gamma"));

    // Alone with its chunk, a text may grow in place over what the others held.
    QString copy = third;
    arena.reset();
    second = QString();
    copy = QString();
    third.append(QString(200, u'z'));
    EXPECT_EQ(third, QStringLiteral("gamma") + QString(200, u'z'));
    third.squeeze();
    third.prepend(QStringLiteral(">"));
    EXPECT_EQ(third.left(6), QStringLiteral(">gamma"));
}

// A tail reads back as right() would make it from every kind of text, and views the text's own
// storage where it has some; changing either side never reaches the other, and the tail
// outlives the text it came from.
TEST(DesktopTextArenaTest, ATailReadsAsTheTextsEndAndKeepsItsStorageAlone)
{
    DesktopTextArena arena;
    const QString from_arena = arena.from_utf8("dir042/file-00042.bin", 21);
    const QString heap = QString::fromUtf8("caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt");
    static const char16_t raw_units[] = u"raw/name.txt";
    const QString raw = QString::fromRawData(reinterpret_cast<const QChar *>(raw_units), 12);
    const QString literal = QStringLiteral("literal/name.txt");
    const struct
    {
        QString text;
        bool shares;
    } texts[] = {{from_arena, true}, {heap, true}, {raw, false}, {literal, false}};
    for (const auto &c : texts) {
        SCOPED_TRACE(c.text.toStdString());
        for (qsizetype units = -1; units <= c.text.size() + 1; ++units) {
            const QString tail = desktop_text_tail(c.text, units);
            EXPECT_EQ(tail, c.text.right(std::max<qsizetype>(units, 0))) << units;
            EXPECT_FALSE(tail.isNull()) << units;
            EXPECT_EQ(tail.utf16()[tail.size()], 0) << units;
            if (units > 0 && units < c.text.size()) {
                EXPECT_EQ(same_chunk(tail, c.text), c.shares) << units;
            }
        }
    }
    EXPECT_TRUE(desktop_text_tail(QString(), 3).isNull());
    EXPECT_TRUE(desktop_text_tail(QString(), 0).isNull());

    QString path = QString::fromUtf8("folder/name.txt");
    QString name = desktop_text_tail(path, 8);
    ASSERT_TRUE(same_chunk(name, path));
    name.append(QStringLiteral(".bak"));
    EXPECT_EQ(name, QStringLiteral("name.txt.bak"));
    EXPECT_EQ(path, QStringLiteral("folder/name.txt"));
    QString again = desktop_text_tail(path, 8);
    path[7] = u'N';
    EXPECT_EQ(again, QStringLiteral("name.txt"));
    EXPECT_EQ(path, QStringLiteral("folder/Name.txt"));
    path = QString();
    again.prepend(QStringLiteral(">"));
    EXPECT_EQ(again, QStringLiteral(">name.txt"));
    QHash<QString, int> keyed;
    keyed.insert(desktop_text_tail(from_arena, 13), 1);
    EXPECT_EQ(keyed.value(QStringLiteral("file-00042.bin").right(13)), 1);
}

// Texts outlive the arena that made them, and copy, compare and hash as any other QString.
TEST(DesktopTextArenaTest, TextsOutliveTheArenaAndKeyHashesAsOthers)
{
    QSet<QString> set;
    QHash<QString, int> hash;
    QString kept;
    {
        DesktopTextArena arena;
        for (int i = 0; i < 300; ++i) {
            const QByteArray text = "id-" + QByteArray::number(i);
            const QString made = arena.from_utf8(text.constData(), text.size());
            set.insert(made);
            hash.insert(made, i);
        }
        kept = arena.from_utf8("kept", 4);
    }
    EXPECT_EQ(kept, QStringLiteral("kept"));
    EXPECT_EQ(set.size(), 300);
    for (int i = 0; i < 300; ++i) {
        EXPECT_TRUE(set.contains(QStringLiteral("id-%1").arg(i))) << i;
        EXPECT_EQ(hash.value(QStringLiteral("id-%1").arg(i), -1), i);
    }
    EXPECT_EQ(qHash(kept), qHash(QStringLiteral("kept")));
}

// A long mixed run beside plain copies: texts made, copied, changed in place, dropped and made
// again, the arena itself replaced half-way; at every step each text reads as its plain twin.
TEST(DesktopTextArenaTest, AMixedRunReadsAsPlainCopiesThroughout)
{
    std::mt19937 random(119);
    const auto text_of = [&random] {
        static const char *const pieces[] = { "a", "dir", "/", "-", "0042", ".bin", "\xc3\xa9",
            "\xe6\x97\xa5", "\xf0\x9f\x98\x80", " ", "x" };
        std::string text;
        const int count = int(random() % 40);
        for (int i = 0; i < count; ++i)
            text += pieces[random() % std::size(pieces)];
        if (random() % 50 == 0)
            text.assign(std::size_t(DesktopTextArena::kChunkUnits / 3), 'L');
        return text;
    };
    auto arena = std::make_unique<DesktopTextArena>();
    std::vector<QString> made;
    std::vector<QString> plain;
    for (int step = 0; step < 20000; ++step) {
        const unsigned action = unsigned(random() % 10);
        if (made.empty() || action < 5) {
            const std::string text = text_of();
            made.push_back(arena->from_utf8(text.data(), qsizetype(text.size())));
            plain.push_back(QString::fromUtf8(text.data(), qsizetype(text.size())));
        } else if (action == 5) {
            const std::size_t at = random() % made.size();
            made.push_back(made[at]);
            plain.push_back(plain[at]);
        } else if (action == 6) {
            const std::size_t at = random() % made.size();
            made[at].append(QStringLiteral("+tail"));
            plain[at].append(QStringLiteral("+tail"));
        } else if (action == 7) {
            const std::size_t at = random() % made.size();
            if (!made[at].isEmpty()) {
                made[at][0] = u'#';
                plain[at][0] = u'#';
            }
        } else if (action == 8) {
            const std::size_t at = random() % made.size();
            made.erase(made.begin() + std::ptrdiff_t(at));
            plain.erase(plain.begin() + std::ptrdiff_t(at));
        } else {
            const std::size_t at = random() % made.size();
            made.push_back(arena->copy(plain[at]));
            plain.push_back(plain[at]);
        }
        if (step == 10000)
            arena = std::make_unique<DesktopTextArena>();
        if (step % 1000 == 999) {
            ASSERT_EQ(made.size(), plain.size());
            for (std::size_t i = 0; i < made.size(); ++i) {
                ASSERT_EQ(made[i], plain[i]) << step << " " << i;
                ASSERT_EQ(made[i].isNull(), plain[i].isNull()) << step << " " << i;
                ASSERT_EQ(made[i].utf16()[made[i].size()], 0) << step << " " << i;
            }
        }
    }
}

} // namespace
} // namespace vorlen::desktop
