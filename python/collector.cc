#include "collector.h"

#include <cstring>

#include "strbuf.h"
#include "strdict.h"
#include "msgrpc.h"
#include "zqtags.h"

std::vector<int> ErrorCodes(const Error &e)
{
    std::vector<int> codes;
    for (int i = 0; ErrorId *id = e.GetId(i); i++)
        codes.insert(codes.begin(), id->UniqueCode());
    return codes;
}


// Drops every newline at the end and keeps those inside: "a\nb\n\n" becomes "a\nb".
static std::string Chomp(const char *text)
{
    size_t n = strlen(text);
    while (n && text[n - 1] == '\n')
        n--;
    return std::string(text, n);
}

bool IsTimeout(const Error &e)
{
    // An Error can hold several ids, so the timeout may sit at any position; a null id ends the
    // list.
    for (int i = 0; ErrorId *id = e.GetId(i); i++)
    {
        int code = id->UniqueCode();
        if (code == MsgRpc::ConnectTimeout.UniqueCode() ||
            code == MsgRpc::RecvTimeout.UniqueCode() || code == MsgRpc::SendTimeout.UniqueCode())
            return true;
    }
    return false;
}

void Failure::Add(const Error &e)
{
    StrBuf formatted;
    e.Fmt(formatted, EF_PLAIN);
    if (severity == E_EMPTY)
        generic = e.GetGeneric();
    timedOut = timedOut || IsTimeout(e);
    std::vector<int> mine = ErrorCodes(e);
    codes.insert(codes.end(), mine.begin(), mine.end());
    Add(e.GetSeverity(), formatted.Text());
}

void Failure::Add(ErrorSeverity s, const char *message)
{
    if (s > severity)
        severity = s;
    // The newline goes between texts only: "a\n" then "b\n" gives "a\nb".
    if (!text.empty())
        text += '\n';
    text += Chomp(message);
}

void Collector::OutputStat(StrDict *varList)
{
    if (!tagged)
    {
        ClientUser::OutputStat(varList);
        return;
    }
    Record record;
    StrRef var, val;
    int fields = 0;
    while (varList->GetVar(fields, var, val))
        fields++;
    record.reserve((size_t)fields); // one allocation, not one per doubling
    for (int i = 0; varList->GetVar(i, var, val); i++)
        if (var != ZQTag::v_func)
            record.emplace_back(std::string(var.Text(), var.Length()),
                                std::string(val.Text(), val.Length()));
    Deliver(std::move(record));
}

void Collector::HandleError(Error *err)
{
    if (err->IsError())
    {
        failure.Add(*err);
        return;
    }
    StrBuf text;
    err->Fmt(text, EF_PLAIN);
    (err->IsWarning() ? warnings : info).push_back(Chomp(text.Text()));
}

// Only servers that predate messages send text this way, and mark a warning
// with the variable "warning".
void Collector::OutputError(char *errBuf)
{
    if (varList && varList->GetVar(ZQTag::v_warning))
        warnings.push_back(Chomp(errBuf));
    else
        failure.Add(E_FAILED, errBuf);
}

// The kit's default prefixes of the levels.
static const char *LevelPrefix(char level)
{
    return level == '1' ? "... " : level == '2' ? "... ... " : "";
}

void Collector::OutputInfo(char level, char *data)
{
    info.emplace_back(LevelPrefix(level));
    info.back() += data;
}

void Collector::OutputText(char *data, int length)
{
    if (length > 0)
        info.emplace_back(data, (size_t)length);
}

void Collector::OutputBinary(char *data, int length)
{
    OutputText(data, length);
}
