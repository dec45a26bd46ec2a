#include "core/relay_allocator_tuning.h"
#include "desktop_agent/desktop_agent_application.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <openssl/crypto.h>

#if defined(VF_AGENT_JEMALLOC)
// Read by jemalloc before its first allocation. Four arenas behind the threads' own caches keep a
// first sync's peak near the system allocator's, and freed pages go back within a second instead
// of ten, so an agent that has just finished a large sync does not keep what it used.
extern "C" {
extern const char *malloc_conf;
const char *malloc_conf = "narenas:4,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

int main(int argc, char *argv[])
{
    // A thread can still be ending while the process exits: Qt reports it finished before its
    // thread-exit handlers, OpenSSL's among them, have run. OpenSSL's own clean-up at exit would
    // race those handlers (seen as orphaned per-thread state under load); the exit takes it all.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1)
        return 2;
    vorlen::desktop::tune_allocator_for_relay_messages();
    (void)vorlen::desktop::desktop_state_store_skip_memory_accounting();
    return vorlen::desktop::run_desktop_agent_application(argc, argv);
}
