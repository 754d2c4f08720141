// The MQTT scaffolding the output, logger and window tests share, against a
// real mosquitto on 127.0.0.1: the broker, a subscriber, the last payload of
// a topic and a session kept for a subscriber that comes back.
#include <string>

#include <gtest/gtest.h>

#include "support/servers.h"

namespace {

using outputs_test::Broker;
using outputs_test::Subscriber;

TEST(SupportServers, LastIsTheNewestPayloadOfItsTopicOnly) {
    Broker broker;
    Subscriber sub(broker.Port(), {"t/#"});
    ASSERT_EQ(sub.Subscriptions(), 1);
    EXPECT_EQ(sub.Last("t/a"), "");  // nothing yet, and no undefined back()
    Subscriber pub(broker.Port(), {});
    for (const char* p : {"one", "two", "three"}) pub.Publish("t/a", p);
    pub.Publish("t/b", "other");
    ASSERT_TRUE(sub.WaitLast("t/a", "three", 10000));
    ASSERT_TRUE(sub.WaitCount("t/b", 1, 10000));
    EXPECT_EQ(sub.Last("t/a"), "three");
    EXPECT_EQ(sub.Last("t/b"), "other");
    EXPECT_EQ(sub.On("t/a").size(), 3u);
    // A payload that never comes: false once the time is up.
    EXPECT_FALSE(sub.WaitLast("t/a", "four", 50));
}

TEST(SupportServers, AKeptSessionGetsWhatWasPublishedWhileAway) {
    Broker broker;
    ASSERT_TRUE(Subscriber::KeepSession(broker.Port(), {"kept/#"}, "support-kept"));
    {
        Subscriber pub(broker.Port(), {});
        // The publisher's own subscription round trip: its QoS 1 message is
        // with the broker before it disconnects.
        Subscriber own(broker.Port(), {"kept/#"});
        pub.Publish("kept/x", "while away");
        ASSERT_TRUE(own.WaitCount("kept/x", 1, 10000));
    }
    Subscriber back(broker.Port(), {"kept/#"}, "support-kept", false);
    ASSERT_TRUE(back.WaitLast("kept/x", "while away", 10000));
    // A new id has no session: nothing queued for it.
    Subscriber fresh(broker.Port(), {"kept/#"}, "support-fresh", false);
    EXPECT_EQ(fresh.Last("kept/x"), "");
}

}  // namespace
