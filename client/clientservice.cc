// The client's callback table and the handlers that carry output, errors,
// tagged records, acknowledgements, the password store, the protocol answer
// and the dispatch loop's error handler. The password challenge is in
// clientcrypto.cc, the file side in clientfiles.cc.

#include "stdhdrs.h"

#include "strbuf.h"
#include "strdict.h"
#include "error.h"
#include "msgclient.h"
#include "handler.h"
#include "zqtags.h"
#include "client.h"
#include "clientuser.h"
#include "clientservice.h"

// A handler of the client connection as a row's handler.
template <void (*Function)(Client *, Error *)>
constexpr RpcHandler Row = RpcDispatchAs<Client, Function>;

const RpcDispatch clientDispatch[] = {
    {ZQTag::c_OpenFile, Row<clientOpenFile>},
    {ZQTag::c_OpenDiff, Row<clientOpenFile>},
    {ZQTag::c_WriteFile, Row<clientWriteFile>},
    {ZQTag::c_WriteDiff, Row<clientWriteFile>},
    {ZQTag::c_CloseFile, Row<clientCloseFile>},
    {ZQTag::c_CloseDiff, Row<clientCloseFile>},
    {ZQTag::c_DeleteFile, Row<clientDeleteFile>},
    {ZQTag::c_ChmodFile, Row<clientChmodFile>},
    {ZQTag::c_CheckFile, Row<clientCheckFile>},
    {ZQTag::c_OpenMerge2, Row<clientOpenMerge>},
    {ZQTag::c_OpenMerge3, Row<clientOpenMerge>},
    {ZQTag::c_WriteMerge, Row<clientWriteMerge>},
    {ZQTag::c_CloseMerge, Row<clientCloseMerge>},
    {ZQTag::c_SendFile, Row<clientSendFile>},
    {ZQTag::c_EditData, Row<clientEditData>},
    {ZQTag::c_InputData, Row<clientInputData>},
    {ZQTag::c_ScanDir, Row<clientScanDir>},
    {ZQTag::c_Prompt, Row<clientPrompt>},
    {ZQTag::c_ErrorPause, Row<clientErrorPause>},
    {ZQTag::c_HandleError, Row<clientHandleError>},
    {ZQTag::c_Message, Row<clientMessage>},
    {ZQTag::c_OutputError, Row<clientOutputError>},
    {ZQTag::c_OutputInfo, Row<clientOutputInfo>},
    {ZQTag::c_OutputData, Row<clientOutputInfo>},
    {ZQTag::c_OutputText, Row<clientOutputText>},
    {ZQTag::c_OutputBinary, Row<clientOutputBinary>},
    {ZQTag::c_FstatInfo, Row<clientFstatInfo>},
    {ZQTag::c_Ack, Row<clientAck>},
    {ZQTag::c_Crypto, Row<clientCrypto>},
    {ZQTag::c_SetPassword, Row<clientSetPassword>},
    {ZQTag::p_protocol, Row<clientProtocol>},
    {ZQTag::r_errorHandler, Row<clientFatalError>},
    {nullptr, nullptr},
};

// The end of most handlers. A failure in reading the message's variables is
// shown at once and counted when it is not fatal (a value that could not be
// translated, say), and the dispatch goes on; a fatal one stays in `e` for
// the dispatch loop, which ends the command. True when there is no failure
// and the callback object may be called.
static bool ShowOrForward(Client *client, Error *e)
{
    if (!e->Test())
        return true;
    if (!e->IsFatal())
        client->OutputError(e);
    return false;
}

static void CountIfError(Client *client, const Error &error)
{
    if (error.IsError())
        client->SetError();
}

void clientErrorPause(Client *client, Error *e)
{
    client->NewHandler();
    StrPtr *data = client->translated->GetVar(ZQTag::v_data, e);
    if (!data || e->Test())
        return;
    client->GetUi()->ErrorPause(data->Text(), e);
}

void clientHandleError(Client *client, Error *e)
{
    client->NewHandler();
    StrPtr *data = client->translated->GetVar(ZQTag::v_data, e);
    if (!ShowOrForward(client, e) || !data)
        return;
    Error error;
    error.UnMarshall0(*data);
    CountIfError(client, error);
    client->GetUi()->HandleError(&error);
}

static int MessageCount(const Error &error)
{
    int n = 0;
    while (error.GetId(n))
        ++n;
    return n;
}

void clientMessage(Client *client, Error *)
{
    client->NewHandler();
    // The error looks its placeholders up in the message itself, so it is
    // shown before the next message replaces this one; what the callback
    // keeps of it (a copy) takes its values then. Most are looked at and
    // dropped, and cost no formatting.
    Error error;
    error.UnMarshall1Borrowed(*client->translated);

    // A format that cannot be converted to the local character set reads as
    // missing, which would drop its message and the failure it reports:
    // then the server's own text is shown, unconverted, and counted.
    Error raw;
    Error *shown = &error;
    if (client->translated != client)
    {
        raw.UnMarshall1Borrowed(*client);
        if (MessageCount(raw) > MessageCount(error) || raw.GetSeverity() > error.GetSeverity())
            shown = &raw;
    }

    CountIfError(client, *shown);
    client->GetUi()->Message(shown);
}

void clientOutputError(Client *client, Error *e)
{
    client->NewHandler();
    StrPtr *data = client->translated->GetVar(ZQTag::v_data, e);
    if (!client->GetVar(ZQTag::v_warning))
        client->SetError();
    if (!ShowOrForward(client, e) || !data)
        return;
    client->GetUi()->OutputError(data->Text());
}

void clientOutputInfo(Client *client, Error *e)
{
    client->NewHandler();
    StrPtr *data = client->translated->GetVar(ZQTag::v_data, e);
    StrPtr *level = client->GetVar(ZQTag::v_level);
    if (!ShowOrForward(client, e) || !data)
        return;
    client->GetUi()->OutputInfo(level ? level->Text()[0] : '0', data->Text());
}

void clientOutputText(Client *client, Error *e)
{
    client->NewHandler();
    StrPtr *trans = client->GetVar(ZQTag::v_trans);
    StrDict *from = trans && *trans == "no" ? client : client->translated;
    StrPtr *data = from->GetVar(ZQTag::v_data, e);
    if (!ShowOrForward(client, e) || !data)
        return;
    client->GetUi()->OutputText(data->Text(), data->Length());
}

void clientOutputBinary(Client *client, Error *e)
{
    StrPtr *data = client->GetVar(ZQTag::v_data, e);
    if (!data || e->Test())
        return;
    client->GetUi()->OutputBinary(data->Text(), data->Length());
}

void clientFstatInfo(Client *client, Error *)
{
    client->NewHandler();
    client->GetUi()->OutputStat(client->translated);
}

void clientAck(Client *client, Error *e)
{
    StrPtr *confirm = client->GetVar(ZQTag::v_confirm, e);
    StrPtr *decline = client->GetVar(ZQTag::v_decline);
    StrPtr *handle = client->GetVar(ZQTag::v_handle);
    if (e->Test())
        return;
    // A handle that saw errors is declined; without a "decline" to send,
    // nothing is sent.
    StrPtr *answer = handle && client->handles.AnyErrors(handle) ? decline : confirm;
    if (answer)
        client->Confirm(answer);
}

void clientSetPassword(Client *client, Error *e)
{
    StrPtr *data = client->GetVar(ZQTag::v_data, e);
    if (!data || e->Test())
        return;
    client->SetPassword(data); // also clears pipelineReady
    // The password cannot be persisted on every host (never on Unix); the
    // connection keeps it all the same, so that is not worth reporting.
    client->DefinePassword(data->Text(), e);
    e->Clear();
}

void clientProtocol(Client *client, Error *)
{
    if (StrPtr *xfiles = client->GetVar(ZQTag::v_xfiles))
        client->xfiles = xfiles->Atoi();

    StrPtr *level = client->GetVar(ZQTag::v_server2);
    if (!level)
        level = client->GetVar(ZQTag::v_server);
    if (level)
        client->server = level->Atoi();

    client->nocase = client->GetVar(ZQTag::v_nocase) ? 1 : 0;
}

void clientFatalError(Client *client, Error *e)
{
    e->Set(MsgClient::Fatal);
    client->SetError();
    client->GetUi()->HandleError(e);
    client->GotReleased();
}
