// ClientUser: the callback object of one command. Everything the server wants
// shown, asked or done on the client side reaches the application through the
// virtual operations below, called by the server-callback handlers
// (clientservice.h) on the callback object of the command being dispatched.
//
// The defaults are a plain terminal interface: information to standard
// output, errors to standard error, answers from standard input. The defaults
// call one another only through virtual calls (Message -> HandleError and
// OutputInfo; HandleError and ErrorPause -> OutputError; ErrorPause -> Prompt;
// OutputStat -> OutputInfo), so overriding OutputError or OutputInfo also
// captures what the others print.
//
// Ownership: the application owns the object; it must outlive its command
// (until Finished has been called). `varList` and `enviro` are set by the
// connection when the command is started and are not owned.
//
// The file-side operations (Edit, Diff, Merge, Resolve, RunCmd, File) start
// programs with fork and exec of an argument vector, never through a shell:
// a file name is always one argument, whatever characters it holds.
#pragma once

#include "export.h"
#include "filesys.h"

class StrPtr;
class StrBuf;
class StrDict;
class Error;
class Enviro;
class FileSys;
class ClientUser;

typedef StrDict ClientVarList;

// A merge in progress, handed to ClientUser::Resolve by the file side. The
// merge decides how it is resolved; it may ask the user through `ui`.
class KESTRANA_API ClientMerge
{
public:
    virtual ~ClientMerge() {}
    virtual int Resolve(ClientUser *ui, Error *e) = 0;
};

class KESTRANA_API ClientUser
{
public:
    ClientUser() : varList(nullptr), enviro(nullptr), binaryStdout(0) {}
    virtual ~ClientUser();

    // Reads all of standard input into `buf` (NUL-terminated, the NUL not
    // counted). A read failure ends the input like end of file.
    virtual void InputData(StrBuf *buf, Error *e);

    // Formats `err` with a trailing newline and passes it to OutputError.
    virtual void HandleError(Error *err);

    // Information to OutputInfo (level '0' + generic), anything else to
    // HandleError.
    virtual void Message(Error *err);

    // Flushes standard output, then writes `errBuf` unchanged to standard
    // error, so that the error comes out after what was printed before it.
    virtual void OutputError(char *errBuf);

    // "... " for level '1', "... ... " for '2', nothing otherwise; then the
    // text and a newline, to standard output.
    virtual void OutputInfo(char level, char *data);

    // Write exactly `length` bytes to standard output, unchanged.
    virtual void OutputBinary(char *data, int length);
    virtual void OutputText(char *data, int length);

    // Prints a tagged record: one info line "name value" per variable except
    // "func" (level '2' for names beginning "other", else '1'), then an empty
    // line.
    virtual void OutputStat(StrDict *varList);

    // Shows `msg` (unchanged, except that on a terminal what would act on
    // it is escaped: VisibleText, lines kept), reads one line (at most
    // PromptMaxLine bytes of it, the rest of a longer line skipped; final
    // newline removed) into `rsp`. With `noEcho` the terminal does not
    // echo the answer. At end of input: MsgClient::Eof and an empty `rsp`.
    virtual void Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e);

    // OutputError of `errBuf`, then waits for the user to hit return.
    virtual void ErrorPause(char *errBuf, Error *e);

    // File side: edit, compare, merge, resolve.
    virtual void Edit(FileSys *f1, Error *e);
    virtual void Diff(FileSys *f1, FileSys *f2, int doPage, char *diffFlags, Error *e);
    virtual void Merge(FileSys *base, FileSys *leg1, FileSys *leg2, FileSys *result, Error *e);
    virtual int Resolve(ClientMerge *m, Error *e);

    // Prints each line and a newline, up to the null entry.
    virtual void Help(char *const *help);

    // A new file object of `type` (FileSys::Create); null for a type no
    // file class serves. The caller owns it.
    virtual FileSys *File(FileSysType type);

    // Called once when the command's dispatch has ended.
    virtual void Finished() {}

    // Runs the user's editor (ZQEDITOR, else EDITOR, else "vi") on a text
    // file. The editor setting may hold arguments, separated by blanks.
    static void Edit(FileSys *f1, Enviro *env, Error *e);

    // Runs `command` (a program, possibly followed by blank-separated
    // arguments of its own) with up to four further arguments (null ones are
    // left out), its output piped through `pager` when that is not null or
    // empty. Interrupts are held off while it runs. A program that cannot be
    // started is reported in `e`; its exit status is its own business.
    static void RunCmd(const char *command, const char *arg1, const char *arg2, const char *arg3,
                       const char *arg4, const char *pager, Error *e);

    // The longest answer Prompt reads, in bytes.
    static constexpr int PromptMaxLine = 1023;

    StrDict *varList;
    Enviro *enviro;

private:
    int binaryStdout; // kept for layout; nothing reads it
};
