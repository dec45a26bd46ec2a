/*
 * Checks the shared lock around upload key publication and the text form of key bundle references.
 * Readers may hold the lock together while a writer is kept out, and each attempt at a lock
 * already held runs on a thread of its own. The reference test builds strings from padded ids and
 * parses one back into its two parts.
 */
#include "desktop_client/desktop_vault_upload_checkpoint.h"

#include <gtest/gtest.h>

#include <thread>

namespace vorlen::desktop {
namespace {

// Tries without blocking, so a held lock gives false instead of a hang, and unlocks at once on
// success so that the probe leaves the lock as it was. The join comes before the read of the plain
// bool, which rules out a data race.
bool writer_gets_lock_from_another_thread()
{
    bool locked = false;
    std::thread writer([&locked] {
        QReadWriteLock &lock = desktop_vault_upload_key_publication_lock();
        locked = lock.tryLockForWrite();
        if (locked)
            lock.unlock();
    });
    writer.join();
    return locked;
}

TEST(DesktopVaultUploadKeyPublicationLock, ExcludesWriterWhilePublicationHoldsIt)
{
    QReadWriteLock &lock = desktop_vault_upload_key_publication_lock();
    // Both calls must give the same object, or the probe threads would be testing a different
    // lock.
    ASSERT_EQ(&lock, &desktop_vault_upload_key_publication_lock());

    lock.lockForRead();
    EXPECT_FALSE(writer_gets_lock_from_another_thread());
    // Two publishers on different threads may hold it at once.
    bool second_reader = false;
    std::thread reader([&second_reader] {
        QReadWriteLock &shared = desktop_vault_upload_key_publication_lock();
        second_reader = shared.tryLockForRead();
        if (second_reader)
            shared.unlock();
    });
    reader.join();
    EXPECT_TRUE(second_reader);
    lock.unlock();

    EXPECT_TRUE(writer_gets_lock_from_another_thread());
}

TEST(DesktopVaultUploadKeyBundleRefs, BuildTrimmedReferencesThatParseBack)
{
    EXPECT_EQ(desktop_vault_upload_key_bundle_secret_ref(QStringLiteral(" b-1 ")),
        QStringLiteral("vf_vault_upload_bundle_key:b-1"));
    const QString entry = desktop_vault_upload_key_bundle_entry_ref(
        QStringLiteral(" b-1 "), QStringLiteral("\tt-9 "));
    EXPECT_EQ(entry, QStringLiteral("vf_vault_upload_bundle:b-1:t-9"));
    const auto parsed = desktop_vault_upload_key_bundle_ref(entry);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->bundle_id, QStringLiteral("b-1"));
    EXPECT_EQ(parsed->transfer_id, QStringLiteral("t-9"));
    // A bundle key reference is not an entry reference.
    EXPECT_FALSE(desktop_vault_upload_key_bundle_ref(
        desktop_vault_upload_key_bundle_secret_ref(QStringLiteral("b-1"))));
}

} // namespace
} // namespace vorlen::desktop
