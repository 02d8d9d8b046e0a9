// The default callbacks: a plain terminal interface, and the small file side
// that starts the user's editor, comparison and merge programs.

#include "stdhdrs.h"

#include <sys/wait.h>

#include <initializer_list>
#include <string>

#include "strbuf.h"
#include "strdict.h"
#include "strops.h"
#include "error.h"
#include "debug.h"
#include "msgclient.h"
#include "enviro.h"
#include "filesys.h"
#include "noecho.h"
#include "signaler.h"
#include "clientuser.h"
#include "zqtags.h"

// Bytes InputData asks the descriptor for at a time.
static const int InputChunk = 4096;

// Words a program setting (editor, merge, diff, pager) may hold, program
// name included; the rest of a longer setting is ignored.
static const int MaxCommandWords = 32;

ClientUser::~ClientUser() {}

void ClientUser::InputData(StrBuf *buf, Error *)
{
    buf->Clear();
    for (;;)
    {
        int kept = buf->Length();
        char *room = buf->Alloc(InputChunk);
        ssize_t n;
        do
            n = read(0, room, InputChunk);
        while (n < 0 && errno == EINTR);
        buf->SetLength(kept + (n > 0 ? (int)n : 0));
        if (n <= 0)
            break;
    }
    buf->Terminate();
}

void ClientUser::HandleError(Error *err)
{
    StrBuf buf;
    err->Fmt(buf, EF_NEWLINE);
    OutputError(buf.Text());
}

void ClientUser::Message(Error *err)
{
    if (err->GetSeverity() != E_INFO)
    {
        HandleError(err);
        return;
    }
    StrBuf buf;
    err->Fmt(buf, EF_PLAIN);
    OutputInfo((char)('0' + err->GetGeneric()), buf.Text());
}

void ClientUser::OutputError(char *errBuf)
{
    fflush(stdout);
    fputs(errBuf, stderr);
    fflush(stderr);
}

void ClientUser::OutputInfo(char level, char *data)
{
    if (level == '1')
        fputs("... ", stdout);
    else if (level == '2')
        fputs("... ... ", stdout);
    fputs(data, stdout);
    fputc('\n', stdout);
}

void ClientUser::OutputBinary(char *data, int length)
{
    if (length > 0)
        fwrite(data, 1, (size_t)length, stdout);
}

void ClientUser::OutputText(char *data, int length)
{
    if (length > 0)
        fwrite(data, 1, (size_t)length, stdout);
}

void ClientUser::OutputStat(StrDict *varList)
{
    static const char otherPrefix[] = "other";
    const int otherLength = sizeof otherPrefix - 1;

    StrRef name, value;
    StrBuf line;
    for (int i = 0; varList->GetVar(i, name, value); ++i)
    {
        if (name == ZQTag::v_func)
            continue;
        line.Set(name);
        line.Append(" ");
        line.Append(value);
        bool other = name.Length() >= otherLength && !memcmp(name.Text(), otherPrefix, otherLength);
        OutputInfo(other ? '2' : '1', line.Text());
    }
    line.Set("");
    OutputInfo('0', line.Text());
}

void ClientUser::Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e)
{
    // The question is the server's text: on a terminal, nothing in it may
    // act on the terminal (a prompt of several lines keeps its lines).
    std::string escaped;
    if (isatty(STDOUT_FILENO) && VisibleText(msg.Text(), (size_t)msg.Length(), true, escaped))
        fwrite(escaped.data(), 1, escaped.size(), stdout);
    else
        fwrite(msg.Text(), 1, (size_t)msg.Length(), stdout);
    fflush(stdout);
    fflush(stdin);

    // Made with new so that the interrupt handler can restore the terminal
    // if the user interrupts while typing.
    NoEcho *quiet = noEcho ? new NoEcho : nullptr;

    rsp.Clear();
    char *line = rsp.Alloc(PromptMaxLine + 1);
    if (fgets(line, PromptMaxLine + 1, stdin))
    {
        rsp.SetLength();
        if (rsp.Length() > 0 && rsp[rsp.Length() - 1] == '\n')
            rsp.SetLength(rsp.Length() - 1);
        else
        {
            // An answer longer than PromptMaxLine is cut; the rest of its
            // line is skipped rather than left to answer the next prompt.
            int c;
            while ((c = getchar()) != '\n' && c != EOF)
                ;
        }
    }
    else
    {
        rsp.SetLength(0);
        e->Set(MsgClient::Eof);
    }
    rsp.Terminate();

    delete quiet;
}

void ClientUser::ErrorPause(char *errBuf, Error *e)
{
    OutputError(errBuf);
    StrBuf answer;
    Prompt(StrRef("Hit return to continue..."), answer, 0, e);
}

void ClientUser::Edit(FileSys *f1, Error *e)
{
    Edit(f1, enviro, e);
}

// A setting from the connection's environment object, or from the process
// environment when the object has none; null when unset or empty.
static const char *Setting(Enviro *env, const char *name)
{
    const char *value = env ? env->Get(name) : getenv(name);
    return value && *value ? value : nullptr;
}

// Comparison flags travel from the server: only letters and digits may pass
// into the comparison program's argument vector, so that they cannot name
// files or long options.
static bool PlainFlags(const char *flags)
{
    for (const char *p = flags; *p; ++p)
        if (!isalnum((unsigned char)*p))
            return false;
    return true;
}

void ClientUser::Diff(FileSys *f1, FileSys *f2, int doPage, char *diffFlags, Error *e)
{
    const char *pager = nullptr;
    if (doPage)
    {
        pager = Setting(enviro, "ZQPAGER");
        if (!pager)
            pager = Setting(enviro, "PAGER");
    }

    // A program of the user's own gets just the two files; the system's
    // comparison program also gets the flags.
    if (const char *differ = Setting(enviro, "ZQDIFF"))
    {
        RunCmd(differ, f1->Name(), f2->Name(), nullptr, nullptr, pager, e);
        return;
    }

    StrBuf flags;
    if (diffFlags && *diffFlags)
    {
        if (!PlainFlags(diffFlags))
        {
            e->Set(MsgClient::BadFlag);
            return;
        }
        flags << "-" << diffFlags;
    }
    RunCmd("diff", flags.Length() ? flags.Text() : nullptr, f1->Name(), f2->Name(), nullptr, pager,
           e);
}

void ClientUser::Merge(FileSys *base, FileSys *leg1, FileSys *leg2, FileSys *result, Error *e)
{
    const char *merger = Setting(enviro, "ZQMERGE");
    if (!merger)
        merger = Setting(enviro, "MERGE");
    if (!merger)
    {
        e->Set(MsgClient::NoMerger);
        return;
    }
    auto name = [](FileSys *f) { return f ? f->Name() : ""; };
    RunCmd(merger, name(base), name(leg1), name(leg2), name(result), nullptr, e);
}

int ClientUser::Resolve(ClientMerge *m, Error *e)
{
    return m->Resolve(this, e);
}

void ClientUser::Help(char *const *help)
{
    for (; *help; ++help)
        printf("%s\n", *help);
}

FileSys *ClientUser::File(FileSysType type)
{
    return FileSys::Create(type);
}

void ClientUser::Edit(FileSys *f1, Enviro *env, Error *e)
{
    if (!f1->IsTextual())
    {
        e->Set(MsgClient::CantEdit) << f1->Name();
        return;
    }
    const char *editor = Setting(env, "ZQEDITOR");
    if (!editor)
        editor = Setting(env, "EDITOR");
    if (!editor)
        editor = "vi";
    RunCmd(editor, f1->Name(), nullptr, nullptr, nullptr, nullptr, e);
}

// ---------------------------------------------------------------------------
// Starting programs. A program setting is split into words; every further
// argument is one element of the vector, so no file name is ever seen by a
// command interpreter. A child reports a failed exec through a pipe that
// closes on a successful one.

namespace
{

// A program setting split into an argument vector, with room for the
// further arguments.
class ArgVector
{
public:
    explicit ArgVector(const char *command) : count(0)
    {
        words.Set(command);
        count = StrOps::Words(words, argv, MaxCommandWords);
    }

    void Add(const char *arg)
    {
        if (arg && count < MaxArgs - 1)
            argv[count++] = const_cast<char *>(arg);
    }

    bool Empty() const { return count == 0; }
    const char *Program() const { return argv[0]; }

    char **Terminated()
    {
        argv[count] = nullptr;
        return argv;
    }

private:
    static const int MaxArgs = MaxCommandWords + 5;

    StrBuf words;
    char *argv[MaxArgs];
    int count;
};

// Forks a child that runs `args` with `in` and `out` (when not -1) as its
// standard input and output; the child closes those and `alsoClose` (the
// other end of a pipe) before it runs the program. Returns the child's
// process id, or -1 with `e` set when it could not be started.
pid_t Start(ArgVector &args, int in, int out, int alsoClose, Error *e)
{
    int report[2];
    if (pipe(report) < 0)
    {
        e->Sys("pipe", args.Program());
        return -1;
    }
    fcntl(report[1], F_SETFD, FD_CLOEXEC);

    char **argv = args.Terminated();
    pid_t pid = fork();
    if (pid == 0)
    {
        close(report[0]);
        // Ignored around the child by the parent; a process started to
        // ignore interrupts passes that on.
        if (!Signaler::IgnoredAtStart())
            signal(SIGINT, SIG_DFL);
        if (in >= 0)
            dup2(in, 0);
        if (out >= 0)
            dup2(out, 1);
        for (int fd : {in, out, alsoClose})
            if (fd > 1)
                close(fd);
        execvp(argv[0], argv);
        int err = errno;
        ssize_t w = write(report[1], &err, sizeof err);
        (void)w;
        _exit(127);
    }

    int err = errno;
    close(report[1]);
    if (pid < 0)
    {
        close(report[0]);
        errno = err;
        e->Sys("fork", args.Program());
        return -1;
    }

    ssize_t n;
    do
        n = read(report[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == (ssize_t)sizeof err)
    {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        errno = err;
        e->Sys("execvp", args.Program());
        return -1;
    }
    return pid;
}

void Wait(pid_t pid)
{
    int status;
    if (pid > 0)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
}

} // namespace

void ClientUser::RunCmd(const char *command, const char *arg1, const char *arg2, const char *arg3,
                        const char *arg4, const char *pager, Error *e)
{
    ArgVector args(command ? command : "");
    if (args.Empty())
    {
        errno = ENOENT;
        e->Sys("execvp", command ? command : "");
        return;
    }
    for (const char *arg : {arg1, arg2, arg3, arg4})
        args.Add(arg);

    // Whatever is buffered must leave before a child writes to the same
    // descriptors.
    fflush(stdout);
    fflush(stderr);

    signaler.Block();
    if (!pager || !*pager)
    {
        Wait(Start(args, -1, -1, -1, e));
    }
    else
    {
        ArgVector pagerArgs(pager);
        int pipeFds[2];
        if (pagerArgs.Empty())
        {
            errno = ENOENT;
            e->Sys("execvp", pager);
        }
        else if (pipe(pipeFds) < 0)
        {
            e->Sys("pipe", pager);
        }
        else
        {
            pid_t reader = Start(pagerArgs, pipeFds[0], -1, pipeFds[1], e);
            pid_t writer = reader > 0 ? Start(args, -1, pipeFds[1], pipeFds[0], e) : -1;
            close(pipeFds[0]);
            close(pipeFds[1]);
            Wait(writer);
            Wait(reader);
        }
    }
    signaler.Catch();
}
