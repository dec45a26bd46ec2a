// When the background bootstrap an agent deferred has come back, read from its log lines alone.
// A test that goes on before it has may find a pass of the bootstrap's own in the middle of what
// it watches.

#include "support/vault_sync_agent_log.h"

#include <QByteArray>

#include <gtest/gtest.h>

namespace vf::test_support {
namespace {

const QByteArray kDeferredAtSignIn
    = "desktop_agent vault_sync bootstrap_deferred_for_ipc reason=sign-in\n";
const QByteArray kDeferredAgain
    = "desktop_agent vault_sync bootstrap_deferred_for_ipc reason=retry\n";
const QByteArray kRetryScheduled = "desktop_agent vault_sync bootstrap_retry_scheduled "
                                   "reason=retry skip=workspace-refresh-failed\n";
const QByteArray kUnlockDone
    = "desktop_agent vault_sync bootstrap_done reason=unlock roots=0 started=false\n";
const QByteArray kRetryDone
    = "desktop_agent vault_sync bootstrap_done reason=retry roots=1 started=true\n";
const QByteArray kRetrySkipped
    = "desktop_agent vault_sync bootstrap_skipped reason=retry skip=not-ready\n";
const QByteArray kSignInSkipped
    = "desktop_agent vault_sync bootstrap_skipped reason=sign-in skip=no-remembered-password\n";
const QByteArray kTakenByUnlock
    = "desktop_agent vault_sync bootstrap_skipped reason=retry skip=covered by=unlock\n";
const QByteArray kDiscarded
    = "desktop_agent vault remembered_unlock_discarded worker_current=false "
      "signed_in=true account_current=true suppressed=false\n";

TEST(VaultSyncAgentLog, ADeferredBootstrapHasComeBackOnlyWhenALineOfItsRetryFollowsTheLastDeferral)
{
    struct Case
    {
        const char *name;
        QByteArray log;
        bool settled;
    };
    const Case cases[] = {
        { "nothing deferred", kSignInSkipped + kUnlockDone, true },
        { "deferred, not yet back", kDeferredAtSignIn, false },
        // The unlock by hand ends a bootstrap of its own while the deferred one is still due.
        { "an unlock's bootstrap after the deferral", kDeferredAtSignIn + kUnlockDone, false },
        { "the retry done after the unlock", kDeferredAtSignIn + kUnlockDone + kRetryDone, true },
        // The unlock's bootstrap began while the retry was due and took its place.
        { "the unlock's bootstrap took the retry's place",
            kDeferredAtSignIn + kUnlockDone + kTakenByUnlock, true },
        { "deferred again after the unlock took the retry's place",
            kDeferredAtSignIn + kUnlockDone + kTakenByUnlock + kDeferredAgain, false },
        { "the retry skipped", kDeferredAtSignIn + kRetrySkipped, true },
        { "the retry deferred once more", kDeferredAtSignIn + kRetrySkipped + kDeferredAgain,
            false },
        { "a failed list schedules it again", kDeferredAtSignIn + kRetryDone + kRetryScheduled,
            false },
        { "a remembered unlock that no longer applied", kDeferredAtSignIn + kDiscarded, true },
    };
    for (const Case &c : cases)
        EXPECT_EQ(vault_sync_deferred_bootstrap_settled(c.log), c.settled) << c.name;
}

} // namespace
} // namespace vf::test_support
