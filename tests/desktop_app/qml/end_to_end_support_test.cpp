#include "end_to_end_support.h"

#include "devservice/core/dev_service_host.h"

#include <gtest/gtest.h>

namespace end_to_end_support {
namespace {

// A walk's step failed before the request its hold waited for came; the release found none
// and left the hold armed, so the next step's first such request was held with no release to
// come, and the walk sat until ctest killed it without a word. A release that found nothing
// takes the hold back, and so does a drop: the next request is answered.
TEST(HeldReply, AHoldNoRequestTookHoldsNothingOnceReleasedOrDropped)
{
    const QString path = QStringLiteral("/api/v1/vaults/v1/finalize-upload");
    for (const bool drop : {false, true}) {
        vorlen::devservice::DevServiceHost host;
        ASSERT_TRUE(host.started());
        HeldReply held;
        ASSERT_TRUE(held.hold(&host, path));
        if (drop)
            held.drop(&host);
        else
            EXPECT_FALSE(held.release(&host, 0));
        // Any answer will do; a held one never comes, and the post gives up with 0.
        EXPECT_NE(dev_post(&host, path, {}), 0) << (drop ? "after a drop" : "after a release");
    }
}

} // namespace
} // namespace end_to_end_support
