#pragma once

// Permission bits hold for this thread even when it runs as root: the file-access overrides are
// taken out of its effective set until the scope ends (capabilities are per thread here).

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vf::test_support {

class ScopedPermissionChecks
{
public:
    ScopedPermissionChecks()
    {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2] = { saved_[0], saved_[1] };
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~ScopedPermissionChecks()
    {
        if (active_)
            (void)::syscall(SYS_capset, &header_, saved_);
    }
    ScopedPermissionChecks(const ScopedPermissionChecks &) = delete;
    ScopedPermissionChecks &operator=(const ScopedPermissionChecks &) = delete;

    // False when the thread's capabilities could not be lowered; a test then skips.
    [[nodiscard]] bool active() const { return active_; }

private:
    __user_cap_header_struct header_ {};
    __user_cap_data_struct saved_[2] {};
    bool active_ = false;
};

} // namespace vf::test_support
