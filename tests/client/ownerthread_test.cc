// A ClientApi belongs to one thread at a time: handed over, it passes from
// thread to thread; called from a thread that does not own it, a debug build
// of the kit ends the process and says why. Shared in turns, it belongs to
// a thread only while one of its calls runs.
//
// Test labels: threads

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "clientapi.h"
#include "clientuser.h"

namespace
{

// The tests and the kit are built with the same flags: the check is there
// exactly when assertions are.
#ifdef NDEBUG
const bool checked = false;
#else
const bool checked = true;
#endif

const char OwnerMessage[] = "does not own it.*ClientApi::HandOver";

TEST(ClientApiOwner, HandedOverItPassesToAnotherThreadAndBack)
{
    ClientApi api;
    api.SetPort("127.0.0.1:1");
    api.HandOver();
    std::string seen;
    std::thread other(
        [&]
        {
            seen = api.GetPort().Text();
            api.SetUser("someone");
            api.HandOver();
        });
    other.join();
    EXPECT_EQ("127.0.0.1:1", seen);
    EXPECT_STREQ("someone", api.GetUser().Text());
}

TEST(ClientApiOwner, AnotherThreadWithoutAHandOverIsStopped)
{
    if (!checked)
        GTEST_SKIP() << "an optimised build of the kit does not check";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Every kind of entry point: a setting, a command, the dictionary.
    const std::function<void(ClientApi &)> calls[] = {
        [](ClientApi &api) { api.SetPort("127.0.0.1:1"); },
        [](ClientApi &api) { api.Run("info"); },
        [](ClientApi &api) { api.SetVar("name", "value"); },
        [](ClientApi &api) { api.Dropped(); },
    };
    for (const auto &call : calls)
    {
        EXPECT_DEATH(
            {
                ClientApi api;
                api.Dropped();
                std::thread other([&] { call(api); });
                other.join();
            },
            OwnerMessage);
    }
}

TEST(ClientApiOwner, OnlyTheOwnerHandsItOver)
{
    if (!checked)
        GTEST_SKIP() << "an optimised build of the kit does not check";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ClientApi api;
            api.Dropped();
            std::thread other([&] { api.HandOver(); });
            other.join();
        },
        OwnerMessage);
}

TEST(ClientApiOwner, SharedInTurnsAnyThreadMayCallBetweenCalls)
{
    ClientApi api;
    api.ShareInTurns();
    api.SetPort("127.0.0.1:1");
    std::string seen;
    std::thread other([&] { seen = api.GetPort().Text(); });
    other.join();
    EXPECT_EQ("127.0.0.1:1", seen);
    api.SetUser("someone");
    EXPECT_STREQ("someone", api.GetUser().Text());
}

// Its end-of-command callback, which runs inside Run, has another thread
// call the same ClientApi meanwhile.
class Overlapping : public ClientUser
{
public:
    explicit Overlapping(ClientApi &a) : api(a) {}
    void Finished() override
    {
        std::thread other([this] { api.Dropped(); });
        other.join();
    }
    ClientApi &api;
};

TEST(ClientApiOwner, SharedInTurnsACallDuringAnotherThreadsCallIsStopped)
{
    if (!checked)
        GTEST_SKIP() << "an optimised build of the kit does not check";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ClientApi api;
            api.ShareInTurns();
            Overlapping ui(api);
            api.Run("info", &ui);
        },
        OwnerMessage);
}

} // namespace
