/*
 * Checks that the tokens built for a stored name and for a typed query agree, so that a search can
 * find what was indexed. Text is first normalised, then turned into keyed Base64 strings for name
 * lookup, for the index or for a query. One group of tests uses a key made in code and compares
 * results with each other or with expected counts. The other reads key, inputs and expected tokens
 * from a JSON vector file, which pins the exact output. The last test joins both sides by looking
 * up query tokens in the index of the same name.
 */
#include "desktop_client/vault/vault_crypto.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace vorlen::desktop::vault {
namespace vault_search_tokens_test {

const QString kVault = QStringLiteral("7d1e0c52-5a7b-4f0e-9a51-2b8c6d4e1f00");
const QString kFolder = QStringLiteral("f-1");
// QueryRequestShape passes this id with blanks around it as a literal and expects this value back,
// so change both together.
const QString kScope = QStringLiteral("scope-1");

// Fills the key with a fixed pattern, 1, 8, 15 and so on, so that runs are repeatable. The values
// stay distinct up to index 36, which gives 253; from index 37 the cast would wrap.
Key32 root_key()
{
    Key32 key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return key;
}

// Keeps the order of the JSON array, which matters because callers compare whole lists and read
// the last entry as the extension token. A missing array gives an empty list.
std::vector<QString> index_tokens(const QString &name, const QString &extension = {})
{
    std::vector<QString> tokens;
    const QJsonObject index = build_vault_private_search_index(root_key(), kScope, name, extension);
    for (const QJsonValue &token : index.value(QStringLiteral("tokens_b64")).toArray())
        tokens.push_back(token.toString());
    return tokens;
}

std::vector<QString> query_tokens(const QString &query)
{
    return build_vault_private_search_query(root_key(), kScope, query).tokens_b64;
}

// Turns a JSON array into a vector so that a comparison covers order and repeats as well as
// content. A value that is not an array gives an empty vector.
std::vector<QString> strings_of(const QJsonValue &array)
{
    std::vector<QString> out;
    for (const QJsonValue &value : array.toArray())
        out.push_back(value.toString());
    return out;
}

// Computed by an independent implementation (tools/vault_vectors/generate.py): the service
// holds these tokens, so a change of label, field order or separator would orphan them.
QJsonObject token_vectors()
{
    // The macro must expand to a string literal, since the path is formed by joining adjacent
    // literals.
    QFile file(QStringLiteral(VF_TEST_SOURCE_DIR
                              "/lib/desktop_client/vault/data/vault_search_token_vectors.json"));
    // A function that returns a value cannot use ASSERT, so a failed open is recorded and
    // execution goes on. The result is then an empty object, and the minimum case counts in the
    // callers end the test.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

Key32 vector_root_key(const QJsonObject &vectors)
{
    const QByteArray bytes =
        QByteArray::fromHex(vectors.value(QStringLiteral("root_dir_key")).toString().toLatin1());
    Key32 key{};
    EXPECT_EQ(bytes.size(), qsizetype(key.size()));
    // The copy is bounded by the shorter of the two sizes, so a key of the wrong length in the
    // file fails the check above without reading or writing out of bounds.
    std::copy_n(bytes.constData(), std::min<qsizetype>(bytes.size(), key.size()), key.begin());
    return key;
}

// Ignores order and repeats. An empty needle list gives true, so callers that expect a match must
// first make sure there are tokens to look for.
bool contains_all(const std::vector<QString> &haystack, const std::vector<QString> &needles)
{
    const std::set<QString> set(haystack.begin(), haystack.end());
    for (const QString &needle : needles) {
        if (!set.count(needle))
            return false;
    }
    return true;
}

TEST(VaultSearchTokens, NormalisationFoldsCaseSeparatorsAndCompatibilityForms)
{
    // Runs of separators become one space and the ends are trimmed, so "__" and "--(" each leave a
    // single gap. Full-width letters, the ideographic space and the "fi" ligature take their plain
    // forms. A letter followed by a combining accent becomes the composed letter, and the accent
    // is kept. Text made of separators alone ends up empty.
    struct Case { QString text; QString expected; };
    const Case cases[] = {
        {QStringLiteral("  Quarterly__Report--(Final).PDF "), QStringLiteral("quarterly report final pdf")},
        {QStringLiteral("a/b\\c[d]{e}"), QStringLiteral("a b c d e")},
        {QStringLiteral("ＲＥＰＯＲＴ　２０２４"), QStringLiteral("report 2024")},
        {QStringLiteral("Re\u0301sume\u0301"), QStringLiteral("r\u00e9sum\u00e9")},
        {QStringLiteral("ﬁle"), QStringLiteral("file")},
        {QStringLiteral("._-"), QString()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(normalize_vault_search_text(c.text), c.expected) << c.text.toStdString();
}

TEST(VaultSearchTokens, NameLookupTokenIsStableAcrossSpellingsAndScopedToFolderAndKind)
{
    const QString token = make_vault_name_lookup_token_b64(root_key(), kVault, kFolder,
                                                           QStringLiteral("file"),
                                                           QStringLiteral("Report 2024.pdf"));
    // Padded Base64 of 32 bytes is 44 characters long.
    EXPECT_EQ(token.size(), 44);
    // These spellings all normalise to "report 2024 pdf", as the original does. The second has no
    // dot, so the lookup token cannot depend on where the extension starts.
    for (const QString &same : {QStringLiteral("report_2024.PDF"), QStringLiteral(" REPORT--2024 pdf"),
                                QStringLiteral("ＲＥＰＯＲＴ　２０２４．ｐｄｆ")}) {
        EXPECT_EQ(make_vault_name_lookup_token_b64(root_key(), kVault, kFolder,
                                                   QStringLiteral("file"), same),
                  token)
            << same.toStdString();
    }
    // The same name in another folder, or as another kind of object, must give a different token;
    // otherwise a file and a folder of one name would look like the same entry.
    EXPECT_NE(make_vault_name_lookup_token_b64(root_key(), kVault, QStringLiteral("f-2"),
                                               QStringLiteral("file"), QStringLiteral("Report 2024.pdf")),
              token);
    EXPECT_NE(make_vault_name_lookup_token_b64(root_key(), kVault, kFolder,
                                               QStringLiteral("folder"), QStringLiteral("Report 2024.pdf")),
              token);
    // The intake variant takes no arguments and two calls must differ, so its result cannot be
    // used to find a name again.
    EXPECT_NE(make_vault_intake_name_lookup_token_b64(), make_vault_intake_name_lookup_token_b64());
}

TEST(VaultSearchTokens, IndexDescriptorCounts)
{
    // For "abcde" the count is the full name, the word and the prefixes of 3, 4 and 5 characters,
    // so 5. For the 15-letter name the prefixes stop at 12, giving 2 + 10. "ab.cd" has two words
    // too short for prefixes, plus full and ext. "---" still gets one token although it has no
    // words, while an empty name gets none.
    struct Case { const char *name; std::size_t tokens; };
    // full + tok (+ prefixes of 3..min(12, length)) + ext; repeats collapse.
    for (const Case c : {Case{"ab", 2}, Case{"abcde", 5}, Case{"abcdefghijklmno", 12},
                         Case{"abc abc", 3}, Case{"ab.cd", 4}, Case{"---", 1}, Case{"", 0}}) {
        EXPECT_EQ(index_tokens(QString::fromLatin1(c.name)).size(), c.tokens) << c.name;
    }
    // A given extension wins over the name's own and is searched without separators.
    const auto with_ext = index_tokens(QStringLiteral("notes.md"), QStringLiteral("TXT"));
    const auto own_ext = index_tokens(QStringLiteral("notes.txt"));
    // Comparing the last entries relies on the extension token being placed at the end of the
    // list. The earlier entries differ because the names do.
    EXPECT_EQ(with_ext.back(), own_ext.back());
    const QJsonObject index =
        build_vault_private_search_index(root_key(), kScope, QStringLiteral("x"), {});
    EXPECT_EQ(index.value(QStringLiteral("index_version")).toInt(), 1);
    EXPECT_EQ(index.value(QStringLiteral("normalization_version")).toInt(), 1);
    EXPECT_EQ(index.value(QStringLiteral("scope_object_id")).toString(), kScope);
}

TEST(VaultSearchTokens, NameLookupTokensMatchFixedVectors)
{
    const QJsonObject vectors = token_vectors();
    const Key32 key = vector_root_key(vectors);
    const QJsonArray cases = vectors.value(QStringLiteral("name_lookup")).toArray();
    // Without a minimum count, an unreadable or emptied vector file would leave the loop with
    // nothing to run and the test would pass.
    ASSERT_GE(cases.size(), 8);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        const QString name = c.value(QStringLiteral("name")).toString();
        // Checking the normalised text separately shows whether a mismatch comes from
        // normalisation or from the token derivation after it.
        EXPECT_EQ(normalize_vault_search_text(name),
                  c.value(QStringLiteral("normalized_name")).toString())
            << name.toStdString();
        EXPECT_EQ(make_vault_name_lookup_token_b64(
                      key, c.value(QStringLiteral("vault_id")).toString(),
                      c.value(QStringLiteral("parent_object_id")).toString(),
                      c.value(QStringLiteral("object_kind")).toString(), name),
                  c.value(QStringLiteral("token_b64")).toString())
            << c.value(QStringLiteral("vault_id")).toString().toStdString() << " / "
            << name.toStdString();
    }
}

TEST(VaultSearchTokens, IndexAndQueryTokensMatchFixedVectors)
{
    const QJsonObject vectors = token_vectors();
    const Key32 key = vector_root_key(vectors);
    const QJsonArray index_cases = vectors.value(QStringLiteral("index")).toArray();
    ASSERT_GE(index_cases.size(), 10);
    for (const QJsonValue &value : index_cases) {
        const QJsonObject c = value.toObject();
        const QString scope = c.value(QStringLiteral("scope_object_id")).toString();
        const QString name = c.value(QStringLiteral("name")).toString();
        // A vector with no extension entry passes an empty string here, which leaves the name's
        // own extension in use.
        const QJsonObject index = build_vault_private_search_index(
            key, scope, name, c.value(QStringLiteral("extension")).toString());
        EXPECT_EQ(index.value(QStringLiteral("scope_object_id")).toString(), scope);
        EXPECT_EQ(strings_of(index.value(QStringLiteral("tokens_b64"))),
                  strings_of(c.value(QStringLiteral("tokens_b64"))))
            << '"' << name.toStdString() << '"';
    }
    const QJsonArray query_cases = vectors.value(QStringLiteral("query")).toArray();
    ASSERT_GE(query_cases.size(), 10);
    for (const QJsonValue &value : query_cases) {
        const QJsonObject c = value.toObject();
        const QString query = c.value(QStringLiteral("query")).toString();
        EXPECT_EQ(build_vault_private_search_query(
                      key, c.value(QStringLiteral("scope_object_id")).toString(), query)
                      .tokens_b64,
                  strings_of(c.value(QStringLiteral("tokens_b64"))))
            << '"' << query.toStdString() << '"';
    }
}

TEST(VaultSearchTokens, QueryPrefixesTheWordBeingTypedUpToTwelveCharacters)
{
    // The same 12-character prefix whichever longer word is being typed.
    const auto typed = query_tokens(QStringLiteral("abcdefghijklmnop"));
    // The single token stands for "abcdefghijkl", the first 12 characters, which the 15-letter
    // name also has among its prefixes. The fixed size also keeps contains_all from passing on an
    // empty list.
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_TRUE(contains_all(index_tokens(QStringLiteral("abcdefghijklmno")), typed));
    // With a trailing separator the word is complete, so it no longer matches a longer name.
    const auto whole = query_tokens(QStringLiteral("abcdefghijklmnop "));
    EXPECT_FALSE(contains_all(index_tokens(QStringLiteral("abcdefghijklmno")), whole));
    EXPECT_TRUE(contains_all(index_tokens(QStringLiteral("abcdefghijklmnop")), whole));
    // A part of fewer than three characters is searched whole.
    EXPECT_EQ(query_tokens(QStringLiteral("ab")), query_tokens(QStringLiteral("ab ")));
}

TEST(VaultSearchTokens, QueryRequestShape)
{
    // Blank text gives no tokens and a blank scope gives no scope id, rather than an entry holding
    // an empty string.
    const VaultPrivateSearchRequest blank =
        build_vault_private_search_query(root_key(), QStringLiteral("  "), QStringLiteral("   "));
    EXPECT_TRUE(blank.tokens_b64.empty());
    EXPECT_TRUE(blank.scope_object_ids.empty());
    EXPECT_EQ(blank.match_operator, "and");
    EXPECT_EQ(blank.page_size, 100);
    EXPECT_TRUE(blank.cursor.isEmpty());

    const VaultPrivateSearchRequest scoped =
        build_vault_private_search_query(root_key(), QStringLiteral(" scope-1 "), QStringLiteral("x"));
    EXPECT_EQ(scoped.scope_object_ids, std::vector<QString>{kScope});
    // The padded scope yields the same tokens as the plain one, so blanks around the id do not
    // affect matching.
    EXPECT_EQ(scoped.tokens_b64, query_tokens(QStringLiteral("x")));

    // One word with an extension adds an ext token; a query with a space does not.
    EXPECT_EQ(query_tokens(QStringLiteral("report.pdf")).size(), 3u);
    // Here the three are "my", "report" and "pdf"; above they are "report", "pdf" and the
    // extension.
    EXPECT_EQ(query_tokens(QStringLiteral("my report.pdf")).size(), 3u);
    EXPECT_EQ(query_tokens(QStringLiteral("---")).size(), 1u);
}

TEST(VaultSearchTokens, EveryQueryTokenOfAFullNameIsAnIndexToken)
{
    // The check after the loop reads positions 4 and 5 as the decomposed and composed spellings of
    // one name, so add new names after them.
    const QString names[] = {
        QStringLiteral("Report 2024.pdf"),
        QStringLiteral("Quarterly_Financial-Statements (Final).xlsx"),
        QStringLiteral("ＲＥＰＯＲＴ　２０２４.pdf"),
        QStringLiteral("ｆｕｌｌｗｉｄｔｈ．ｔｘｔ"),
        QStringLiteral("Re\u0301sume\u0301 Mu\u0308ller.docx"),
        QStringLiteral("R\u00e9sum\u00e9 M\u00fcller.docx"),
        QStringLiteral("ﬁnal ﬁle.tar.gz"),
        QStringLiteral("a"),
        QStringLiteral("ab.c"),
        QStringLiteral(".bashrc"),
        QStringLiteral("trailing."),
        QStringLiteral("Supercalifragilistic.mp3"),
        QStringLiteral("写真 2024 夏.jpeg"),
        QStringLiteral("---"),
        QStringLiteral("(draft) [v2] {x}"),
    };
    for (const QString &name : names) {
        const auto index = index_tokens(name);
        // The bare name leaves its last word open, to be searched by prefix, and the added space
        // closes it, so both forms of the last word are looked up.
        for (const QString &query : {name, name + " "}) {
            const auto tokens = query_tokens(query);
            EXPECT_FALSE(tokens.empty()) << query.toStdString();
            // Requests combine tokens with "and", so a single query token missing from the index
            // would hide the file from a search for its own name.
            EXPECT_TRUE(contains_all(index, tokens)) << '"' << query.toStdString() << '"';
        }
    }
    // Composed and decomposed spellings index and search alike.
    EXPECT_EQ(index_tokens(names[4]), index_tokens(names[5]));
}

} // namespace vault_search_tokens_test
} // namespace vorlen::desktop::vault
