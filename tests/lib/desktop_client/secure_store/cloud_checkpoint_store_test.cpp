/*
 * Checks cloud_cleanup_checkpoint_ref() against fixed digests: the result is "cloud-cleanup:"
 * followed by 64 lowercase hex digits, and the same secret ref has to give the same text each
 * time.
 */
#include "desktop_client/secure_store/cloud_checkpoint_store.h"

#include <gtest/gtest.h>

namespace vorlen::native {
namespace {

TEST(CloudCheckpointStoreTest, CleanupRefIsTheHexDigestOfTheSecretRefsUtf8Bytes)
{
    struct Case
    {
        QString ref;
        QString expected;
    };
    const Case cases[] = {
        {QStringLiteral("abc"),
         QStringLiteral("cloud-cleanup:"
                        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")},
        {QString(),
         QStringLiteral("cloud-cleanup:"
                        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")},
        // UTF-8, not Latin-1 or UTF-16: "é" hashes as the two bytes c3 a9.
        {QStringLiteral("\u00e9"),
         QStringLiteral("cloud-cleanup:"
                        "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c")},
    };
    // An empty ref is not refused; it gets a full digest after the prefix like the others.
    for (const Case &c : cases)
        EXPECT_EQ(cloud_cleanup_checkpoint_ref(c.ref), c.expected) << c.ref.toStdString();
}

} // namespace
} // namespace vorlen::native
