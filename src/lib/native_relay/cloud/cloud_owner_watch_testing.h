#pragma once

// Seams that hold a thread at the two points where a post and the owner's destruction meet.

#include "native_relay/cloud/cloud_owner_watch.h"

#include <functional>

namespace vorlen::native::detail {

// Runs on the posting thread after the owner was found alive and before the call is posted.
void set_owner_watch_post_hook(std::function<void()> hook);
// Runs on the destroying thread when the owner's destruction must wait for a post in progress.
void set_owner_watch_destroy_hook(std::function<void()> hook);

} // namespace vorlen::native::detail
