// Name lookup tokens and private search tokens: keyed HMACs of normalised names, so the
// service can compare and match names it never sees.

#include "client_side_crypto/crypto_labels.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_crypto_internal.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>
#include <utility>
#include <vector>

namespace vorlen::desktop::vault {

using namespace vorlen::vault;

namespace {

// A name or query that normalises to nothing is tokenised from its own text, cut to this length on
// both the index and the query side, so the two must share the limit.
constexpr qsizetype kRawDescriptorChars = 64;
// The index stores word prefixes of 3 to 12 characters and the query picks its prefix by the same
// limits. A typed "internationalisation" is looked up as "internationa", its first 12 characters.
constexpr qsizetype kMinPrefixChars = 3;
constexpr qsizetype kMaxPrefixChars = 12;

const QRegularExpression &separator_runs()
{
    static const QRegularExpression pattern(QStringLiteral("[\\s._\\-()[\\]{}\\\\/]+"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// Applied to the query as typed, since trimming it would remove the blank that shows its last word
// is finished.
const QRegularExpression &trailing_separators()
{
    static const QRegularExpression pattern(QStringLiteral("[\\s._\\-()[\\]{}\\\\/]+$"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

const QRegularExpression &whitespace_runs()
{
    static const QRegularExpression pattern(QStringLiteral("\\s+"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// Each text's UTF-8 bytes, one zero byte between neighbours.
Bytes hmac_input(std::initializer_list<QString> texts)
{
    QByteArray joined;
    bool first = true;
    for (const QString &text : texts) {
        // The zero byte keeps field boundaries in the MAC: without it {"ab", "c"} and {"a", "bc"}
        // would be the same input.
        if (!first)
            joined.append('\0');
        joined.append(text.toUtf8());
        first = false;
    }
    return detail::to_bytes(joined);
}

// hmac_input() encodes the result as UTF-8, so a label reaches the MAC byte for byte only while it
// is plain ASCII.
QString label_text(std::string_view label)
{
    return QString::fromLatin1(label.data(), static_cast<qsizetype>(label.size()));
}

// Gathers unique (kind, value) pairs in the order they are added, then turns each into one token.
// Index and query both go through it, which is what makes equal descriptors give equal tokens.
class SearchDescriptors
{
public:
    void add(const QString &kind, const QString &value)
    {
        // Blank values are dropped here, so callers may pass an empty extension or an empty
        // normalised name unchecked.
        const QString trimmed = value.trimmed();
        if (trimmed.isEmpty())
            return;
        std::pair<QString, QString> descriptor{kind, trimmed};
        // Only an equal pair counts as a duplicate: for the name "report", the value is kept under
        // "full", "tok" and "prefix" alike.
        if (std::find(m_items.begin(), m_items.end(), descriptor) == m_items.end())
            m_items.push_back(std::move(descriptor));
    }

    bool empty() const { return m_items.empty(); }

    // The scope id is part of each MAC, so the same word gives different tokens in different
    // scopes, and a query matches only an index built with the same scope id and root key.
    std::vector<QString> tokens(const Key32 &root_dir_key, const QString &scope_object_id) const
    {
        const Key32 search_key = derive_vault_search_key(root_dir_key);
        const QString label = label_text(crypto::labels::kVaultSearchTokenDomain);
        std::vector<QString> tokens;
        tokens.reserve(m_items.size());
        for (const auto &[kind, value] : m_items) {
            // The texts and their order define the token. Any change here makes new queries miss
            // the indexes built before it.
            const Key32 mac = hmac_sha256(
                search_key, hmac_input({label, QStringLiteral("1"), QStringLiteral("1"),
                                        scope_object_id, kind, value}));
            tokens.push_back(encode_vault_b64(mac));
        }
        return tokens;
    }

private:
    std::vector<std::pair<QString, QString>> m_items;
};

// Spaces left by normalisation are removed so that an extension is one word: ".PDF" becomes "pdf"
// and "tar.gz" becomes "targz".
QString normalized_extension(const QString &extension)
{
    return normalize_vault_search_text(extension).remove(QLatin1Char(' '));
}

} // namespace

// Compatibility forms are folded first, so a full-width letter equals its ordinary one; then
// separator runs become single spaces and case is dropped. "Q1_Report (Final).PDF" gives "q1
// report final pdf", and "---" gives an empty text. Lookup and search tokens are both computed
// over this result, so changing a step changes them for existing names.
QString normalize_vault_search_text(const QString &text)
{
    QString normalized = text.normalized(QString::NormalizationForm_KC).trimmed();
    normalized.replace(separator_runs(), QStringLiteral(" "));
    normalized.replace(whitespace_runs(), QStringLiteral(" "));
    return normalized.trimmed().toLower();
}

// Random rather than derived from a name: two calls for the same name give unrelated tokens, so
// equality of these says nothing about the names.
QString make_vault_intake_name_lookup_token_b64()
{
    return encode_vault_b64(generate_random_key_32());
}

// Deterministic for the same key and inputs, and bound to vault, parent and kind, so a name yields
// another token in another folder. Names that normalise alike share one: "My_File.txt" and "my
// file txt" collide on purpose of the comparison.
QString make_vault_name_lookup_token_b64(const Key32 &root_dir_key, const QString &vault_id,
                                         const QString &parent_object_id,
                                         const QString &object_kind, const QString &name)
{
    const Key32 mac = hmac_sha256(
        derive_vault_name_lookup_key(root_dir_key),
        hmac_input({label_text(crypto::labels::kVaultNameLookupTokenDomain), vault_id,
                    parent_object_id, object_kind, normalize_vault_search_text(name)}));
    return encode_vault_b64(mac);
}

// Indexes a name as a whole, by word, by word prefix and by extension. "Budget 2024.xlsx" yields
// one "full", three "tok" (budget, 2024, xlsx), eight "prefix" (bud to budget, 202 and 2024, xls
// and xlsx) and one "ext" descriptor, so 13 tokens.
QJsonObject build_vault_private_search_index(const Key32 &root_dir_key,
                                             const QString &scope_object_id, const QString &name,
                                             const QString &extension)
{
    SearchDescriptors descriptors;
    const QString normalized = normalize_vault_search_text(name);
    descriptors.add(QStringLiteral("full"), normalized);
    for (const QString &part : normalized.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        descriptors.add(QStringLiteral("tok"), part);
        // A word of up to 12 characters is also stored as its own prefix, so it is still found
        // when typed in full without a trailing separator. Words under three characters get no
        // prefix.
        for (qsizetype k = kMinPrefixChars; k <= std::min(kMaxPrefixChars, part.size()); ++k)
            descriptors.add(QStringLiteral("prefix"), part.left(k));
    }

    // A given extension wins over the one in the name. The dot must be neither first nor last, so
    // ".profile" and "notes." have none, while "a.tar.gz" gives "gz".
    QString ext = extension.trimmed().toLower();
    if (ext.isEmpty()) {
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        if (dot >= 1 && dot < name.size() - 1)
            ext = name.mid(dot + 1).toLower();
    }
    descriptors.add(QStringLiteral("ext"), normalized_extension(ext));
    // Reached when the name holds nothing but separators and there is no extension, as with "---".
    // A wholly blank name still ends with no tokens, because add() drops it.
    if (descriptors.empty())
        descriptors.add(QStringLiteral("raw"), name.left(kRawDescriptorChars));

    QJsonArray tokens;
    for (const QString &token : descriptors.tokens(root_dir_key, scope_object_id))
        tokens.append(token);
    return QJsonObject{
        {QStringLiteral("index_version"), 1},
        {QStringLiteral("normalization_version"), 1},
        {QStringLiteral("scope_object_id"), scope_object_id},
        {QStringLiteral("tokens_b64"), tokens},
    };
}

// Builds the descriptors that the index of a matching name would hold. "budget rep" asks for the
// word "budget" and the prefix "rep"; "budget rep " asks for both as whole words. A blank query
// returns early with the scope and paging set but no tokens.
VaultPrivateSearchRequest build_vault_private_search_query(const Key32 &root_dir_key,
                                                           const QString &scope_object_id,
                                                           const QString &query)
{
    VaultPrivateSearchRequest request;
    request.index_version = 1;
    request.normalization_version = 1;
    request.match_operator = QStringLiteral("and");
    request.page_size = 100;
    const QString scope = scope_object_id.trimmed();
    // A blank scope adds no scope id to the request, and the tokens are then computed over an
    // empty scope text.
    if (!scope.isEmpty())
        request.scope_object_ids = {scope};

    const QString q = query.trimmed();
    if (q.isEmpty())
        return request;

    SearchDescriptors descriptors;
    const QStringList parts =
        normalize_vault_search_text(q).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (!parts.isEmpty()) {
        // Without a trailing separator the last word is still being typed: match it as a
        // prefix.
        const bool ends_in_separator = trailing_separators().match(query).hasMatch();
        for (qsizetype i = 0; i + 1 < parts.size(); ++i)
            descriptors.add(QStringLiteral("tok"), parts[i]);
        const QString &last = parts.last();
        // The index has no prefixes under three characters, so a short last word such as "q1" can
        // only be looked up as a whole word.
        if (ends_in_separator || last.size() < kMinPrefixChars)
            descriptors.add(QStringLiteral("tok"), last);
        else
            descriptors.add(QStringLiteral("prefix"), last.left(kMaxPrefixChars));

        // Text with no blank inside is also read as a file name: "report.pdf" adds the extension
        // "pdf" to the word "report" and the prefix "pdf". With a blank, as in "my report.pdf", no
        // extension is asked for.
        const bool has_space = std::any_of(q.cbegin(), q.cend(), [](QChar c) { return c.isSpace(); });
        const qsizetype dot = q.lastIndexOf(QLatin1Char('.'));
        if (!has_space && dot >= 1 && dot < q.size() - 1)
            descriptors.add(QStringLiteral("ext"), normalized_extension(q.mid(dot + 1)));
    } else {
        // The query is separators only, such as "--", so it can match just the names indexed under
        // "raw".
        descriptors.add(QStringLiteral("raw"), q.left(kRawDescriptorChars));
    }
    request.tokens_b64 = descriptors.tokens(root_dir_key, scope);
    return request;
}

} // namespace vorlen::desktop::vault
