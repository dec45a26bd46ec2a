/*
 * Both formatters inherit fmt's string_view formatter, so width, fill and precision work as they
 * do for plain strings.
 */
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <fmt/format.h>

// Lets log lines format Qt strings directly: fmt::format("path_fp={}", fingerprint).
template<>
struct fmt::formatter<QString> : fmt::formatter<fmt::string_view>
{
    template<typename Context>
    auto format(const QString &text, Context &ctx) const
    {
        // Must stay a named local: the view below points into its bytes until formatting is done.
        const QByteArray utf8 = text.toUtf8();
        return fmt::formatter<fmt::string_view>::format(
            fmt::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())), ctx);
    }
};

// The bytes go out unconverted, and embedded zeros stay because the size is passed explicitly.
template<>
struct fmt::formatter<QByteArray> : fmt::formatter<fmt::string_view>
{
    template<typename Context>
    auto format(const QByteArray &bytes, Context &ctx) const
    {
        return fmt::formatter<fmt::string_view>::format(
            fmt::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), ctx);
    }
};
