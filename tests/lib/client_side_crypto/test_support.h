/*
 * Helpers shared by the crypto tests: they turn hex text into bytes and back, load JSON vectors
 * and turn a thrown exception into text that can be compared.
 */
#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorlen::test {

// Qt skips characters that are not hex digits, so a typo shortens the result and raises no error;
// callers check the size.
inline std::vector<std::uint8_t> from_hex(const QString &text)
{
    const QByteArray bytes = QByteArray::fromHex(text.toLatin1());
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(const QString &text)
{
    const auto bytes = from_hex(text);
    EXPECT_EQ(bytes.size(), N);
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

template <typename Container>
QString to_hex(const Container &bytes)
{
    // toHex writes lowercase, and the tests compare text, so hex in the data files must be
    // lowercase too.
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())).toHex());
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline QJsonObject load_test_data(const char *file_name)
{
    QFile file(QStringLiteral(VF_TEST_SOURCE_DIR "/lib/client_side_crypto/data/")
               + QString::fromLatin1(file_name));
    // A failed open is recorded and an empty object follows, so tests should also assert how many
    // cases they found.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file_name;
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Runs fn and answers the what() of the exception of type E it throws, or a marker text.
template <typename E>
std::string thrown_text(const std::function<void()> &fn)
{
    // E is tried first. With E as runtime_error, an invalid_argument gets the marker prefix, so
    // comparing the text checks the type too.
    try {
        fn();
    } catch (const E &error) {
        return error.what();
    } catch (const std::exception &other) {
        return std::string("<other exception> ") + other.what();
    }
    return "<no exception>";
}

} // namespace vorlen::test
