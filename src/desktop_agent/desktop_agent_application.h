#pragma once

namespace vorlen::desktop {

// The agent process from start to exit code. Any exception is logged and ends the process
// with 2.
int run_desktop_agent_application(int argc, char *argv[]);

} // namespace vorlen::desktop
