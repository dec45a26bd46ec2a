#include "desktop_client/transfers/relay_share_url_scrub.h"

#include <gtest/gtest.h>

using namespace vorlen::desktop;

TEST(RelayShareUrlScrub, PayloadsLoseEveryShareKey)
{
    struct Case
    {
        const char *payload;
        const char *stored;
    };
    const Case cases[] = {
        // Nothing to remove: the text is kept byte for byte.
        { "{ \"name\" : \"a\" }", "{ \"name\" : \"a\" }" },
        { "   ", "   " },
        { "not json", "not json" },
        // A key in a fragment goes, the other fragment items stay.
        { "{\"url\":\"https://x.example/s/1#k=KEY&n=2\"}",
            "{\"url\":\"https://x.example/s/1#n=2\"}" },
        { "[\"https://x.example/s/1#k=KEY\",{\"deep\":[\"https://y.example/#a=1&k=K2\"]}]",
            "[\"https://x.example/s/1\",{\"deep\":[\"https://y.example/#a=1\"]}]" },
        // Key-like text that is not a fragment item is blanked.
        { "{\"note\":\"see ?x=1&k=KEY\"}", "{\"note\":\"\"}" },
        // Key material that no value scrub can reach drops the whole payload.
        { "{\"#k=KEY\":1}", "" },
        { "broken #k=KEY", "" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(scrubbed_relay_queue_payload(QString::fromUtf8(c.payload)).toStdString(),
            std::string(c.stored))
            << c.payload;
}

TEST(RelayShareUrlScrub, ShareUrlsLoseTheirKeyItem)
{
    EXPECT_TRUE(relay_share_url_needs_scrub(QStringLiteral("https://x/#k=1")));
    EXPECT_TRUE(relay_share_url_needs_scrub(QStringLiteral("https://x/?a=1&k=1")));
    EXPECT_FALSE(relay_share_url_needs_scrub(QStringLiteral("https://x/#K=1")));
    EXPECT_EQ(relay_share_url_without_key(QUrl(QStringLiteral("https://x.example/s/1#k=A&k=B&m=3")))
                  .toStdString(),
        "https://x.example/s/1#m=3");
    EXPECT_EQ(relay_share_url_without_key(QUrl(QStringLiteral("https://x.example/s/1#m=3")))
                  .toStdString(),
        "https://x.example/s/1#m=3");
    EXPECT_TRUE(relay_share_url_without_key(QUrl()).isEmpty());
}
