#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <variant>

namespace vorlen::desktop::vault_sync {

// A vault file's plaintext SHA-256 as its metadata names it, which every node of a pass's tree
// holds. The metadata's digest always reads as the lower-case hex of 32 bytes: such a text is
// kept as those bytes, in place,
// rather than as 64 characters on the heap. Any other text, an empty one too, is kept
// as it is, so what reads back is always exactly what was set.
class ContentDigest
{
public:
    ContentDigest() = default;
    // Set, read and compared as the text it stands for.
    ContentDigest(const QString &text); // NOLINT: a text in all but storage
    ContentDigest &operator=(const QString &text) { return *this = ContentDigest(text); }
    operator QString() const { return text(); } // NOLINT

    // The text as it was set.
    [[nodiscard]] QString text() const;
    [[nodiscard]] bool isEmpty() const;
    // Empty or white space only, as a trimmed text would be empty.
    [[nodiscard]] bool is_blank() const;
    void clear() { value_ = QString(); }
    // The text was the lower-case hex of 32 bytes, and only those bytes are kept.
    [[nodiscard]] bool held_as_bytes() const { return value_.index() == 1; }

    // Equal when their texts are: a text of the one form never equals one of the other.
    friend bool operator==(const ContentDigest &a, const ContentDigest &b)
    {
        return a.value_ == b.value_;
    }
    friend bool operator==(const ContentDigest &a, const QString &b)
    {
        return a == ContentDigest(b);
    }

private:
    std::variant<QString, std::array<std::uint8_t, 32>> value_;
};

} // namespace vorlen::desktop::vault_sync
