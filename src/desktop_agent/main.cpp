#include "core/relay_allocator_tuning.h"
#include "desktop_agent/desktop_agent_application.h"

int main(int argc, char *argv[])
{
    vorlen::desktop::tune_allocator_for_relay_messages();
    return vorlen::desktop::run_desktop_agent_application(argc, argv);
}
