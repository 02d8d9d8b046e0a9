// The file side of the callback table.
//
// This client carries out the two file-side requests that touch no local
// file: handing the server what standard input holds (client-InputData) and
// asking the user a question (client-Prompt). Both answer with "data" and the
// function the server names in "confirm".
//
// The requests that would create, change, delete, read or list local files
// are registered under their names but not carried out: each fails the
// current command with an error naming the function, so that a server never
// believes a file was written, and no local file is touched.

#include "stdhdrs.h"

#include "strbuf.h"
#include "strdict.h"
#include "error.h"
#include "zqtags.h"
#include "client.h"
#include "clientuser.h"
#include "clientservice.h"

// Subsystem 8, after the catalog's own entries.
static const ErrorId NotCarriedOut = {
    ErrorId::MakeCode(E_FATAL, 1, 0x22, ES_CLIENT, 17),
    "File operation '%function%' is not supported by this client; no local file was changed."};

// Fails the request with the name the server used (one handler serves both
// client-OpenFile and client-OpenDiff, for example), else the first of the
// handler's names.
static void Refuse(Client *client, Error *e, const char *handlerName)
{
    StrPtr *func = client->GetVar(ZQTag::v_func);
    e->Set(NotCarriedOut) << (func ? func->Text() : handlerName);
}

void clientOpenFile(Client *client, Error *e)
{
    Refuse(client, e, ZQTag::c_OpenFile);
}

void clientWriteFile(Client *client, Error *e)
{
    Refuse(client, e, ZQTag::c_WriteFile);
}

void clientCloseFile(Client *client, Error *e)
{
    Refuse(client, e, ZQTag::c_CloseFile);
}

void clientDeleteFile(Client *client, Error *e)
{
    Refuse(client, e, ZQTag::c_DeleteFile);
}

void clientChmodFile(Client *client, Error *e)
{
    Refuse(client, e, ZQTag::c_ChmodFile);
}

void clientCheckFile(Client *client, Error *e)
{
    Refuse(client, e, ZQTag::c_CheckFile);
}

void clientOpenMerge(Client *client, Error *e)
{
    Refuse(client, e, ZQTag::c_OpenMerge3);
}

void clientWriteMerge(Client *client, Error *e)
{
    Refuse(client, e, ZQTag::c_WriteMerge);
}

void clientCloseMerge(Client *client, Error *e)
{
    Refuse(client, e, ZQTag::c_CloseMerge);
}

void clientSendFile(Client *client, Error *e)
{
    Refuse(client, e, ZQTag::c_SendFile);
}

void clientEditData(Client *client, Error *e)
{
    Refuse(client, e, ZQTag::c_EditData);
}

void clientScanDir(Client *client, Error *e)
{
    Refuse(client, e, ZQTag::c_ScanDir);
}

// Sends `data` as the answer the server asked for. "data" itself is never
// copied back by Confirm, so the answer is the only one. The answer to a
// prompt that does not echo carries the prompt's "noecho" (Confirm copies
// it), which is what keeps it out of every trace.
static void Answer(Client *client, const StrPtr *confirm, const StrPtr &data)
{
    client->translated->SetVar(ZQTag::v_data, data);
    client->Confirm(confirm);
}

void clientInputData(Client *client, Error *e)
{
    client->NewHandler();
    StrPtr *confirm = client->GetVar(ZQTag::v_confirm, e);
    if (!confirm || e->Test())
        return;
    StrBuf input;
    client->GetUi()->InputData(&input, e);
    if (e->Test())
        return;
    Answer(client, confirm, input);
}

void clientPrompt(Client *client, Error *e)
{
    client->NewHandler();
    StrPtr *question = client->translated->GetVar(ZQTag::v_data, e);
    StrPtr *confirm = client->GetVar(ZQTag::v_confirm, e);
    int noEcho = client->GetVar(ZQTag::v_noecho) != nullptr;
    if (!question || !confirm || e->Test())
        return;
    // The answer may be a password: it is neither echoed nor kept.
    StrBuf answer;
    client->GetUi()->Prompt(*question, answer, noEcho, e);
    if (!e->Test())
        Answer(client, confirm, answer);
    memset(answer.Text(), 0, answer.Length());
}
