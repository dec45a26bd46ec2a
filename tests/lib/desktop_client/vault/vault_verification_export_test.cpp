/*
 * Pins a verification export that refuses the jobs tried here even when the workspace says the
 * export is available. One helper builds a fully filled job, and the tests hand it to the
 * eligibility check, to the run function and to the job's destructor. They hold that a refusal
 * does no work and that the key bytes are wiped.
 */
#include "desktop_client/vault/vault_verification_export.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <new>

namespace vorlen::desktop::vault {
namespace vault_verification_export_test {

// Ids, flag, version and key bytes are filled in, so a refusal cannot be blamed on a blank field.
VaultVerificationExportJob eligible_looking_job(const QString &destination)
{
    VaultVerificationExportJob job;
    job.workspace.vault_id = QStringLiteral("v-1");
    job.workspace.workspace_id = QStringLiteral("w-1");
    job.workspace.verification_export_available = true;
    job.workspace.verification_export_version = 1;
    job.entry.object_id = QStringLiteral("o-1");
    job.entry.type = QStringLiteral("file");
    job.key.fill(0x5a);
    job.key_material.assign(48, 0x33);
    job.further_key_material.assign(16, 0x44);
    job.destination_directory = destination;
    return job;
}

TEST(VaultVerificationExport, NoEntryIsEligible)
{
    const auto job = eligible_looking_job(QStringLiteral("/tmp"));
    EXPECT_FALSE(vault_verification_export_eligible(job.workspace, job.entry));
    EXPECT_FALSE(vault_verification_export_eligible(VaultWorkspace {}, VaultEntry {}));
}

TEST(VaultVerificationExport, EveryJobFailsAtOnceWithoutTouchingTheDestination)
{
    QTemporaryDir destination;
    ASSERT_TRUE(destination.isValid());
    // Both counters must stay 0, so the refusal has to come before the first cancel poll and the
    // first progress report.
    int cancel_asked = 0;
    int progress_calls = 0;
    const auto result = run_vault_verification_export(eligible_looking_job(destination.path()),
        [&cancel_asked] {
            ++cancel_asked;
            return false;
        },
        [&progress_calls](const VaultVerificationExportProgress &) { ++progress_calls; });
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.completed);
    EXPECT_TRUE(result.stage.isEmpty());
    EXPECT_TRUE(result.package_path.isEmpty());
    EXPECT_TRUE(result.key_path.isEmpty());
    EXPECT_TRUE(result.recovery_path.isEmpty());
    EXPECT_EQ(result.error,
        QStringLiteral("Select one eligible current V1 Vault file for verification export."));
    EXPECT_EQ(cancel_asked, 0);
    EXPECT_EQ(progress_calls, 0);
    EXPECT_TRUE(QDir(destination.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot
        | QDir::Hidden | QDir::System));
}

TEST(VaultVerificationExport, AJobLeavesNoKeyBytesBehind)
{
    // The buffer belongs to the test, so its bytes outlast the explicit destructor call; placement
    // new needs the type's alignment.
    alignas(VaultVerificationExportJob) unsigned char storage[sizeof(VaultVerificationExportJob)];
    auto *job = new (storage) VaultVerificationExportJob(eligible_looking_job(QString()));
    // Taken while the job is alive, because job must not be used after its destructor. The key
    // held 0x5a, so 32 zero bytes show the wipe.
    const auto offset = reinterpret_cast<unsigned char *>(job->key.data()) - storage;
    job->~VaultVerificationExportJob();
    EXPECT_TRUE(std::all_of(storage + offset, storage + offset + 32,
        [](unsigned char byte) { return byte == 0; }));
}

} // namespace vault_verification_export_test
} // namespace vorlen::desktop::vault
