// LoadSymbols: a library's functions bound when first wanted, all or none.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include "strbuf.h"
#include "libload.h"

namespace
{

TEST(LoadSymbols, BindsEveryNameOrNone)
{
    const char *const names[] = {"zlibVersion", "crc32"};
    void *slots[2] = {nullptr, nullptr};
    StrBuf why;
    ASSERT_TRUE(LoadSymbols("libz.so.1", names, slots, 2, &why)) << why.Text();
    // The very functions the program's own link finds.
    EXPECT_EQ(reinterpret_cast<decltype(&zlibVersion)>(slots[0])(), std::string(zlibVersion()));
    EXPECT_NE(slots[1], nullptr);

    const char *const missing[] = {"zlibVersion", "no_such_function_here"};
    void *untouched[2] = {nullptr, nullptr};
    EXPECT_FALSE(LoadSymbols("libz.so.1", missing, untouched, 2, &why));
    EXPECT_NE(std::string(why.Text()).find("no_such_function_here"), std::string::npos);
    EXPECT_EQ(untouched[0], nullptr);

    why.Clear();
    EXPECT_FALSE(LoadSymbols("libkestrana-none.so.9", names, untouched, 2, &why));
    EXPECT_NE(std::string(why.Text()).find("libkestrana-none.so.9"), std::string::npos);
    EXPECT_EQ(untouched[0], nullptr);
}

} // namespace
