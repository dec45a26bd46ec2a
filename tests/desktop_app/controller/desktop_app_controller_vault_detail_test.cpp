// The vault dialogs' free helpers: dialog URLs as paths, the loopback rule, and the recovery
// word list with its compiled-in resource.

#include "desktop_app/controller/desktop_app_controller_detail.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace desktop_app_controller_vault_detail_test {

using namespace desktop_app_controller_detail;

// A file URL gives its decoded path, so the space survives, and a URL without a scheme gives its
// own path. Another scheme or an empty URL gives an empty string.
TEST(VaultDetail, LocalPathsFromDialogUrls)
{
    const QList<std::pair<QUrl, QString>> cases {
        { QUrl::fromLocalFile(QStringLiteral("/home/u/a b.txt")),
            QStringLiteral("/home/u/a b.txt") },
        { QUrl(QStringLiteral("/tmp/plain")), QStringLiteral("/tmp/plain") },
        { QUrl(QStringLiteral("https://example.test/a")), QString() },
        { QUrl(QStringLiteral("smb://host/share")), QString() },
        { QUrl(), QString() },
    };
    for (const auto &[url, path] : cases) {
        SCOPED_TRACE(url.toString().toStdString());
        EXPECT_EQ(local_path_from_url(url), path);
    }
}

TEST(VaultDetail, LoopbackHostsAreTheAgentsOnes)
{
    const QList<std::pair<const char *, bool>> cases {
        { "http://localhost/", true },
        { "http://LOCALHOST:8080/", true },
        { "http://127.0.0.1/", true },
        { "http://127.8.9.10/x", true },
        { "http://[::1]:9/", true },
        { "http://0.0.0.0/", false },
        { "http://localhost.example/", false },
        { "http://128.0.0.1/", false },
        { "http://127.example.com/", false },
        { "http://127.0.0.1.evil.net/", false },
        { "http://127.0.0.256/", false },
        { "file:///tmp", false },
        { "", false },
    };
    for (const auto &[url, loopback] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(url_is_loopback(QUrl(QString::fromUtf8(url))), loopback);
    }
}

// The tail follows the last word in place of the separator, so a test chooses how many commas
// stand before the closing bracket. With an empty list the loop never runs and the tail is not
// written.
QByteArray script_of(const QStringList &words, const QByteArray &tail = ",\n")
{
    QByteArray out = "/* generated */\nwindow.vault_recovery_words = Object.freeze([\n";
    for (qsizetype i = 0; i < words.size(); ++i) {
        out += "    \"" + words[i].toUtf8() + "\"";
        out += i + 1 < words.size() ? ",\n" : tail;
    }
    out += "]);\n";
    return out;
}

// Writes each index in base 26 with the letters a to z and puts a w in front, so the words are
// lower case and distinct: 0 gives "wa", 25 gives "wz", 26 gives "wba" and 7775 gives "wlnb".
QStringList numbered_words(int count)
{
    QStringList words;
    for (int i = 0; i < count; ++i) {
        QString w;
        // The loop ends from inside once one digit is left, so index 0 still yields a letter.
        for (int n = i;; n /= 26) {
            w.prepend(QChar(u'a' + n % 26));
            if (n < 26)
                break;
        }
        words.append(QStringLiteral("w") + w);
    }
    return words;
}

TEST(VaultDetail, WordListVariants)
{
    const QStringList good = numbered_words(7776);
    QStringList dup = good;
    // Overwriting the last word with the first keeps the count at 7776, so the list gets past the
    // count check and fails on the repeated word alone.
    dup[7775] = dup[0];
    QStringList capital = good;
    capital[3] = QStringLiteral("Word");
    QStringList blank = good;
    blank[9] = QString();
    QByteArray number = script_of(good);
    // The quotes are part of the pattern, so just the first entry matches and not longer words
    // such as "wab". A bare number keeps the JSON valid and the count right, which leaves the
    // entry's type as the flaw.
    number.replace("\"wa\"", "17");
    struct Case
    {
        const char *name;
        QByteArray bytes;
        QString error;
    };
    // A single comma before the closing bracket is accepted although strict JSON forbids it; with
    // two, the text is no longer valid JSON. The bracket cases need an opening bracket that comes
    // before a closing one.
    const QList<Case> cases {
        { "one trailing comma", script_of(good), QString() },
        { "no trailing comma", script_of(good, "\n"), QString() },
        { "two trailing commas", script_of(good, ",,\n"),
            QStringLiteral("Recovery word list resource is not valid JSON.") },
        { "7775 words", script_of(good.mid(1)),
            QStringLiteral("Recovery word list resource has the wrong word count.") },
        { "a number", number, QStringLiteral("Recovery word list contains a non-word entry.") },
        { "an empty word", script_of(blank),
            QStringLiteral("Recovery word list contains an invalid word.") },
        { "a capital", script_of(capital),
            QStringLiteral("Recovery word list contains an invalid word.") },
        { "a duplicate", script_of(dup),
            QStringLiteral("Recovery word list contains an invalid word.") },
        { "no brackets", QByteArray("window.x = 1;"),
            QStringLiteral("Recovery word list resource is malformed.") },
        { "brackets reversed", QByteArray("] x ["),
            QStringLiteral("Recovery word list resource is malformed.") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const VaultRecoveryWordListLoad load = parse_vault_recovery_word_list(c.bytes);
        EXPECT_EQ(load.error, c.error);
        // A failed load must hand back no words at all, even when a single entry out of 7776 is
        // bad.
        EXPECT_EQ(load.words.size(), c.error.isEmpty() ? 7776 : 0);
    }
}

TEST(VaultDetail, TheCompiledWordListIsThePinnedOne)
{
    QFile vectorsFile(QStringLiteral(VF_VAULT_RECOVERY_VECTORS));
    ASSERT_TRUE(vectorsFile.open(QIODevice::ReadOnly));
    const QJsonObject vectors = QJsonDocument::fromJson(vectorsFile.readAll()).object();
    const VaultRecoveryWordListLoad &load = load_vault_recovery_word_list();
    ASSERT_TRUE(load.error.isEmpty()) << load.error.toStdString();
    // Comparing addresses shows that a second call returns the same object instead of parsing the
    // resource again.
    EXPECT_EQ(&load, &load_vault_recovery_word_list()) << "loaded once";
    const QStringList &words = load.words;
    // The size is asserted before first() and last(), which need a non-empty list. A vectors file
    // that did not parse would give a count of 0 and stop the test here.
    ASSERT_EQ(words.size(), vectors.value(QStringLiteral("count")).toInt());
    EXPECT_EQ(words.first(), vectors.value(QStringLiteral("first")).toString());
    EXPECT_EQ(words.last(), vectors.value(QStringLiteral("last")).toString());
    EXPECT_EQ(words.first(), "abacus");
    EXPECT_EQ(words.last(), "zoom");
    QStringList hyphenated;
    for (const QString &w : words) {
        EXPECT_TRUE(w.size() >= 3 && w.size() <= 9) << w.toStdString();
        if (w.contains(QLatin1Char('-')))
            hyphenated.append(w);
    }
    QStringList expected;
    for (const QJsonValue &v : vectors.value(QStringLiteral("hyphenated")).toArray())
        expected.append(v.toString());
    EXPECT_EQ(hyphenated, expected);
    // The literals repeat what the vectors file says, so changing the resource and the vectors
    // together still fails until this test is changed too.
    EXPECT_EQ(hyphenated,
        (QStringList { QStringLiteral("drop-down"), QStringLiteral("felt-tip"),
            QStringLiteral("t-shirt"), QStringLiteral("yo-yo") }));
    // The digest covers the words in list order with one newline between them and none after the
    // last, so a reordering or a final newline would change it.
    const QByteArray digest = QCryptographicHash::hash(
        words.join(QLatin1Char('\n')).toUtf8(), QCryptographicHash::Sha256)
                                  .toHex();
    EXPECT_EQ(digest, vectors.value(QStringLiteral("sha256")).toString().toLatin1());
    EXPECT_EQ(digest, "abae49761b88f3f1ba31ef944bea1f61b795a3cd7e1cfb7d276ed45bf77967ba");
}

} // namespace desktop_app_controller_vault_detail_test
