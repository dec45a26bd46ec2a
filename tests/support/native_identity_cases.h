#pragma once

#include <QString>

#include <vector>

namespace vf::test_support {

// Native identity texts a tracked row or a scanned entry may be given, each with whether it is
// kept as its numbers: a text the numbers it reads as give back exactly, of an identity without a
// middle number (this system's file systems give none). Every other one is kept as the text it
// came as.
struct NativeIdentityCase
{
    const char *name;
    QString text;
    bool from_numbers;
};

inline std::vector<NativeIdentityCase> native_identity_cases()
{
    return {
        { "the scan's own", QStringLiteral("v1:803:0:2f5c1"), true },
        { "all zero", QStringLiteral("v1:0:0:0"), true },
        { "the largest", QStringLiteral("v1:ffffffffffffffff:0:ffffffffffffffff"), true },
        { "the largest middle number", QStringLiteral("v1:ffffffffffffffff:ffffffffffffffff:ffffffffffffffff"), false },
        { "a middle number", QStringLiteral("v1:803:1:2f5c1"), false },
        { "upper-case hex", QStringLiteral("v1:803:0:2F5C1"), false },
        { "a leading zero", QStringLiteral("v1:0803:0:2f5c1"), false },
        { "a padded middle", QStringLiteral("v1:803:00:2f5c1"), false },
        { "a blank before", QStringLiteral(" v1:803:0:2f5c1"), false },
        { "a blank after", QStringLiteral("v1:803:0:2f5c1 "), false },
        { "another form", QStringLiteral("803:2f5c1"), false },
        { "a part too many", QStringLiteral("v1:803:0:2f5c1:1"), false },
        { "garbage", QStringLiteral("v1:80g:0:\u00e9"), false },
        { "blanks alone", QStringLiteral("   "), false },
        { "an empty one", QLatin1String(""), false },
        { "none", QString(), false },
    };
}

} // namespace vf::test_support
