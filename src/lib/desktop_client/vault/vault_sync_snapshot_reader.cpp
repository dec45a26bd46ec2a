#include "desktop_client/vault/vault_sync_snapshot_reader.h"

#include "desktop_client/vault/vault_client_p.h"
#include "desktop_client/vault/vault_json_readers.h"

#include <QByteArray>
#include <QHash>
#include <QJsonValue>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorlen::desktop::vault {

// Named, not anonymous: the reader's State holds these types, and in a unity batch an
// anonymous namespace would give its fields internal linkage inside an exported class.
namespace snapshot_reader_detail {

constexpr qint64 kInt64Max = std::numeric_limits<qint64>::max();
constexpr qint64 kInt32Max = std::numeric_limits<int>::max();
// Qt's reader refuses a document nested deeper than this; so does this one.
constexpr int kMaxDepth = 1024;

struct QStringHash
{
    std::size_t operator()(const QString &text) const noexcept { return qHash(text); }
};

// ---- the JSON layer ----

enum class Step {
    ok,
    more, // the bytes so far end inside this piece: read it again once more have come
    bad,
};

// One value of a key this reader knows. Strings are decoded once; containers are only
// validated, except the few objects that are read member by member.
struct Field
{
    enum Kind : quint8 { absent, null, boolean, number, string, object, array };
    Kind kind = absent;
    bool flag = false;
    bool integral = false;
    qint64 integer = 0;
    double real = 0;
    QString text;
    // A string with nothing to decode (no escape, ASCII only) may be left as its bytes in the
    // reply instead of `text`: valid while the object that holds it is read.
    const char *raw = nullptr;
    qsizetype raw_size = 0;

    void reset()
    {
        kind = absent;
        text = QString();
        raw = nullptr;
    }
    [[nodiscard]] bool is_raw() const { return raw != nullptr; }
    // The string as `text` holds it or its bytes stand for it.
    [[nodiscard]] QString take_text()
    {
        if (raw)
            return QString::fromLatin1(raw, raw_size);
        return std::move(text);
    }
    // The number as Qt's reader would have held it: exact when the text is a 64-bit integer.
    [[nodiscard]] QJsonValue number_value() const
    {
        if (kind != number)
            return QJsonValue(QJsonValue::Undefined);
        return integral ? QJsonValue(integer) : QJsonValue(real);
    }
};

struct Span
{
    const char *data = nullptr;
    qsizetype size = 0;
    bool escaped = false;
    bool ascii = true;
};

inline bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline void skip_blanks(const char *&p, const char *end)
{
    while (p < end && is_blank(*p))
        ++p;
}

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

inline int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Up to the first quote, backslash, control character or non-ASCII byte: sixteen bytes at a
// time where SSE2 is there, else eight.
inline void skip_plain_ascii(const char *&p, const char *end)
{
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i blank = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        // A signed compare: bytes from 0x80 up are negative, so below 0x20 as well.
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
            _mm_cmpgt_epi8(blank, v));
        const int mask = _mm_movemask_epi8(special);
        if (mask != 0) {
            p += __builtin_ctz(static_cast<unsigned>(mask));
            return;
        }
        p += 16;
    }
#endif
    constexpr quint64 ones = 0x0101010101010101ULL;
    constexpr quint64 highs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        quint64 v;
        std::memcpy(&v, p, 8);
        const quint64 quote = v ^ (ones * '"');
        const quint64 slash = v ^ (ones * '\\');
        const quint64 special = ((quote - ones) & ~quote) | ((slash - ones) & ~slash)
            | (v - ones * 0x20) | v;
        if (special & highs)
            return;
        p += 8;
    }
}

// One UTF-8 sequence of 2 to 4 bytes, as Qt decodes it: no overlong forms, no surrogates,
// nothing past U+10FFFF.
Step scan_utf8(const char *&p, const char *end)
{
    const auto b0 = static_cast<unsigned char>(*p);
    int follow = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        follow = 1;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        follow = 2;
        if (b0 == 0xe0)
            low = 0xa0;
        else if (b0 == 0xed)
            high = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        follow = 3;
        if (b0 == 0xf0)
            low = 0x90;
        else if (b0 == 0xf4)
            high = 0x8f;
    } else {
        return Step::bad;
    }
    for (int i = 1; i <= follow; ++i) {
        if (p + i >= end)
            return Step::more;
        const auto b = static_cast<unsigned char>(p[i]);
        if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xbf))
            return Step::bad;
    }
    p += follow + 1;
    return Step::ok;
}

// A string from its opening quote; `out` gets its raw content.
Step scan_string(const char *&p, const char *end, Span *out)
{
    const char *s = p + 1;
    bool escaped = false;
    bool ascii = true;
    for (;;) {
        skip_plain_ascii(s, end);
        if (s >= end)
            return Step::more;
        const char c = *s;
        if (c == '"')
            break;
        if (c == '\\') {
            escaped = true;
            if (s + 1 >= end)
                return Step::more;
            switch (s[1]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                s += 2;
                break;
            case 'u':
                for (int i = 2; i < 6; ++i) {
                    if (s + i >= end)
                        return Step::more;
                    if (hex_value(s[i]) < 0)
                        return Step::bad;
                }
                s += 6;
                break;
            default:
                return Step::bad;
            }
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20)
            return Step::bad;
        if (static_cast<unsigned char>(c) < 0x80) {
            ++s;
            continue;
        }
        ascii = false;
        if (const Step step = scan_utf8(s, end); step != Step::ok)
            return step;
    }
    if (out)
        *out = Span{p + 1, s - (p + 1), escaped, ascii};
    p = s + 1;
    return Step::ok;
}

QString decode(const Span &span)
{
    if (!span.escaped) {
        return span.ascii ? QString::fromLatin1(span.data, span.size)
                          : QString::fromUtf8(span.data, span.size);
    }
    QString text;
    text.reserve(span.size);
    const char *p = span.data;
    const char *const end = span.data + span.size;
    while (p < end) {
        const char *run = p;
        while (p < end && *p != '\\')
            ++p;
        if (p > run)
            text += QString::fromUtf8(run, p - run);
        if (p == end)
            break;
        char16_t unit = 0;
        switch (p[1]) {
        case 'b': unit = 0x08; break;
        case 'f': unit = 0x0c; break;
        case 'n': unit = 0x0a; break;
        case 'r': unit = 0x0d; break;
        case 't': unit = 0x09; break;
        case 'u':
            for (int i = 2; i < 6; ++i)
                unit = static_cast<char16_t>((unit << 4) | hex_value(p[i]));
            // A lone surrogate stays as it came, as Qt keeps it.
            text += QChar(unit);
            p += 6;
            continue;
        default: unit = static_cast<char16_t>(p[1]); break;
        }
        text += QChar(unit);
        p += 2;
    }
    return text;
}

// A number by the JSON grammar, converted as Qt converts it; `out` may be null.
Step scan_number(const char *&p, const char *end, Field *out)
{
    const char *s = p;
    if (*s == '-')
        ++s;
    if (s >= end)
        return Step::more;
    bool integral = true;
    int digits = 0;
    if (*s == '0') {
        ++s;
        digits = 1;
    } else if (*s >= '1' && *s <= '9') {
        while (s < end && is_digit(*s)) {
            ++s;
            ++digits;
        }
    } else {
        return Step::bad;
    }
    if (s >= end)
        return Step::more;
    // One digit or more, and a byte after them.
    const auto digits_after = [&s, end] {
        if (s >= end)
            return Step::more;
        if (!is_digit(*s))
            return Step::bad;
        while (s < end && is_digit(*s))
            ++s;
        return s >= end ? Step::more : Step::ok;
    };
    if (*s == '.') {
        integral = false;
        ++s;
        if (const Step step = digits_after(); step != Step::ok)
            return step;
    }
    if (*s == 'e' || *s == 'E') {
        integral = false;
        ++s;
        if (s < end && (*s == '+' || *s == '-'))
            ++s;
        if (const Step step = digits_after(); step != Step::ok)
            return step;
    }
    // Eighteen digits always fit in 64 bits: read here, exactly as the conversion would.
    if (integral && digits <= 18) {
        if (out) {
            const bool negative = *p == '-';
            qint64 whole = 0;
            for (const char *d = negative ? p + 1 : p; d < s; ++d)
                whole = whole * 10 + (*d - '0');
            out->kind = Field::number;
            out->integral = true;
            out->integer = negative ? -whole : whole;
        }
    } else {
        const QByteArray token = QByteArray::fromRawData(p, s - p);
        bool ok = false;
        qint64 whole = 0;
        if (integral)
            whole = token.toLongLong(&ok, 10);
        if (ok) {
            if (out) {
                out->kind = Field::number;
                out->integral = true;
                out->integer = whole;
            }
        } else {
            // Qt refuses what its conversion refuses (1e400, for one): the whole document fails.
            const double real = token.toDouble(&ok);
            if (!ok)
                return Step::bad;
            if (out) {
                out->kind = Field::number;
                out->integral = false;
                out->real = real;
            }
        }
    }
    p = s;
    return Step::ok;
}

Step scan_word(const char *&p, const char *end, QLatin1StringView word)
{
    for (qsizetype i = 0; i < word.size(); ++i) {
        if (p + i >= end)
            return Step::more;
        if (p[i] != word.at(i).toLatin1())
            return Step::bad;
    }
    p += word.size();
    return Step::ok;
}

// A scalar from its first byte; `out` may be null.
Step scan_scalar(const char *&p, const char *end, Field *out)
{
    switch (*p) {
    case '"': {
        Span span;
        const Step step = scan_string(p, end, out ? &span : nullptr);
        if (step == Step::ok && out) {
            out->kind = Field::string;
            out->text = decode(span);
        }
        return step;
    }
    case 't':
    case 'f': {
        const bool value = *p == 't';
        const Step step
            = scan_word(p, end, value ? QLatin1StringView("true") : QLatin1StringView("false"));
        if (step == Step::ok && out) {
            out->kind = Field::boolean;
            out->flag = value;
        }
        return step;
    }
    case 'n': {
        const Step step = scan_word(p, end, QLatin1StringView("null"));
        if (step == Step::ok && out)
            out->kind = Field::null;
        return step;
    }
    default:
        return scan_number(p, end, out);
    }
}

// A container from its first byte, checked and passed over; containers nest up to kMaxDepth
// counting `depth` levels already open. Iterative, so no input deepens the call stack.
Step skip_container(const char *&p, const char *end, int depth, Field *out)
{
    if (out)
        out->kind = *p == '{' ? Field::object : Field::array;
    std::array<bool, kMaxDepth + 1> is_object{};
    int open = 0;
    enum { first_value, first_key, value, key, after_value } state = value;
    const char *s = p;
    for (;;) {
        skip_blanks(s, end);
        if (s >= end)
            return Step::more;
        switch (state) {
        case first_value:
        case first_key:
            if (*s == (state == first_value ? ']' : '}')) {
                ++s;
                --open;
                state = after_value;
                if (open == 0) {
                    p = s;
                    return Step::ok;
                }
                continue;
            }
            state = state == first_value ? value : key;
            continue;
        case key:
            if (*s != '"')
                return Step::bad;
            if (const Step step = scan_string(s, end, nullptr); step != Step::ok)
                return step;
            skip_blanks(s, end);
            if (s >= end)
                return Step::more;
            if (*s != ':')
                return Step::bad;
            ++s;
            state = value;
            continue;
        case value:
            if (*s == '{' || *s == '[') {
                if (depth + open + 1 > kMaxDepth)
                    return Step::bad;
                is_object[static_cast<std::size_t>(open++)] = *s == '{';
                state = *s == '{' ? first_key : first_value;
                ++s;
                continue;
            }
            if (*s == ']' || *s == '}' || *s == ',' || *s == ':')
                return Step::bad;
            if (const Step step = scan_scalar(s, end, nullptr); step != Step::ok)
                return step;
            state = after_value;
            continue;
        case after_value: {
            const bool object = is_object[static_cast<std::size_t>(open - 1)];
            if (*s == ',') {
                ++s;
                state = object ? key : value;
                continue;
            }
            if (*s != (object ? '}' : ']'))
                return Step::bad;
            ++s;
            if (--open == 0) {
                p = s;
                return Step::ok;
            }
            continue;
        }
        }
    }
}

// Any value from its first byte, checked and passed over.
inline Step skip_value(const char *&p, const char *end, int depth, Field *out)
{
    if (*p != '{' && *p != '[')
        return scan_scalar(p, end, out);
    return skip_container(p, end, depth, out);
}

// ---- the keys this reader knows ----

enum TopKey {
    t_vault_id,
    t_root_object_id,
    t_scope_object_id,
    t_read_only,
    t_snapshot_at,
    t_snapshot_protocol_version,
    t_snapshot_complete,
    t_snapshot_id,
    t_tombstone_protocol_version,
    t_sync_mutation_protocol_version,
    t_authorization_generation,
    t_item_count,
    t_tombstone_count,
    t_root,
    t_items,
    t_tombstones,
    t_count
};

enum ItemKey {
    i_object_id,
    i_id,
    i_parent_object_id,
    i_object_kind,
    i_type,
    i_plain_byte_size,
    i_object_version,
    i_version,
    i_metadata_generation,
    i_metadata_schema_version,
    i_is_current_version,
    i_is_pending_delete,
    i_deleting_at_epoch,
    i_deleted_at_epoch,
    i_encrypted_metadata,
    i_count
};

enum EnvelopeKey {
    e_ciphertext_b64,
    e_nonce_b64,
    e_metadata_wrapped_key_b64,
    e_metadata_key_version,
    e_metadata_generation,
    e_metadata_schema_version,
    e_metadata_aead_alg,
    e_metadata_key_source,
    e_metadata_wrap_algorithm,
    e_metadata_recipient_key_version,
    e_count
};

constexpr std::array<QLatin1StringView, t_count> kTopKeys{
    QLatin1StringView("vault_id"),
    QLatin1StringView("root_object_id"),
    QLatin1StringView("scope_object_id"),
    QLatin1StringView("read_only"),
    QLatin1StringView("snapshot_at"),
    QLatin1StringView("snapshot_protocol_version"),
    QLatin1StringView("snapshot_complete"),
    QLatin1StringView("snapshot_id"),
    QLatin1StringView("tombstone_protocol_version"),
    QLatin1StringView("sync_mutation_protocol_version"),
    QLatin1StringView("authorization_generation"),
    QLatin1StringView("item_count"),
    QLatin1StringView("tombstone_count"),
    QLatin1StringView("root"),
    QLatin1StringView("items"),
    QLatin1StringView("tombstones"),
};

constexpr std::array<QLatin1StringView, i_count> kItemKeys{
    QLatin1StringView("object_id"),
    QLatin1StringView("id"),
    QLatin1StringView("parent_object_id"),
    QLatin1StringView("object_kind"),
    QLatin1StringView("type"),
    QLatin1StringView("plain_byte_size"),
    QLatin1StringView("object_version"),
    QLatin1StringView("version"),
    QLatin1StringView("metadata_generation"),
    QLatin1StringView("metadata_schema_version"),
    QLatin1StringView("is_current_version"),
    QLatin1StringView("is_pending_delete"),
    QLatin1StringView("deleting_at_epoch"),
    QLatin1StringView("deleted_at_epoch"),
    QLatin1StringView("encrypted_metadata"),
};

constexpr std::array<QLatin1StringView, e_count> kEnvelopeKeys{
    QLatin1StringView("ciphertext_b64"),
    QLatin1StringView("nonce_b64"),
    QLatin1StringView("metadata_wrapped_key_b64"),
    QLatin1StringView("metadata_key_version"),
    QLatin1StringView("metadata_generation"),
    QLatin1StringView("metadata_schema_version"),
    QLatin1StringView("metadata_aead_alg"),
    QLatin1StringView("metadata_key_source"),
    QLatin1StringView("metadata_wrap_algorithm"),
    QLatin1StringView("metadata_recipient_key_version"),
};

// The keys of one kind of object, found by one probe of a small table instead of a comparison
// with each: some twenty keys are looked up for every item.
template <std::size_t N>
class KeyTable
{
public:
    constexpr explicit KeyTable(const std::array<QLatin1StringView, N> &keys)
        : keys_(keys)
    {
        slots_.fill(-1);
        for (std::size_t i = 0; i < N; ++i) {
            std::size_t at = slot_of(keys[i].data(), keys[i].size());
            while (slots_[at] >= 0)
                at = (at + 1) % kSlots;
            slots_[at] = static_cast<qint8>(i);
        }
    }

    // True when the bytes at `s` are exactly this key in quotes. Such a string has nothing to
    // decode, so it is the key that a full scan of it would find.
    [[nodiscard]] bool quoted_at(const char *s, const char *end, int index) const
    {
        const QLatin1StringView key = keys_[static_cast<std::size_t>(index)];
        const qsizetype size = key.size();
        return end - s > size + 1 && s[size + 1] == '"' && same_bytes(s + 1, key.data(), size);
    }
    [[nodiscard]] qsizetype size_of(int index) const
    {
        return keys_[static_cast<std::size_t>(index)].size();
    }

    // The key's index, or -1. A key written with escapes is compared once decoded, so
    // "object\u005fid" is the same key as "object_id", as it is for Qt.
    [[nodiscard]] int find(const Span &span) const
    {
        if (span.escaped) {
            const QString key = decode(span);
            for (std::size_t i = 0; i < N; ++i) {
                if (key == keys_[i])
                    return static_cast<int>(i);
            }
            return -1;
        }
        for (std::size_t at = slot_of(span.data, span.size);; at = (at + 1) % kSlots) {
            const int index = slots_[at];
            if (index < 0)
                return -1;
            const QLatin1StringView key = keys_[static_cast<std::size_t>(index)];
            if (key.size() == span.size && same_bytes(key.data(), span.data, span.size))
                return index;
        }
    }

private:
    static constexpr std::size_t kSlots = 64;

    // Eight bytes at a time, inline: a call to memcmp cost more than the short keys it compared.
    static bool same_bytes(const char *a, const char *b, qsizetype size)
    {
        if (size < 8) {
            for (qsizetype i = 0; i < size; ++i) {
                if (a[i] != b[i])
                    return false;
            }
            return true;
        }
        const auto word = [](const char *p) {
            quint64 v;
            std::memcpy(&v, p, 8);
            return v;
        };
        for (qsizetype i = 0; i + 8 < size; i += 8) {
            if (word(a + i) != word(b + i))
                return false;
        }
        return word(a + size - 8) == word(b + size - 8);
    }
    static_assert(N < kSlots / 2);

    static constexpr std::size_t slot_of(const char *data, qsizetype size)
    {
        if (size == 0)
            return 0;
        const auto last = static_cast<unsigned char>(data[size - 1]);
        const auto middle = static_cast<unsigned char>(data[size / 2]);
        return (static_cast<std::size_t>(size) * 7 + last * 3 + middle) % kSlots;
    }

    std::array<QLatin1StringView, N> keys_;
    std::array<qint8, kSlots> slots_{};
};

constexpr KeyTable<t_count> kTopKeyTable(kTopKeys);
constexpr KeyTable<i_count> kItemKeyTable(kItemKeys);
constexpr KeyTable<e_count> kEnvelopeKeyTable(kEnvelopeKeys);

// The key each key was last followed by, so that a reply written in one order has each of its
// keys recognised by one comparison: index 0 is for the first key, index k + 1 for the key
// after key k; -1 when not known.
template <std::size_t N>
struct KeyOrder
{
    std::array<qint8, N + 1> next;
    KeyOrder() { next.fill(-1); }
};

// An item, the root or a tombstone: the values of its known keys, the last of each kept.
struct ObjectFields
{
    std::array<Field, i_count> f;
    std::array<Field, e_count> envelope;
    bool envelope_has_members = false;
    QString parent_hint; // the item before's parent, shared when this one's is the same
    // The envelope last read, shared by the next item whose envelope is equal to it: one set
    // apart leaves only numbers, and those seldom differ from one item to the next.
    SharedValue<VaultEncryptedMetadata> envelope_hint;
    KeyOrder<i_count> item_order;
    KeyOrder<e_count> envelope_order;

    void reset()
    {
        for (Field &field : f)
            field.reset();
        reset_envelope();
    }
    void reset_envelope()
    {
        for (Field &field : envelope)
            field.reset();
        envelope_has_members = false;
    }
};

// The members of an object from just past `{` up to its `}`; `on_member` reads the value of
// each, given the key's index in `table` (-1 for a key it does not hold).
template <std::size_t N, typename OnMember>
Step scan_members(const char *&p, const char *end, const KeyTable<N> &table, KeyOrder<N> &order,
                  OnMember on_member)
{
    const char *s = p;
    bool first = true;
    int previous = -1;
    for (;;) {
        skip_blanks(s, end);
        if (s >= end)
            return Step::more;
        if (first && *s == '}') {
            p = s + 1;
            return Step::ok;
        }
        if (*s != '"')
            return Step::bad;
        int index = order.next[static_cast<std::size_t>(previous + 1)];
        if (index >= 0 && table.quoted_at(s, end, index)) {
            s += table.size_of(index) + 2;
        } else {
            Span key;
            if (const Step step = scan_string(s, end, &key); step != Step::ok)
                return step;
            index = table.find(key);
            order.next[static_cast<std::size_t>(previous + 1)] = static_cast<qint8>(index);
        }
        previous = index;
        skip_blanks(s, end);
        if (s >= end)
            return Step::more;
        if (*s != ':')
            return Step::bad;
        ++s;
        skip_blanks(s, end);
        if (s >= end)
            return Step::more;
        if (const Step step = on_member(index, s); step != Step::ok)
            return step;
        first = false;
        skip_blanks(s, end);
        if (s >= end)
            return Step::more;
        if (*s == '}') {
            p = s + 1;
            return Step::ok;
        }
        if (*s != ',')
            return Step::bad;
        ++s;
    }
}

const QString &folder_word()
{
    static const QString word = QStringLiteral("folder");
    return word;
}

const QString &file_word()
{
    static const QString word = QStringLiteral("file");
    return word;
}

// A kind or a parent id: the many equal ones of a scope share one string (the two kinds, the
// parent of the item before) instead of each making its own copy.
Step scan_shared_string(const char *&p, const char *end, const QString *previous, Field *out)
{
    Span span;
    const Step step = scan_string(p, end, &span);
    if (step != Step::ok)
        return step;
    out->kind = Field::string;
    if (!span.escaped && span.ascii) {
        const QLatin1StringView text(span.data, span.size);
        for (const QString *shared : {&folder_word(), &file_word(), previous}) {
            if (shared && *shared == text) {
                out->text = *shared;
                return Step::ok;
            }
        }
    }
    out->text = decode(span);
    return Step::ok;
}

// An envelope text: left as its bytes when it has nothing to decode.
Step scan_raw_string(const char *&p, const char *end, Field *out)
{
    Span span;
    const Step step = scan_string(p, end, &span);
    if (step != Step::ok)
        return step;
    out->kind = Field::string;
    if (!span.escaped && span.ascii) {
        // Never null, even when empty: as decode() gives it.
        static const char empty = 0;
        out->raw = span.size > 0 ? span.data : &empty;
        out->raw_size = span.size;
    } else {
        out->text = decode(span);
    }
    return Step::ok;
}

// A value that may be an object read member by member; `depth` counts the levels open around
// it. Anything else is held as a plain field. With `raw_texts` the envelope's three texts may
// stay as their bytes.
Step scan_object_fields(const char *&p, const char *end, int depth, ObjectFields &o, Field &self,
                        bool raw_texts = false)
{
    if (*p != '{')
        return skip_value(p, end, depth, &self);
    if (depth + 1 > kMaxDepth)
        return Step::bad;
    self.kind = Field::object;
    const char *s = p + 1;
    const auto on_item_member = [&](int index, const char *&v) {
        if (index < 0)
            return skip_value(v, end, depth + 1, nullptr);
        Field &field = o.f[static_cast<std::size_t>(index)];
        field.reset();
        if ((index == i_object_kind || index == i_parent_object_id) && *v == '"')
            return scan_shared_string(v, end, index == i_object_kind ? nullptr : &o.parent_hint,
                                      &field);
        if (index != i_encrypted_metadata)
            return skip_value(v, end, depth + 1, &field);
        o.reset_envelope();
        if (*v != '{')
            return skip_value(v, end, depth + 1, &field);
        if (depth + 2 > kMaxDepth)
            return Step::bad;
        field.kind = Field::object;
        const char *e = v + 1;
        const auto on_envelope_member = [&](int slot, const char *&w) {
            o.envelope_has_members = true;
            if (slot < 0)
                return skip_value(w, end, depth + 2, nullptr);
            Field &member = o.envelope[static_cast<std::size_t>(slot)];
            member.reset();
            if (raw_texts && *w == '"'
                && (slot == e_ciphertext_b64 || slot == e_nonce_b64
                    || slot == e_metadata_wrapped_key_b64))
                return scan_raw_string(w, end, &member);
            return skip_value(w, end, depth + 2, &member);
        };
        const Step inner
            = scan_members(e, end, kEnvelopeKeyTable, o.envelope_order, on_envelope_member);
        if (inner == Step::ok)
            v = e;
        return inner;
    };
    const Step step = scan_members(s, end, kItemKeyTable, o.item_order, on_item_member);
    if (step == Step::ok)
        p = s;
    return step;
}

// ---- the rules of the snapshot ----

bool clean(const QString &text)
{
    return text.isEmpty() || (!text.front().isSpace() && !text.back().isSpace());
}

bool required_clean(const Field &field, bool allow_empty)
{
    if (field.kind == Field::string && field.is_raw()) {
        // Raw bytes hold no control character, so of the blanks only a space can be there.
        const qsizetype size = field.raw_size;
        return size == 0 ? allow_empty : field.raw[0] != ' ' && field.raw[size - 1] != ' ';
    }
    return field.kind == Field::string && clean(field.text)
        && (allow_empty || !field.text.isEmpty());
}

bool clean_string(const Field &field)
{
    return field.kind == Field::string && clean(field.text);
}

[[gnu::noinline]] bool whole_in_as_json(const Field &field, qint64 minimum, qint64 maximum,
                                         qint64 *out)
{
    return json_integral_number_in_range(field.number_value(), minimum, maximum, out);
}

inline bool whole_in(const Field &field, qint64 minimum, qint64 maximum, qint64 *out = nullptr)
{
    // An integer held exactly is whole as it stands: the common case, inline and without a
    // QJsonValue.
    if (field.kind == Field::number && field.integral) {
        if (field.integer < minimum || field.integer > maximum)
            return false;
        if (out)
            *out = field.integer;
        return true;
    }
    return whole_in_as_json(field, minimum, maximum, out);
}

// A JSON number of exactly this value; 2.0 counts as 2, a string "2" does not.
bool number_equals(const Field &field, double expected)
{
    if (field.kind == Field::number && field.integral)
        return static_cast<double>(field.integer) == expected;
    return field.kind == Field::number && field.number_value().toDouble() == expected;
}

// The frame's generic conversion of a number: exact integers as they are.
qint64 number_int64(const Field &field)
{
    return field.integral ? field.integer : json_generic_int64(field.number_value());
}

// Optional envelope keys are checked only when present; a present null fails.
bool optional_whole_in(const Field &field, qint64 minimum, qint64 maximum)
{
    return field.kind == Field::absent || whole_in(field, minimum, maximum);
}

// The lenient readers of the frame, over fields.
QString plain_string(const Field &field)
{
    return field.kind == Field::string ? field.text : QString();
}

QString string_or(const Field &field, const QString &fallback)
{
    const QString text = plain_string(field).trimmed();
    return text.isEmpty() ? fallback : text;
}

int int_or(const Field &field, int fallback)
{
    if (field.kind == Field::number) {
        qint64 number = 0;
        return whole_in(field, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                        &number)
            ? static_cast<int>(number)
            : fallback;
    }
    bool ok = false;
    const int parsed = plain_string(field).trimmed().toInt(&ok, 10);
    return ok ? parsed : fallback;
}

qint64 int64_or_zero(const Field &field)
{
    if (field.kind == Field::number)
        return number_int64(field);
    bool ok = false;
    const qint64 parsed = plain_string(field).trimmed().toLongLong(&ok, 10);
    return ok ? parsed : 0;
}

bool bool_or(const Field &field, bool fallback)
{
    return field.kind == Field::boolean ? field.flag : fallback;
}

// The envelope's strings are taken, not copied: the fields are read again for the next object.
// A sink may keep them instead (an item's only), and the item then says where.
void envelope_from_fields(std::array<Field, e_count> &e, VaultSyncItem *item,
                          VaultEncryptedMetadata &m, VaultSyncEnvelopeSink *sink)
{
    const auto take = [](Field &field) {
        return field.kind == Field::string ? field.take_text() : QString();
    };
    const auto view = [](const Field &field) {
        if (field.kind != Field::string)
            return QAnyStringView();
        return field.is_raw() ? QAnyStringView(QLatin1StringView(field.raw, field.raw_size))
                              : QAnyStringView(field.text);
    };
    const std::int32_t slot = sink
        ? sink->take(view(e[e_ciphertext_b64]), view(e[e_nonce_b64]),
                     view(e[e_metadata_wrapped_key_b64]))
        : -1;
    if (slot >= 0) {
        item->envelope_texts_apart = true;
        item->envelope_texts_slot = slot;
    } else {
        m.ciphertext_b64 = take(e[e_ciphertext_b64]);
        m.nonce_b64 = take(e[e_nonce_b64]);
        m.metadata_wrapped_key_b64 = take(e[e_metadata_wrapped_key_b64]);
    }
    m.metadata_key_version = int_or(e[e_metadata_key_version], m.metadata_key_version);
    m.metadata_generation = int_or(e[e_metadata_generation], m.metadata_generation);
    m.metadata_schema_version = int_or(e[e_metadata_schema_version], m.metadata_schema_version);
    m.metadata_aead_alg = int_or(e[e_metadata_aead_alg], m.metadata_aead_alg);
    m.metadata_key_source = int_or(e[e_metadata_key_source], m.metadata_key_source);
    m.metadata_wrap_algorithm = int_or(e[e_metadata_wrap_algorithm], m.metadata_wrap_algorithm);
    m.metadata_recipient_key_version
        = int_or(e[e_metadata_recipient_key_version], m.metadata_recipient_key_version);
}

bool valid_snapshot_envelope(const ObjectFields &o)
{
    const auto &e = o.envelope;
    if (!required_clean(e[e_ciphertext_b64], false) || !required_clean(e[e_nonce_b64], false))
        return false;
    qint64 generation = 0;
    qint64 schema = 0;
    if (!whole_in(e[e_metadata_key_version], 1, kInt32Max)
        || !whole_in(e[e_metadata_generation], 1, kInt32Max, &generation)
        || !whole_in(e[e_metadata_schema_version], 1, kInt32Max, &schema)
        || !whole_in(e[e_metadata_aead_alg], 1, 2))
        return false;
    qint64 item_generation = 0;
    qint64 item_schema = 0;
    (void)whole_in(o.f[i_metadata_generation], 1, kInt32Max, &item_generation);
    (void)whole_in(o.f[i_metadata_schema_version], 1, kInt32Max, &item_schema);
    if (generation != item_generation || schema != item_schema)
        return false;
    if (e[e_metadata_wrapped_key_b64].kind != Field::absent
        && !required_clean(e[e_metadata_wrapped_key_b64], true))
        return false;
    return optional_whole_in(e[e_metadata_key_source], 1, kInt32Max)
        && optional_whole_in(e[e_metadata_wrap_algorithm], 0, kInt32Max)
        && optional_whole_in(e[e_metadata_recipient_key_version], 0, kInt32Max);
}

// The rules of one item (the root with `is_root`).
bool valid_sync_snapshot_item_json(const ObjectFields &o, bool is_root)
{
    const auto &f = o.f;
    if (!required_clean(f[i_object_id], false)
        || !required_clean(f[i_parent_object_id], is_root)
        || !required_clean(f[i_object_kind], false))
        return false;
    const QString &kind = f[i_object_kind].text;
    const bool folder = kind == QLatin1String("folder");
    if (!folder && kind != QLatin1String("file"))
        return false;
    if (!whole_in(f[i_plain_byte_size], 0, kInt64Max)
        || !whole_in(f[i_object_version], 1, kInt32Max)
        || !whole_in(f[i_metadata_generation], 1, kInt32Max)
        || !whole_in(f[i_metadata_schema_version], 1, kInt32Max))
        return false;
    const Field &current = f[i_is_current_version];
    const Field &pending = f[i_is_pending_delete];
    qint64 deleting_at = 0;
    if (current.kind != Field::boolean || pending.kind != Field::boolean
        || !whole_in(f[i_deleting_at_epoch], 0, kInt64Max, &deleting_at)
        || f[i_encrypted_metadata].kind != Field::object)
        return false;
    if (pending.flag != (deleting_at > 0))
        return false;
    if (folder && !current.flag)
        return false;
    if (is_root && (!folder || !f[i_parent_object_id].text.isEmpty() || pending.flag))
        return false;
    return valid_snapshot_envelope(o);
}

// A large scope's reply holds one item per object, and the flags fill what would be padding.
static_assert(sizeof(void *) != 8 || sizeof(VaultSyncItem) <= 144);

// Equal, with each text null exactly where the other's is: a missing key reads back as missing.
bool same_envelope(const VaultEncryptedMetadata &a, const VaultEncryptedMetadata &b)
{
    return a == b && a.ciphertext_b64.isNull() == b.ciphertext_b64.isNull()
        && a.nonce_b64.isNull() == b.nonce_b64.isNull()
        && a.metadata_wrapped_key_b64.isNull() == b.metadata_wrapped_key_b64.isNull();
}

// The lenient item reader, for items that passed the rules: their id and kind are clean,
// non-empty strings, so the reader's trimming and fallbacks leave them as they are and they are
// taken from the fields as they stand.
void sync_item_from_json(ObjectFields &o, VaultSyncItem &item,
                         VaultSyncEnvelopeSink *sink = nullptr)
{
    auto &f = o.f;
    item.object_id = std::move(f[i_object_id].text);
    item.parent_object_id = std::move(f[i_parent_object_id].text);
    item.object_kind = std::move(f[i_object_kind].text);
    item.plain_byte_size = int64_or_zero(f[i_plain_byte_size]);
    item.object_version = int_or(f[i_object_version], int_or(f[i_version], 1));
    item.metadata_generation = int_or(f[i_metadata_generation], 1);
    item.metadata_schema_version = int_or(f[i_metadata_schema_version], 1);
    item.is_current_version = bool_or(f[i_is_current_version], true);
    item.deleting_at_epoch = f[i_deleting_at_epoch].kind == Field::number
        ? number_int64(f[i_deleting_at_epoch])
        : 0;
    item.is_pending_delete = item.deleting_at_epoch > 0 || bool_or(f[i_is_pending_delete], false);
    if (f[i_encrypted_metadata].kind == Field::object && o.envelope_has_members) {
        item.has_encrypted_metadata = true;
        VaultEncryptedMetadata envelope;
        envelope_from_fields(o.envelope, &item, envelope, sink);
        if (!same_envelope(envelope, o.envelope_hint.get()))
            o.envelope_hint = SharedValue<VaultEncryptedMetadata>(std::move(envelope));
        item.encrypted_metadata = o.envelope_hint;
    }
}

// A tombstone and what its rules need once the whole reply is known.
struct ReadTombstone
{
    VaultSyncTombstone tombstone;
    bool valid = false; // every rule that needs nothing but the tombstone holds
};

ReadTombstone sync_tombstone_from_json(ObjectFields &o)
{
    const auto &f = o.f;
    ReadTombstone read;
    VaultSyncTombstone &t = read.tombstone;
    t.object_id = string_or(f[i_object_id], plain_string(f[i_id]));
    t.parent_object_id = plain_string(f[i_parent_object_id]);
    t.object_kind = string_or(f[i_object_kind], plain_string(f[i_type]));
    t.deleted_at_epoch = int64_or_zero(f[i_deleted_at_epoch]);
    if (f[i_encrypted_metadata].kind == Field::object && o.envelope_has_members) {
        t.has_encrypted_metadata = true;
        envelope_from_fields(o.envelope, nullptr, t.encrypted_metadata, nullptr);
    }
    // The tombstone's own id: `object_id` when present, else `id`; only a clean string counts.
    const Field &named = f[i_object_id].kind != Field::absent ? f[i_object_id] : f[i_id];
    const QString id = clean_string(named) ? named.text : QString();
    if (id.isEmpty() || id != t.object_id)
        return read;
    if (f[i_parent_object_id].kind != Field::absent && !clean_string(f[i_parent_object_id]))
        return read;
    const QString kind = t.object_kind.trimmed().toLower();
    if (kind != QLatin1String("folder") && kind != QLatin1String("file"))
        return read;
    // At most the snapshot's time: checked once the reply's `snapshot_at` is known.
    qint64 deleted_at = 0;
    if (!whole_in(f[i_deleted_at_epoch], 1, kInt64Max, &deleted_at)
        || deleted_at != t.deleted_at_epoch)
        return read;
    read.valid = true;
    return read;
}

// The items' ids, each to its item's place: filled while the items arrive, so the whole reply's
// rules are left with little to do once its last byte is in. Open addressing over one array,
// reserved once, instead of a node per id; the hash is seeded, so no reply can choose its
// collisions.
class ItemIdIndex
{
public:
    void reset(std::size_t expected)
    {
        std::size_t size = 16;
        while (size < 2 * expected + 2)
            size *= 2;
        slots_.assign(size, Slot{});
        used_ = 0;
    }
    void clear() { std::vector<Slot>().swap(slots_); }

    // False when an item with this id is already there.
    [[nodiscard]] bool insert(const std::vector<VaultSyncItem> &items, std::size_t item)
    {
        if (2 * (used_ + 1) > slots_.size())
            grow();
        const QString &id = items[item].object_id;
        const quint32 hash = hash_of(id);
        for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
            Slot &slot = slots_[at];
            if (slot.item == 0) {
                slot = Slot{hash, static_cast<quint32>(item + 1)};
                ++used_;
                return true;
            }
            if (slot.hash == hash && items[slot.item - 1].object_id == id)
                return false;
        }
    }
    // The item's place, or -1.
    [[nodiscard]] qsizetype find(const std::vector<VaultSyncItem> &items, const QString &id) const
    {
        if (slots_.empty())
            return -1;
        const quint32 hash = hash_of(id);
        for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
            const Slot &slot = slots_[at];
            if (slot.item == 0)
                return -1;
            if (slot.hash == hash && items[slot.item - 1].object_id == id)
                return static_cast<qsizetype>(slot.item - 1);
        }
    }

private:
    // Eight bytes, so the table of a large scope stays in the cache.
    struct Slot
    {
        quint32 hash = 0;
        quint32 item = 0; // the item's place + 1; 0 for a free slot
    };

    static quint32 hash_of(const QString &id)
    {
        return static_cast<quint32>(qHash(id, QHashSeed::globalSeed()));
    }
    std::size_t mask() const { return slots_.size() - 1; }
    void grow()
    {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(std::max<std::size_t>(old.size() * 2, 16), Slot{});
        for (const Slot &slot : old) {
            if (slot.item == 0)
                continue;
            std::size_t at = slot.hash & mask();
            while (slots_[at].item != 0)
                at = (at + 1) & mask();
            slots_[at] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

} // namespace snapshot_reader_detail

using namespace snapshot_reader_detail;

// ---- the reader ----

struct VaultSyncSnapshotReader::State
{
    QString vault_id;
    QString scope;
    qint64 size_hint = 0;
    VaultSyncEnvelopeSink *sink = nullptr;

    QByteArray buffer;
    qsizetype pos = 0; // the first byte not yet read for good
    qsizetype retry_size = 0; // a piece cut short is tried again once this much waits
    qsizetype reserved = 0;
    qint64 total = 0;
    bool bad = false;
    bool done = false; // the top object has closed
    bool bom_checked = false;

    enum Phase {
        start,
        top_first_member,
        top_member,
        top_value,
        array_first,
        array_next,
        array_after,
        top_after_member,
        after_top,
    } phase = start;
    int member = -1; // the top key whose value comes next

    std::array<Field, t_count> top;
    ObjectFields fields;
    bool root_valid = false;
    VaultSyncItem root;

    // The last `items` and `tombstones` arrays; a repeated key starts its array again.
    std::vector<VaultSyncItem> items;
    bool items_valid = true;
    bool items_repeat_an_id = false;
    ItemIdIndex item_ids;
    qsizetype item_elements = 0;
    std::vector<ReadTombstone> tombstones;
    bool tombstones_valid = true;
    qsizetype tombstone_elements = 0;

    void start_array(int key);
    Step read_element(const char *&p, const char *end);
    Step read_top_value(const char *&p, const char *end);
    void advance(bool final);
    bool check(VaultSyncSnapshotResult &s);
};

void VaultSyncSnapshotReader::State::start_array(int key)
{
    if (key == t_items) {
        items.clear();
        if (sink)
            sink->clear();
        items_valid = true;
        items_repeat_an_id = false;
        item_elements = 0;
        // The count the reply declares (it often comes first), bounded by what its size holds.
        qint64 declared = 0;
        std::size_t expected = 0;
        if (whole_in(top[t_item_count], 0, kInt64Max, &declared))
            expected = static_cast<std::size_t>(std::min<qint64>(declared, size_hint / 256));
        items.reserve(expected);
        item_ids.reset(expected);
    } else {
        tombstones.clear();
        tombstones_valid = true;
        tombstone_elements = 0;
    }
}

Step VaultSyncSnapshotReader::State::read_element(const char *&p, const char *end)
{
    const bool is_item = member == t_items;
    bool &valid = is_item ? items_valid : tombstones_valid;
    // Once one element fails, the rest of the array is only checked as JSON: a later `items`
    // key could still replace the whole array.
    if (!valid)
        return skip_value(p, end, 2, nullptr);
    fields.reset();
    Field self;
    const Step step = scan_object_fields(p, end, 2, fields, self, is_item && sink);
    if (step != Step::ok)
        return step;
    if (self.kind != Field::object) {
        valid = false;
    } else if (is_item) {
        if (!valid_sync_snapshot_item_json(fields, false)) {
            valid = false;
        } else {
            sync_item_from_json(fields, items.emplace_back(), sink);
            fields.parent_hint = items.back().parent_object_id;
            if (!item_ids.insert(items, items.size() - 1))
                items_repeat_an_id = true;
        }
    } else {
        ReadTombstone read = sync_tombstone_from_json(fields);
        if (!read.valid)
            valid = false;
        else
            tombstones.push_back(std::move(read));
    }
    // A failed array's records are of no further use.
    if (!valid && is_item) {
        std::vector<VaultSyncItem>().swap(items);
        item_ids.clear();
        if (sink)
            sink->clear();
    } else if (!valid) {
        std::vector<ReadTombstone>().swap(tombstones);
    }
    return Step::ok;
}

Step VaultSyncSnapshotReader::State::read_top_value(const char *&p, const char *end)
{
    if (member == t_root) {
        fields.reset();
        Field &self = top[t_root];
        self.reset();
        root_valid = false;
        root = VaultSyncItem();
        const Step step = scan_object_fields(p, end, 1, fields, self);
        if (step == Step::ok && self.kind == Field::object
            && valid_sync_snapshot_item_json(fields, true)) {
            root_valid = true;
            sync_item_from_json(fields, root);
        }
        return step;
    }
    if (member < 0)
        return skip_value(p, end, 1, nullptr);
    Field &field = top[static_cast<std::size_t>(member)];
    field.reset();
    return skip_value(p, end, 1, &field);
}

void VaultSyncSnapshotReader::State::advance(bool final)
{
    if (bad)
        return;
    const char *const begin = buffer.constData();
    const char *const end = begin + buffer.size();
    if (!final && end - (begin + pos) < retry_size)
        return;
    retry_size = 0;
    for (;;) {
        const char *p = begin + pos;
        if (phase == after_top) {
            skip_blanks(p, end);
            pos = p - begin;
            if (p < end)
                bad = true;
            return;
        }
        if (phase == start && pos == 0 && !bom_checked) {
            // Qt passes over a byte order mark at the very start of a longer document.
            if (end - p < 4 && !final)
                return;
            if (end - p > 3 && std::memcmp(p, "\xef\xbb\xbf", 3) == 0)
                p += 3;
            bom_checked = true;
        }
        skip_blanks(p, end);
        pos = p - begin;
        if (p >= end) {
            bad = final;
            return;
        }
        Step step = Step::ok;
        switch (phase) {
        case start:
            if (*p != '{') {
                step = Step::bad;
                break;
            }
            ++p;
            phase = top_first_member;
            break;
        case top_first_member:
        case top_member: {
            if (phase == top_first_member && *p == '}') {
                ++p;
                phase = after_top;
                done = true;
                break;
            }
            if (*p != '"') {
                step = Step::bad;
                break;
            }
            Span key;
            step = scan_string(p, end, &key);
            if (step != Step::ok)
                break;
            skip_blanks(p, end);
            if (p >= end) {
                step = Step::more;
                break;
            }
            if (*p != ':') {
                step = Step::bad;
                break;
            }
            ++p;
            member = kTopKeyTable.find(key);
            phase = top_value;
            break;
        }
        case top_value:
            if ((member == t_items || member == t_tombstones) && *p == '[') {
                ++p;
                start_array(member);
                top[static_cast<std::size_t>(member)].reset();
                top[static_cast<std::size_t>(member)].kind = Field::array;
                phase = array_first;
                break;
            }
            if (member == t_items || member == t_tombstones) {
                start_array(member);
                if (member == t_items)
                    items_valid = false;
                else
                    tombstones_valid = false;
            }
            step = read_top_value(p, end);
            if (step == Step::ok)
                phase = top_after_member;
            break;
        case array_first:
            if (*p == ']') {
                ++p;
                phase = top_after_member;
                break;
            }
            [[fallthrough]];
        case array_next:
            if (*p == ']' || *p == ',' || *p == '}' || *p == ':') {
                step = Step::bad;
                break;
            }
            step = read_element(p, end);
            if (step == Step::ok) {
                ++(member == t_items ? item_elements : tombstone_elements);
                phase = array_after;
            }
            break;
        case array_after:
            if (*p == ',') {
                ++p;
                phase = array_next;
            } else if (*p == ']') {
                ++p;
                phase = top_after_member;
            } else {
                step = Step::bad;
            }
            break;
        case top_after_member:
            if (*p == ',') {
                ++p;
                phase = top_member;
            } else if (*p == '}') {
                ++p;
                phase = after_top;
                done = true;
            } else {
                step = Step::bad;
            }
            break;
        case after_top:
            break;
        }
        if (step == Step::bad) {
            bad = true;
            return;
        }
        if (step == Step::more) {
            if (final) {
                bad = true;
                return;
            }
            // Tried again only once twice as much waits, so a long value costs linear time.
            retry_size = 2 * (end - (begin + pos)) + 1;
            return;
        }
        pos = p - begin;
    }
}

bool VaultSyncSnapshotReader::State::check(VaultSyncSnapshotResult &s)
{
    if (bad || !done)
        return false;
    const auto &t = top;
    if (!required_clean(t[t_vault_id], false) || !required_clean(t[t_root_object_id], false)
        || !required_clean(t[t_scope_object_id], false))
        return false;
    s.vault_id = t[t_vault_id].text;
    s.root_object_id = t[t_root_object_id].text;
    s.scope_object_id = t[t_scope_object_id].text;
    if (s.vault_id != vault_id.trimmed())
        return false;
    const QString wanted_scope = scope.trimmed();
    if (!wanted_scope.isEmpty()
        && (s.root_object_id != wanted_scope || s.scope_object_id != wanted_scope))
        return false;
    if (t[t_read_only].kind != Field::boolean)
        return false;
    s.read_only = t[t_read_only].flag;
    qint64 snapshot_at = 0;
    if (!whole_in(t[t_snapshot_at], 1, kInt64Max, &snapshot_at))
        return false;
    s.snapshot_at = snapshot_at;
    if (!number_equals(t[t_snapshot_protocol_version], 2.0))
        return false;
    s.snapshot_protocol_version = 2;
    if (t[t_snapshot_complete].kind != Field::boolean || !t[t_snapshot_complete].flag)
        return false;
    s.snapshot_complete = true;
    if (t[t_snapshot_id].kind != Field::string || t[t_snapshot_id].text.trimmed().isEmpty())
        return false;
    s.snapshot_id = t[t_snapshot_id].text.trimmed();
    qint64 tombstone_version = 0;
    if (!whole_in(t[t_tombstone_protocol_version], 1, kInt32Max, &tombstone_version))
        return false;
    s.tombstone_protocol_version = static_cast<int>(tombstone_version);
    if (!number_equals(t[t_sync_mutation_protocol_version], 2.0))
        return false;
    s.sync_mutation_protocol_version = 2;
    const Field &generation = t[t_authorization_generation];
    if (generation.kind != Field::string || !valid_vault_authorization_generation(generation.text))
        return false;
    s.authorization_generation = generation.text;
    if (t[t_root].kind != Field::object || !root_valid)
        return false;
    s.root = std::move(root);
    if (s.root.object_id != s.root_object_id)
        return false;
    if (t[t_items].kind != Field::array || t[t_tombstones].kind != Field::array)
        return false;

    if (!items_valid)
        return false;
    // No item repeats another item's id or the root's.
    if (items_repeat_an_id || item_ids.find(items, s.root.object_id) >= 0)
        return false;
    qint64 item_count = 0;
    if (!whole_in(t[t_item_count], 0, kInt64Max, &item_count) || item_count != item_elements)
        return false;
    // An id's place among the items, -1 for the root, -2 for no such object.
    const auto place_of = [&](const QString &id) -> qsizetype {
        if (id == s.root.object_id)
            return -1;
        const qsizetype at = item_ids.find(items, id);
        return at >= 0 ? at : -2;
    };

    // Every item hangs from the root through folders only, and no chain of parents loops. A
    // folder once seen to reach the root is not walked again, and an item whose parent is the
    // one of the item before (the same shared string) has nothing left to prove.
    enum : quint8 { unknown, on_walk, reaches_root };
    std::vector<quint8> mark(items.size(), unknown);
    std::vector<qsizetype> walk;
    const QString *proven_parent = nullptr;
    for (const VaultSyncItem &item : items) {
        if (proven_parent && proven_parent->constData() == item.parent_object_id.constData()
            && proven_parent->size() == item.parent_object_id.size())
            continue;
        const qsizetype parent = place_of(item.parent_object_id);
        if (parent == -2)
            return false;
        const VaultSyncItem &holder = parent < 0 ? s.root : items[static_cast<std::size_t>(parent)];
        if (holder.object_kind.trimmed().compare(QLatin1String("folder"), Qt::CaseInsensitive)
            != 0)
            return false;
        walk.clear();
        qsizetype at = parent;
        while (at >= 0 && mark[static_cast<std::size_t>(at)] != reaches_root) {
            if (mark[static_cast<std::size_t>(at)] == on_walk)
                return false;
            mark[static_cast<std::size_t>(at)] = on_walk;
            walk.push_back(at);
            const QString &next = items[static_cast<std::size_t>(at)].parent_object_id;
            if (next.isEmpty())
                return false;
            at = place_of(next);
            if (at == -2)
                return false;
        }
        for (const qsizetype step : walk)
            mark[static_cast<std::size_t>(step)] = reaches_root;
        proven_parent = &item.parent_object_id;
    }

    if (!tombstones_valid)
        return false;
    std::unordered_set<QString, QStringHash> deleted;
    deleted.reserve(tombstones.size());
    for (const ReadTombstone &read : tombstones) {
        const VaultSyncTombstone &tombstone = read.tombstone;
        if (tombstone.deleted_at_epoch > s.snapshot_at)
            return false;
        if (place_of(tombstone.object_id) != -2 || !deleted.insert(tombstone.object_id).second)
            return false;
    }
    qint64 tombstone_count = 0;
    if (!whole_in(t[t_tombstone_count], 0, kInt64Max, &tombstone_count)
        || tombstone_count != tombstone_elements)
        return false;

    s.items = std::move(items);
    s.tombstones.reserve(tombstones.size());
    for (ReadTombstone &read : tombstones)
        s.tombstones.push_back(std::move(read.tombstone));
    return true;
}

VaultSyncSnapshotReader::VaultSyncSnapshotReader(const QString &vault_id,
                                                 const QString &scope_object_id,
                                                 qint64 size_hint,
                                                 VaultSyncEnvelopeSink *envelope_sink)
    : d(std::make_unique<State>())
{
    d->sink = envelope_sink;
    d->vault_id = vault_id;
    d->scope = scope_object_id;
    d->size_hint = std::max<qint64>(size_hint, 0);
}

VaultSyncSnapshotReader::~VaultSyncSnapshotReader() = default;

char *VaultSyncSnapshotReader::reserve(qsizetype size)
{
    // What was read for good goes; what remains is a piece of at most a few items.
    if (d->pos > 0) {
        const qsizetype rest = d->buffer.size() - d->pos;
        std::memmove(d->buffer.data(), d->buffer.constData() + d->pos,
                     static_cast<std::size_t>(rest));
        d->buffer.resize(rest);
        d->pos = 0;
    }
    const qsizetype before = d->buffer.size();
    d->reserved = std::max<qsizetype>(size, 0);
    d->buffer.resize(before + d->reserved);
    return d->buffer.data() + before;
}

void VaultSyncSnapshotReader::commit(qsizetype written)
{
    written = std::clamp<qsizetype>(written, 0, d->reserved);
    d->buffer.resize(d->buffer.size() - d->reserved + written);
    d->reserved = 0;
    d->total += written;
    d->advance(false);
}

void VaultSyncSnapshotReader::append(QByteArrayView bytes)
{
    char *room = reserve(bytes.size());
    if (!bytes.isEmpty())
        std::memcpy(room, bytes.data(), static_cast<std::size_t>(bytes.size()));
    commit(bytes.size());
}

void VaultSyncSnapshotReader::expect(qint64 size)
{
    d->size_hint = std::max<qint64>(size, 0);
}

bool VaultSyncSnapshotReader::failed() const
{
    return d->bad;
}

bool VaultSyncSnapshotReader::finish(VaultSyncSnapshotResult &result)
{
    d->advance(true);
    // Everything is read into a copy first, so a failure leaves every field at its default.
    VaultSyncSnapshotResult s;
    if (!d->check(s)) {
        if (d->sink)
            d->sink->clear();
        return false;
    }
    static_cast<VaultResultHeader &>(s) = static_cast<const VaultResultHeader &>(result);
    result = std::move(s);
    return true;
}

bool fill_sync_snapshot_from_json(VaultSyncSnapshotResult &result, QByteArrayView body,
                                  const QString &vault_id, const QString &scope_object_id,
                                  VaultSyncEnvelopeSink *envelope_sink)
{
    VaultSyncSnapshotReader reader(vault_id, scope_object_id, body.size(), envelope_sink);
    reader.append(body);
    return reader.finish(result);
}

} // namespace vorlen::desktop::vault
