#include "core/relay_allocator_tuning.h"
#include "desktop_agent/desktop_agent_application.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <openssl/crypto.h>

#if defined(VF_AGENT_JEMALLOC)
// Read by jemalloc before its first allocation.
extern "C" {
extern const char *malloc_conf;
const char *malloc_conf = vorlen::desktop::kAgentJemallocSettings;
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
    (void)vorlen::desktop::desktop_state_store_skip_page_cache_blocks();
    return vorlen::desktop::run_desktop_agent_application(argc, argv);
}
