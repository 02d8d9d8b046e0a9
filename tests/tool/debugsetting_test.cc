// Which ZQDEBUG settings the tool takes and which it warns about: the check
// must refuse exactly what SetLevel would misread, and take everything that
// worked before.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include "debug.h"

namespace
{

TEST(DebugSettingCheck, RefusesWhatSetLevelWouldMisread)
{
    const char *const noName = "no debug category has that name";
    const char *const notNumber = "its level is not a number";
    const char *const outOfRange = "its level is out of range";
    struct
    {
        const char *setting;
        const char *problem; // null: understood
    } cases[] = {
        {"rpc=3", nullptr},
        {"3", nullptr},
        {"=2", nullptr},
        {"r=1", nullptr},
        {"records=0", nullptr},
        {"net=-1", nullptr},
        {"net=+4", nullptr},
        {"wg=2147483647", nullptr},
        {"nosuch=3", noName},
        {"rpcx=1", noName},
        {"RPC=1", noName},
        {"rpc=abc", notNumber},
        {"rpc=", notNumber},
        {"rpc=3x", notNumber},
        {"rpc= 3", notNumber},
        {"rpc=-", notNumber},
        {"abc", notNumber},
        {"", notNumber},
        {"rpc=2147483648", outOfRange},
        {"99999999999999999999", outOfRange},
    };
    for (const auto &c : cases)
    {
        const char *problem = Debug::CheckSetting(c.setting);
        if (c.problem)
            EXPECT_STREQ(problem, c.problem) << "'" << c.setting << "'";
        else
            EXPECT_EQ(problem, nullptr) << "'" << c.setting << "': " << problem;
    }
    EXPECT_NE(Debug::CheckSetting(nullptr), nullptr);
}

} // namespace
