#pragma once

// Fault switches of the peer capture for tests; never set in the programs.

#include <functional>

namespace vf::process_memory {

// Stands in for the kernel's answer to SO_PEERPIDFD: a descriptor, or -errno (-ENOPROTOOPT
// plays a kernel without the option). An empty function restores the kernel.
void set_peer_pidfd_source_for_tests(std::function<int(int socket_fd)> source);

} // namespace vf::process_memory
