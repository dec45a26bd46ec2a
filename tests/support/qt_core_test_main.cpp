#include <QCoreApplication>

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include "support/test_run_folder.h"

#if defined(VF_TEST_ENDS_DETACHED_DESCENDANTS)
#include "support/agent_process_fixture.h"
#endif

// Tests whose code needs Qt's event machinery (threads with event loops, network access)
// run under a QCoreApplication.
int main(int argc, char **argv)
{
    // As in the agent: threads still ending at exit (the devservice's, Qt's) would race
    // OpenSSL's own clean-up at exit and orphan their per-thread state.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1)
        return 2;
    // Made first, removed last: everything else of the run keeps its temporary folders in it.
    const vf::test_support::TestRunFolder run_folder;
#if defined(VF_TEST_ENDS_DETACHED_DESCENDANTS)
    // Programs whose tests start processes detached (the window's launch of its agent).
    vorlen::desktop::testing::end_detached_descendants_with_this_program();
#endif
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
