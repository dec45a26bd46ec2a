#include "desktop_agent/desktop_agent_application.h"

int main(int argc, char *argv[])
{
    return vorlen::desktop::run_desktop_agent_application(argc, argv);
}
