// The error log: report layout on a stream, the system-log priorities,
// Abort and SetLog. The system log is faked by defining its three functions
// here, which the kit's calls then reach instead of the C library's.

#include "stdhdrs.h"

#include <syslog.h>

#include <string>

#include <gtest/gtest.h>

#include "error.h"
#include "errorlog.h"
#include "msgos.h"
#include "msgrpc.h"
#include "msgsupp.h"
#include "strbuf.h"

namespace
{

struct SyslogRecord
{
    // Counters rather than flags, so a second open or close within one report would show up.
    int opened = 0;
    int closed = 0;
    std::string ident;
    int option = 0;
    int facility = 0;
    // Starts at -1 because 0 is a real priority, LOG_EMERG; a call that did not happen cannot pass
    // for one.
    int priority = -1;
    std::string text;
} syslogSeen;

} // namespace

// Defined outside the unnamed namespace with C linkage, so that the linker resolves the library's
// calls to it. The identity is copied, as the pointer belongs to the caller.
extern "C" void openlog(const char *ident, int option, int facility)
{
    syslogSeen.opened++;
    syslogSeen.ident = ident ? ident : "";
    syslogSeen.option = option;
    syslogSeen.facility = facility;
}

// Expands the arguments like the real function, so the tests compare the finished message. Text
// beyond 1023 characters would be cut.
extern "C" void syslog(int priority, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    syslogSeen.priority = priority;
    syslogSeen.text = buf;
}

extern "C" void closelog()
{
    syslogSeen.closed++;
}

namespace
{

// Points the log at a temporary stream for the length of a test.
class ErrorLogTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // These settings are static and shared by the whole process, so the old stream is
        // remembered before it is replaced.
        saved = ErrorLog::errorLog;
        stream = tmpfile();
        ASSERT_NE(nullptr, stream);
        ErrorLog::errorLog = stream;
        ErrorLog::useSyslog = 0;
        syslogSeen = SyslogRecord();
    }
    void TearDown() override
    {
        // The old stream goes back before the temporary one is closed, so the log does not point
        // at a closed stream. The flag is reset because SetLog may have turned it on.
        ErrorLog::errorLog = saved;
        ErrorLog::useSyslog = 0;
        fclose(stream);
    }

    std::string Written()
    {
        std::string s;
        // Going back to the start also writes out buffered output and permits the change from
        // writing to reading on the same stream.
        rewind(stream);
        for (int c; (c = fgetc(stream)) != EOF;)
            s += static_cast<char>(c);
        return s;
    }

    FILE *saved = nullptr;
    FILE *stream = nullptr;
};

TEST_F(ErrorLogTest, InitialSettings)
{
    // Looks at the saved pointer because SetUp has already redirected the log itself.
    EXPECT_EQ(stderr, saved);
    EXPECT_STREQ("Error", ErrorLog::errorTag);
    EXPECT_FALSE(AssertError.Test());
}

TEST_F(ErrorLogTest, ReportWritesTagSeverityAndIndentedMessages)
{
    Error e;
    e.Set(MsgRpc::Closed);
    e.Set(MsgRpc::Operat) << "flush";
    ErrorLog::Report(&e);
    EXPECT_EQ("Error error:\n"
              "\tOperation 'flush' failed.\n"
              "\tPartner exited unexpectedly.\n",
              Written());
}

TEST_F(ErrorLogTest, InfoIsReportedButNotAborted)
{
    Error e;
    e.Set(MsgSupp::PartialChar);
    // Both calls get the same error, but the text appears once: Abort returns without writing a
    // report of its own.
    ErrorLog::Report(&e);
    ErrorLog::Abort(&e); // returns: info is not a failure
    EXPECT_EQ("Error info:\n\tPartial character in translation\n", Written());
}

TEST_F(ErrorLogTest, EmptyErrorWritesNothing)
{
    Error e;
    ErrorLog::Report(&e);
    ErrorLog::Report(nullptr);
    ErrorLog::Abort(&e);
    EXPECT_EQ("", Written());
}

TEST_F(ErrorLogTest, SyslogPriorities)
{
    // The name syslog is a keyword, not a path: it raises the flag and leaves the stream as it
    // was.
    ErrorLog::SetLog("syslog");
    EXPECT_EQ(1, ErrorLog::useSyslog);
    EXPECT_EQ(stream, ErrorLog::errorLog);

    // The word in the text does not settle the priority: TcpSend and Closed both read "error", but
    // one is logged as LOG_ERR and the other as LOG_WARNING, like warnings and info.
    struct
    {
        const ErrorId &id;
        int priority;
        const char *text;
    } cases[] = {
        {MsgRpc::TcpSend, LOG_ERR, "error: \tTCP send failed.\n"},
        {MsgRpc::Closed, LOG_WARNING, "error: \tPartner exited unexpectedly.\n"},
        {MsgSupp::NoUnixReg, LOG_WARNING, "warning: \tCan't set registry on UNIX.\n"},
        {MsgSupp::PartialChar, LOG_WARNING, "info: \tPartial character in translation\n"},
    };
    for (const auto &c : cases)
    {
        // A fresh record for each case keeps the open and close counts at one per report.
        syslogSeen = SyslogRecord();
        Error e;
        e.Set(c.id);
        ErrorLog::Report(&e);
        EXPECT_EQ(c.priority, syslogSeen.priority) << c.text;
        EXPECT_EQ(c.text, syslogSeen.text);
        EXPECT_EQ(1, syslogSeen.opened);
        EXPECT_EQ(1, syslogSeen.closed);
        EXPECT_EQ("Error", syslogSeen.ident);
        EXPECT_EQ(LOG_PID, syslogSeen.option);
        EXPECT_EQ(LOG_DAEMON, syslogSeen.facility);
    }
    EXPECT_EQ("", Written());
}

TEST_F(ErrorLogTest, SetLogAppendsToAFile)
{
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char dir[] = "/tmp/errorlog_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string path = std::string(dir) + "/log";
    {
        FILE *f = fopen(path.c_str(), "w");
        // Earlier content tells appending from truncating.
        fputs("earlier\n", f);
        fclose(f);
    }

    ErrorLog::SetLog(path.c_str());
    // Must stop the test here: if the log were still the fixture's stream, it would be closed
    // below and again in TearDown.
    ASSERT_NE(stream, ErrorLog::errorLog);
    FILE *opened = ErrorLog::errorLog;
    Error e;
    e.Set(MsgRpc::TcpRecv);
    ErrorLog::Report(&e);
    // Closing flushes the report to disk before the file is read back. Nothing may be logged from
    // here until TearDown replaces the pointer.
    fclose(opened);

    std::string content;
    FILE *f = fopen(path.c_str(), "r");
    for (int c; (c = fgetc(f)) != EOF;)
        content += static_cast<char>(c);
    fclose(f);
    EXPECT_EQ("earlier\nError error:\n\tTCP receive failed.\n", content);
    unlink(path.c_str());
    rmdir(dir);
}

using ErrorLogDeathTest = ErrorLogTest;

TEST_F(ErrorLogDeathTest, AbortReportsAndExits)
{
    Error e;
    e.Set(MsgSupp::NoZQConfig);
    // A death test matches what the child process writes to stderr, so the log has to go there.
    // The message is a mere warning, which is already enough for Abort to exit.
    ErrorLog::errorLog = stderr;
    EXPECT_EXIT(ErrorLog::Abort(&e), testing::ExitedWithCode(255),
                "Error warning:\n\tCan't save in config if ZQCONFIG not set.\n");
}

TEST_F(ErrorLogDeathTest, UnopenableLogFileEndsTheProcess)
{
    // SetLog reports its own failure through the log in force before the call, so that has to be
    // stderr for the text to be matched.
    ErrorLog::errorLog = stderr;
    EXPECT_EXIT(ErrorLog::SetLog("/nonexistent-dir-for-errorlog/log"), testing::ExitedWithCode(255),
                "Error error:\n\topen: /nonexistent-dir-for-errorlog/log: No such file");
}

} // namespace
