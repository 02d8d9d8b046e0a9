// MsgClient: the messages of the client layer (subsystem 8). Each entry is
// a constant ErrorId whose text names its placeholders; set it on an Error
// and supply one value per placeholder, in order.
#pragma once

#include "export.h"
#include "error.h"

class KESTRANA_API MsgClient
{
public:
    static const ErrorId Connect;
    static const ErrorId Fatal;
    static const ErrorId BadFlag;
    static const ErrorId ClobberFile;
    static const ErrorId MkDir;
    static const ErrorId Eof;
    static const ErrorId CantEdit;
    static const ErrorId NoMerger;
    static const ErrorId ToolServer2;
    static const ErrorId ToolServer;
    static const ErrorId ToolCmdCreate;
    static const ErrorId ToolCmdSend;
    static const ErrorId Memory;
    static const ErrorId CantFindApp;
    static const ErrorId BadSignature;
    static const ErrorId BadTimeout;
    static const ErrorId UnknownCharset;
    static const ErrorId ConnectCheck;
    static const ErrorId ConnectFailed;
};
