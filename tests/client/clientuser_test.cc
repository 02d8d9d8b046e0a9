// The default callbacks, through the descriptors a terminal user would see:
// what reaches standard output and standard error, in which order, and what
// is read from standard input.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>

#include <memory>
#include <string>
#include <vector>

#include "strbuf.h"
#include "strdict.h"
#include "error.h"
#include "msgclient.h"
#include "msgos.h"
#include "enviro.h"
#include "filesys.h"
#include "clientuser.h"
#include "clientuserio.h"

namespace
{

// The third argument of MakeCode is the generic part, which Message uses as the output level for
// information: 1 here, 0 in the next one. The second is the number of parameters in the format.
const ErrorId InfoLevel1 = {ErrorId::MakeCode(E_INFO, 1, 1, ES_CLIENT, 901), "opened %file%"};
// "%%" in a format stands for one percent sign, so the text shown is "all 100% done".
const ErrorId InfoLevel0 = {ErrorId::MakeCode(E_INFO, 0, 0, ES_CLIENT, 902), "all 100%% done"};
const ErrorId Warning = {ErrorId::MakeCode(E_WARN, 1, 0, ES_CLIENT, 903), "%file% - no such file"};

// Only '1' and '2' add prefixes. A level outside the known ones, such as '3' or '\0', is not
// refused: the text is printed as for '0'.
TEST(ClientUserTest, OutputInfoPrefixesByLevel)
{
    struct
    {
        char level;
        const char *expect;
    } cases[] = {
        {'0', "text\n"}, {'1', "... text\n"}, {'2', "... ... text\n"},
        {'3', "text\n"}, {'\0', "text\n"},
    };
    ClientUser ui;
    for (const auto &c : cases)
    {
        CapturedStdio out(CapturedStdio::BOTH);
        char text[] = "text";
        ui.OutputInfo(c.level, text);
        // The level is shown as a number in a failure report, since '\0' could not be seen as a
        // character.
        EXPECT_EQ(out.Finish(), c.expect) << "level " << (int)c.level;
    }
}

// Each part captures just the stream where the text is expected, so text sent to the other stream
// would make the comparison fail. Information goes by its generic level, 1 giving one prefix, and
// the warning goes to standard error without a prefix.
TEST(ClientUserTest, MessageSendsInformationByGenericLevelAndTheRestToStderr)
{
    ClientUser ui;

    Error info;
    info.Set(InfoLevel1) << "//depot/a";
    CapturedStdio out(CapturedStdio::OUT);
    ui.Message(&info);
    EXPECT_EQ(out.Finish(), "... opened //depot/a\n");

    Error plain;
    plain.Set(InfoLevel0);
    CapturedStdio out0(CapturedStdio::OUT);
    ui.Message(&plain);
    EXPECT_EQ(out0.Finish(), "all 100% done\n");

    Error warning;
    warning.Set(Warning) << "x.c";
    CapturedStdio err(CapturedStdio::ERR);
    ui.Message(&warning);
    EXPECT_EQ(err.Finish(), "x.c - no such file\n");

    // An empty error is not information: it goes the error way and shows
    // nothing.
    Error empty;
    CapturedStdio both(CapturedStdio::BOTH);
    ui.Message(&empty);
    EXPECT_EQ(both.Finish(), "");
}

// The fatal error is set last and shown first. The callback adds the newline at the end, as
// neither format has one.
TEST(ClientUserTest, HandleErrorShowsTheChainNewestFirstWithFinalNewline)
{
    Error e;
    e.Set(Warning) << "x.c";
    e.Set(MsgClient::Fatal);
    ClientUser ui;
    CapturedStdio err(CapturedStdio::ERR);
    ui.HandleError(&e);
    EXPECT_EQ(err.Finish(), "Fatal client error; disconnecting.\nx.c - no such file\n");
}

// Both streams are captured into one place, so the result shows the order in which the bytes
// really came out, whatever stream they were written to.
TEST(ClientUserTest, OutputErrorComesAfterWhatWasPrintedBefore)
{
    ClientUser ui;
    CapturedStdio both(CapturedStdio::BOTH);
    // Standard output is fully buffered into a file: without the flush the
    // error would come out first.
    fputs("before ", stdout);
    char text[] = "the error\n";
    ui.OutputError(text);
    fputs("after\n", stdout);
    EXPECT_EQ(both.Finish(), "before the error\nafter\n");
}

TEST(ClientUserTest, OutputTextAndBinaryWriteExactlyTheBytes)
{
    ClientUser ui;
    char bytes[] = {'a', '\0', 'b', '\n', 'c'};
    CapturedStdio out(CapturedStdio::OUT);
    ui.OutputText(bytes, 4);
    ui.OutputBinary(bytes, 5);
    ui.OutputBinary(bytes, 0);
    // The three calls give 4, 5 and 0 bytes, 9 in all. The text ends with "c", so a newline added
    // by either function would show up.
    EXPECT_EQ(out.Finish(), std::string("a\0b\na\0b\nc", 9));
}

// Names that begin with "other" are indented one level more. "othe" is one letter short and stays
// at the first level, while "other" alone already qualifies. An empty value leaves the space after
// the name, and each record ends with a blank line, even one that holds nothing but "func".
TEST(ClientUserTest, OutputStatSkipsFuncAndIndentsOtherFields)
{
    struct
    {
        std::vector<std::pair<const char *, const char *>> vars;
        const char *expect;
    } cases[] = {
        {{{"func", "client-FstatInfo"}}, "\n"},
        {{{"depotFile", "//depot/a"}, {"otherOpen", "2"}, {"func", "client-FstatInfo"}},
         "... depotFile //depot/a\n... ... otherOpen 2\n\n"},
        {{{"otherLock", ""}, {"othe", "x"}, {"other", "y"}},
         "... ... otherLock \n... othe x\n... ... other y\n\n"},
    };
    ClientUser ui;
    for (const auto &c : cases)
    {
        StrBufDict record;
        for (const auto &v : c.vars)
            record.SetVar(v.first, v.second);
        CapturedStdio out(CapturedStdio::OUT);
        ui.OutputStat(&record);
        EXPECT_EQ(out.Finish(), c.expect);
    }
}

// OutputStat and the others reach the terminal only through OutputInfo and
// OutputError, so an application that overrides those two sees everything.
class Recorder : public ClientUser
{
public:
    void OutputInfo(char level, char *data) override
    {
        // The level is stored as the first character of the line, so "2otherOpen 1" stands for
        // level '2' with the text "otherOpen 1".
        lines.push_back(std::string(1, level) + data);
    }
    void OutputError(char *data) override { lines.push_back(std::string("E") + data); }
    std::vector<std::string> lines;
};

TEST(ClientUserTest, DefaultsReachTheTerminalThroughOverridableOperations)
{
    Recorder ui;
    StrBufDict record;
    record.SetVar("otherOpen", "1");
    ui.OutputStat(&record);

    Error info;
    info.Set(InfoLevel1) << "f";
    ui.Message(&info);

    Error warning;
    warning.Set(Warning) << "g";
    ui.Message(&warning);

    // The "0" on its own is the blank line that closes a record: an empty text sent at level '0'.
    // The error keeps its newline because the text handed to OutputError has it already, whereas
    // OutputInfo gets its text without one.
    EXPECT_EQ(ui.lines,
              (std::vector<std::string>{"2otherOpen 1", "0", "1opened f", "Eg - no such file\n"}));
}

// The percent sign in the message shows that it is printed as it is and not used as a format. The
// second prompt must go on at the next input line and replace the first answer, so the length is 6
// and nothing of "first answer" is left.
TEST(ClientUserTest, PromptShowsTheMessageUnchangedAndReadsOneLine)
{
    ClientUser ui;
    FedStdin in("first answer\nsecond\n");
    StrBuf answer;
    Error e;

    CapturedStdio out(CapturedStdio::OUT);
    ui.Prompt(StrRef("100% sure? "), answer, 0, &e);
    EXPECT_EQ(out.Finish(), "100% sure? ");
    EXPECT_FALSE(e.Test());
    EXPECT_STREQ(answer.Text(), "first answer");

    ui.Prompt(StrRef(""), answer, 0, &e);
    EXPECT_STREQ(answer.Text(), "second");
    EXPECT_EQ(answer.Length(), 6);
}

TEST(ClientUserTest, PromptAtEndOfInputReportsEofWithEmptyAnswer)
{
    ClientUser ui;
    FedStdin in("");
    StrBuf answer;
    // An old value is put in first, to show that the end of input empties the answer and does not
    // leave the caller with the previous one.
    answer.Set("stale");
    Error e;
    CapturedStdio out(CapturedStdio::OUT);
    ui.Prompt(StrRef("? "), answer, 0, &e);
    out.Finish();
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(e.GetId(0)->code, MsgClient::Eof.code);
    EXPECT_EQ(answer.Length(), 0);
    EXPECT_STREQ(answer.Text(), "");
}

// A long answer is cut, and the rest of its line never answers the next
// prompt.
TEST(ClientUserTest, PromptKeepsALastLineWithoutNewlineAndCutsLongLines)
{
    ClientUser ui;
    // PromptMaxLine is the length of the longest answer that is kept whole.
    std::string longLine(ClientUser::PromptMaxLine, 'x');
    // The first line is four characters too long, so its "next" has to be dropped together with
    // the newline. The second line just fits, and its newline must not be left behind as an empty
    // third answer. "last" has no newline and still counts as an answer, not as end of input.
    FedStdin in(longLine + "next\n" + longLine + "\n" + "last");
    StrBuf answer;
    Error e;
    CapturedStdio out(CapturedStdio::OUT);
    ui.Prompt(StrRef(""), answer, 0, &e);
    EXPECT_STREQ(answer.Text(), longLine.c_str());
    ui.Prompt(StrRef(""), answer, 0, &e); // exactly the longest answer
    EXPECT_STREQ(answer.Text(), longLine.c_str());
    ui.Prompt(StrRef(""), answer, 0, &e);
    out.Finish();
    EXPECT_STREQ(answer.Text(), "last");
    EXPECT_FALSE(e.Test());
}

// With echo off the user's return key shows nothing either, so Prompt writes the newline itself;
// otherwise the next output would follow on the prompt's line. Both streams are captured, so the
// answer cannot slip out on either.
TEST(ClientUserTest, PromptWithoutEchoStillEndsTheLineAndNeverShowsTheAnswer)
{
    ClientUser ui;
    FedStdin in("s3cret\n");
    StrBuf answer;
    Error e;
    CapturedStdio both(CapturedStdio::BOTH);
    ui.Prompt(StrRef("Password: "), answer, 1, &e);
    std::string shown = both.Finish();
    EXPECT_EQ(shown, "Password: \n");
    EXPECT_STREQ(answer.Text(), "s3cret");
}

// On a terminal the server's question cannot act on it: what would (C0
// and C1 controls) shows escaped, its lines and other UTF-8 stay. A pipe
// gets it as it is.
TEST(ClientUserTest, PromptOnATerminalEscapesWhatWouldActOnIt)
{
    const std::string question = "\x1b]0;owned\x07\x1b[2JName\r\xc2\x9b"
                                 "1m caf\xc3\xa9?\n> ";
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    struct termios raw;
    ASSERT_EQ(tcgetattr(terminal, &raw), 0);
    cfmakeraw(&raw); // the bytes as written, no newline translation
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);

    ClientUser ui;
    StrBuf answer;
    Error e;
    {
        FedStdin in("ok\n");
        fflush(stdout);
        int saved = dup(1);
        dup2(terminal, 1);
        ui.Prompt(StrRef(question.data(), (int)question.size()), answer, 0, &e);
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
    EXPECT_STREQ(answer.Text(), "ok");
    std::string shown;
    char buf[512];
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
        shown.append(buf, (size_t)n);
    close(terminal);
    close(master);
    EXPECT_EQ(shown, "\\x1b]0;owned\\x07\\x1b[2JName\\x0d\\xc2\\x9b1m caf\xc3\xa9?\n> ");

    FedStdin in("ok\n");
    CapturedStdio out(CapturedStdio::OUT);
    ui.Prompt(StrRef(question.data(), (int)question.size()), answer, 0, &e);
    EXPECT_EQ(out.Finish(), question);
}

TEST(ClientUserTest, ErrorPauseShowsTheErrorThenWaitsForReturn)
{
    ClientUser ui;
    FedStdin in("\n");
    Error e;
    CapturedStdio both(CapturedStdio::BOTH);
    char text[] = "it broke\n";
    ui.ErrorPause(text, &e);
    EXPECT_EQ(both.Finish(), "it broke\nHit return to continue...");
    EXPECT_FALSE(e.Test());

    // The second round has no input at all. The wait then ends with the Eof error and does not
    // hang or pass for a key press.
    FedStdin none("");
    CapturedStdio quiet(CapturedStdio::BOTH);
    ui.ErrorPause(text, &e);
    quiet.Finish();
    EXPECT_EQ(e.GetId(0)->code, MsgClient::Eof.code);
}

TEST(ClientUserTest, InputDataReadsAllOfStandardInput)
{
    ClientUser ui;
    // From no input to more than one read is likely to return. The letters repeat every 26
    // characters, so a piece that was lost, doubled or misplaced would change the text.
    for (size_t size : {(size_t)0, (size_t)5, (size_t)4096, (size_t)10000})
    {
        std::string text;
        for (size_t i = 0; i < size; ++i)
            text += (char)('a' + i % 26);
        FedStdin in(text);
        StrBuf buf;
        buf.Set("old");
        Error e;
        ui.InputData(&buf, &e);
        EXPECT_EQ(std::string(buf.Text(), buf.Length()), text);
        // The buffer must also be usable as a C string: the terminator stands right behind the
        // counted bytes, for empty input too. "old" has to be gone, since the input replaces the
        // content and is not appended.
        EXPECT_EQ(buf.Text()[buf.Length()], '\0');
        EXPECT_FALSE(e.Test());
    }
}

// The array has no count and ends with a null pointer. The second line has a percent sign, so the
// lines must be printed as plain text and not as formats.
TEST(ClientUserTest, HelpPrintsEachLine)
{
    ClientUser ui;
    char a[] = "usage: x", b[] = "  100% y";
    char *const lines[] = {a, b, nullptr};
    CapturedStdio out(CapturedStdio::OUT);
    ui.Help(lines);
    EXPECT_EQ(out.Finish(), "usage: x\n  100% y\n");
}

TEST(ClientUserTest, FileMakesTheFileObjectOfTheType)
{
    ClientUser ui;
    FileSys *text = ui.File(FST_TEXT);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->GetType(), FST_TEXT);
    // The caller owns the object that File returns. For a directory it returns null, so callers
    // have to check the result before they use it.
    delete text;
    EXPECT_EQ(ui.File(FST_DIRECTORY), nullptr);
}

class Merger : public ClientMerge
{
public:
    int Resolve(ClientUser *ui, Error *) override
    {
        asked = ui;
        // A value that Resolve would not return by chance, so the test can see that the merge's
        // own result is passed through.
        return 7;
    }
    ClientUser *asked = nullptr;
};

TEST(ClientUserTest, ResolveHandsTheCallbackObjectToTheMerge)
{
    ClientUser ui;
    Merger merge;
    Error e;
    EXPECT_EQ(ui.Resolve(&merge, &e), 7);
    EXPECT_EQ(merge.asked, &ui);
}

// --- starting programs ---------------------------------------------------

TEST(ClientUserTest, RunCmdPassesEachArgumentWholeWithoutAShell)
{
    Error e;
    CapturedStdio out(CapturedStdio::OUT);
    // The command string is split at its spaces, while each further argument reaches the program
    // as one piece. printf repeats its format for every argument, so each pair of brackets in the
    // output shows one argument exactly as the program received it. The null after the four
    // arguments means no pager.
    ClientUser::RunCmd("printf [%s]", "a b; echo x", "$(id)", "`id`", "*", nullptr, &e);
    EXPECT_EQ(out.Finish(), "[a b; echo x][$(id)][`id`][*]");
    EXPECT_FALSE(e.Test());
}

TEST(ClientUserTest, RunCmdPipesThroughThePager)
{
    Error e;
    CapturedStdio out(CapturedStdio::OUT);
    // Null arguments are left out and not passed as empty ones. The pager string is split into
    // words like the command, and what it prints takes the place of the command's own output.
    ClientUser::RunCmd("printf %s", "hello", nullptr, nullptr, nullptr, "tr a-z A-Z", &e);
    EXPECT_EQ(out.Finish(), "HELLO");
    EXPECT_FALSE(e.Test());
}

// An empty or blank command names no program and has to be reported like one that does not exist.
// The last case has a good command and a bad pager, so a failure on either side of the pipe must
// reach the caller's Error.
TEST(ClientUserTest, RunCmdReportsAProgramThatCannotStart)
{
    struct
    {
        const char *command;
        const char *pager;
    } cases[] = {
        {"/nonexistent/program -x", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {"printf x", "/nonexistent/pager"},
    };
    for (const auto &c : cases)
    {
        Error e;
        CapturedStdio out(CapturedStdio::OUT);
        ClientUser::RunCmd(c.command, "a", nullptr, nullptr, nullptr, c.pager, &e);
        out.Finish();
        ASSERT_TRUE(e.Test()) << c.command;
        EXPECT_EQ(e.GetId(0)->code, MsgOs::Sys.code) << c.command;
    }
}

TEST(ClientUserTest, RunCmdLeavesTheProgramsExitStatusAlone)
{
    Error e;
    // "false" starts properly and exits with a status other than 0. That is the program's own
    // result; only a failure to start it counts as an error here.
    ClientUser::RunCmd("false", nullptr, nullptr, nullptr, nullptr, nullptr, &e);
    EXPECT_FALSE(e.Test());
}

// A callback object whose program settings come from its own environment
// object, never from the process environment of the test.
class FileSideTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An empty setting counts as not set. Clearing all the names keeps the editor, pager and
        // merge program of whoever runs the tests out of the results, and each test then sets just
        // what it needs.
        for (const char *name :
             {"ZQEDITOR", "EDITOR", "ZQMERGE", "MERGE", "ZQDIFF", "ZQPAGER", "PAGER"})
            env.Update(name, "");
        ui.enviro = &env;
    }

    // Writes the content to a file in the scratch directory and returns its object. The fixture
    // keeps ownership through "files", so a test must not delete the pointer; it stays valid until
    // the test ends.
    FileSys *Make(FileSysType type, const std::string &name, const std::string &content)
    {
        FileSys *f = FileSys::Create(type);
        f->Set(StrRef(dir.File(name).c_str()));
        Error e;
        f->Open(FOM_WRITE, &e);
        f->Write(content.data(), (int)content.size(), &e);
        f->Close(&e);
        files.emplace_back(f);
        return f;
    }

    // The order of the members matters, as they are destroyed from the last to the first: the file
    // objects go while their directory still exists, and "ui" goes before the "env" it points to.
    UiScratchDir dir;
    Enviro env;
    ClientUser ui;
    std::vector<std::unique_ptr<FileSys>> files;
};

// The file's name has a space and must reach the editor as one argument. EDITOR is still set when
// ZQEDITOR is added, so the second half shows that ZQEDITOR wins.
TEST_F(FileSideTest, EditRunsTheEditorSettingOnTheFile)
{
    FileSys *f = Make(FST_TEXT, "a file", "x\n");
    env.Update("EDITOR", "printf edit:%s");
    Error e;
    CapturedStdio out(CapturedStdio::OUT);
    ui.Edit(f, &e);
    EXPECT_EQ(out.Finish(), "edit:" + dir.File("a file"));

    env.Update("ZQEDITOR", "printf zq:%s");
    CapturedStdio out2(CapturedStdio::OUT);
    ui.Edit(f, &e);
    EXPECT_EQ(out2.Finish(), "zq:" + dir.File("a file"));
    EXPECT_FALSE(e.Test());
}

TEST_F(FileSideTest, EditRefusesABinaryFile)
{
    FileSys *f = Make(FST_BINARY, "b.bin", "\x01\x02");
    env.Update("EDITOR", "printf edit:%s");
    Error e;
    CapturedStdio out(CapturedStdio::OUT);
    ui.Edit(f, &e);
    // The empty output shows that the file is refused before the editor is started, not after.
    EXPECT_EQ(out.Finish(), "");
    ASSERT_TRUE(e.Test());
    EXPECT_EQ(e.GetId(0)->code, MsgClient::CantEdit.code);
}

TEST_F(FileSideTest, MergeNeedsAMergeProgram)
{
    FileSys *base = Make(FST_TEXT, "base", "");
    Error e;
    ui.Merge(base, base, base, base, &e);
    ASSERT_TRUE(e.Test());
    EXPECT_EQ(e.GetId(0)->code, MsgClient::NoMerger.code);

    Error ok;
    env.Update("MERGE", "printf <%s>");
    CapturedStdio out(CapturedStdio::OUT);
    ui.Merge(base, base, base, base, &ok);
    std::string b = "<" + dir.File("base") + ">";
    // The same file stands in for all four inputs, so the output only shows that four paths are
    // passed, each as an argument of its own. The order among them is not checked.
    EXPECT_EQ(out.Finish(), b + b + b + b);
    EXPECT_FALSE(ok.Test());
}

// The flags are given without their dash: "u" asks for a unified diff. Only the changed lines are
// searched for, since the header has paths that differ from run to run.
TEST_F(FileSideTest, DiffComparesWithFlagsAndRefusesFlagsThatAreNotPlain)
{
    FileSys *one = Make(FST_TEXT, "one", "a\nb\n");
    FileSys *two = Make(FST_TEXT, "two", "a\nc\n");
    Error e;
    char flags[] = "u";
    CapturedStdio out(CapturedStdio::OUT);
    ui.Diff(one, two, 0, flags, &e);
    std::string shown = out.Finish();
    EXPECT_FALSE(e.Test());
    EXPECT_NE(shown.find("-b\n+c\n"), std::string::npos) << shown;

    // A longer option that would name an output file, a second word, and a shell separator. Each
    // must be refused with BadFlag before the diff program runs, which the empty output confirms.
    for (const char *bad : {"-output=/tmp/x", "u x", "u;rm"})
    {
        Error refused;
        // Diff takes a pointer to writable characters, so the literal is copied into a string
        // first.
        std::string text = bad;
        CapturedStdio quiet(CapturedStdio::OUT);
        ui.Diff(one, two, 0, &text[0], &refused);
        EXPECT_EQ(quiet.Finish(), "") << bad;
        ASSERT_TRUE(refused.Test()) << bad;
        EXPECT_EQ(refused.GetId(0)->code, MsgClient::BadFlag.code);
    }
}

TEST_F(FileSideTest, DiffUsesTheUsersProgramAndPager)
{
    FileSys *one = Make(FST_TEXT, "one", "");
    FileSys *two = Make(FST_TEXT, "two", "");
    env.Update("ZQDIFF", "printf %s,");
    env.Update("ZQPAGER", "tr a-z A-Z");
    Error e;
    CapturedStdio out(CapturedStdio::OUT);
    // The third argument, 1, asks for the pager; the test above passes 0 and gets the output
    // directly. Null flags mean that just the two paths follow the program, so printf gives both,
    // each with a comma, and the pager turns them into capitals.
    ui.Diff(one, two, 1, nullptr, &e);
    std::string upper = dir.File("one") + "," + dir.File("two") + ",";
    // The pager changes the letters of the directory as well, so the whole expected path is
    // converted. The cast is needed because toupper is undefined for negative char values.
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    EXPECT_EQ(out.Finish(), upper);
    EXPECT_FALSE(e.Test());
}

} // namespace
