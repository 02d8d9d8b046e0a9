// The handle table: installing, fetching, finishing and reusing handles,
// the errors they leave behind, and the trace lines.

#include "stdhdrs.h"

#include <string>

#include <gtest/gtest.h>

#include "debug.h"
#include "error.h"
#include "handler.h"
#include "msgos.h"
#include "msgsupp.h"
#include "strbuf.h"

namespace
{

// A handle object that counts its destructions.
class Counted : public LastChance
{
public:
    // The counter is borrowed and has to outlive the object, including objects that are deleted
    // only when their table goes.
    explicit Counted(int *gone) : gone(gone) {}
    ~Counted() override { ++*gone; }

private:
    int *gone;
};

// Formats the error without decoration, so that tests can compare the whole message.
std::string Fmt(const Error &e)
{
    StrBuf buf;
    e.Fmt(buf, EF_PLAIN);
    return std::string(buf.Text(), buf.Length());
}

TEST(HandlerTest, ThreeLiveHandlesThenReuse)
{
    // Declared before the table: locals are destroyed in reverse order, and the table still
    // deletes live objects, which count here, when it goes.
    int gone = 0;
    Handlers table;
    Error e;
    StrRef a("a"), b("b"), c("c"), d("d");
    Counted *objects[3] = {new Counted(&gone), new Counted(&gone), new Counted(&gone)};
    table.Install(&a, objects[0], &e);
    table.Install(&b, objects[1], &e);
    table.Install(&c, objects[2], &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(objects[1], table.Get(&b, &e));

    Counted *fourth = new Counted(&gone);
    // The table has three entries, all live, so this is refused. The object is not taken over or
    // deleted, and the same pointer is installed again below.
    table.Install(&d, fourth, &e);
    EXPECT_TRUE(e.IsFatal());
    EXPECT_EQ("d: too many handles!", Fmt(e));
    e.Clear();
    EXPECT_EQ(nullptr, table.Get(&d, &e));
    EXPECT_EQ("d: no such handle!", Fmt(e));
    e.Clear();

    delete objects[1]; // b finishes; its entry is reused by d
    table.Install(&d, fourth, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(fourth, table.Get(&d, &e));
    // The entry of b now belongs to d, so b is unknown, not merely finished, and the error is
    // NoSuch.
    EXPECT_EQ(nullptr, table.Get(&b, &e));
    EXPECT_EQ(MsgOs::NoSuch.code, e.GetId(0)->code);
    EXPECT_EQ(1, gone);
}

TEST(HandlerTest, OutcomeIsReadOnce)
{
    int gone = 0;
    Handlers table;
    Error e;
    StrRef name("file1");
    Counted *ok = new Counted(&gone);
    table.Install(&name, ok, &e);
    ok->SetError();
    EXPECT_EQ(1, ok->IsError());
    // The error flag has to survive the object: it is kept under the name until AnyErrors fetches
    // it, which also resets it.
    delete ok;
    EXPECT_EQ(1, table.AnyErrors(&name));
    EXPECT_EQ(0, table.AnyErrors(&name));
    EXPECT_FALSE(e.Test());
}

TEST(HandlerTest, SetErrorFromAnError)
{
    int gone = 0;
    // A null id stands for an empty Error. Not every message counts as a failure: PartialChar
    // leaves the flag unset, while the other two set it.
    struct
    {
        const ErrorId *id;
        int isError;
    } cases[] = {
        {nullptr, 0}, {&MsgSupp::PartialChar, 0}, {&MsgSupp::NoUnixReg, 1}, {&MsgOs::NoSuch, 1}};
    for (const auto &c : cases)
    {
        // Lives on the stack and is never installed, so destroying it must work without a table.
        Counted obj(&gone);
        Error e;
        if (c.id)
            e.Set(*c.id);
        obj.SetError(&e);
        EXPECT_EQ(c.isError, obj.IsError());
    }
}

TEST(HandlerTest, GetOfAFinishedHandle)
{
    int gone = 0;
    Handlers table;
    Error e;
    StrRef name("m");
    Counted *obj = new Counted(&gone);
    table.Install(&name, obj, &e);
    delete obj;

    EXPECT_EQ(nullptr, table.Get(&name, &e));
    EXPECT_EQ(E_FATAL, e.GetSeverity());
    EXPECT_EQ("m: deleted handled!", Fmt(e));
    // The object never reported an error itself; asking for a handle that is already finished is
    // what marks it. Reading the mark clears it again.
    EXPECT_GE(table.AnyErrors(&name), 1);
    EXPECT_EQ(0, table.AnyErrors(&name));
}

TEST(HandlerTest, NeverInstalled)
{
    Handlers table;
    StrRef name("ghost");
    EXPECT_EQ(0, table.AnyErrors(&name));
    Error e;
    EXPECT_EQ(nullptr, table.Get(&name, &e));
    EXPECT_EQ(MsgOs::NoSuch.code, e.GetId(0)->code);
    // The error object is optional; without one the null result is the only sign.
    EXPECT_EQ(nullptr, table.Get(&name, nullptr));
}

TEST(HandlerTest, DestroyingTheTableDeletesLiveObjects)
{
    int gone = 0;
    Counted *finished = new Counted(&gone);
    {
        Handlers table;
        Error e;
        StrRef a("a"), b("b"), c("c");
        table.Install(&a, new Counted(&gone), &e);
        table.Install(&b, finished, &e);
        table.Install(&c, new Counted(&gone), &e);
        delete finished;
        EXPECT_EQ(1, gone);
    }
    // One deletion by hand and two by the table. The finished entry must not be deleted again.
    EXPECT_EQ(3, gone);
}

TEST(HandlerTest, ObjectMovedToASecondEntryIsDeletedOnce)
{
    int gone = 0;
    {
        Handlers table;
        Error e;
        StrRef a("a"), b("b");
        Counted *obj = new Counted(&gone);
        table.Install(&a, obj, &e);
        // The second name takes the object over. If both entries still held it, the table would
        // delete it twice on the way out.
        table.Install(&b, obj, &e);
        EXPECT_EQ(obj, table.Get(&b, &e));
    }
    EXPECT_EQ(1, gone);
}

TEST(HandlerTest, TraceLinesOnlyWhenTheLevelIsRaised)
{
    int gone = 0;
    StrRef name("f");
    auto run = [&]
    {
        // The table lives in an inner block, so output from its destruction would be captured too.
        testing::internal::CaptureStdout();
        {
            Handlers table;
            Error e;
            Counted *obj = new Counted(&gone);
            table.Install(&name, obj, &e);
            table.Get(&name, &e);
            obj->SetError();
            delete obj;
            table.AnyErrors(&name);
        }
        return testing::internal::GetCapturedStdout();
    };

    EXPECT_EQ("", run());

    zqdebug.SetLevel("handle=1");
    std::string out = run();
    // The level is global, so it is lowered before the comparison and later tests run without
    // tracing.
    zqdebug.SetLevel(0);
    // The finish line comes from deleting the object, and the 1 shows the earlier SetError
    // reaching AnyErrors afterwards.
    EXPECT_EQ("set handle f\nget handle f\nfinish handle f\nanyError handle f = 1\n", out);
}

} // namespace
