// MsgSupp: the messages of the support library (subsystem 1): options,
// dictionaries, environment settings, translation and compression. Each entry
// is a constant ErrorId whose text names its placeholders; set it on an Error
// and supply one value per placeholder, in order.
#pragma once

#include "export.h"
#include "error.h"

class KESTRANA_API MsgSupp
{
public:
    static const ErrorId NoTransVar;
    static const ErrorId InvalidDate;
    static const ErrorId TooMany;
    static const ErrorId Invalid;
    static const ErrorId NeedsArg;
    static const ErrorId ExtraArg;
    static const ErrorId WrongArg;
    static const ErrorId Usage;
    static const ErrorId NoParm;
    static const ErrorId NoUnixReg;
    static const ErrorId HidesVar;
    static const ErrorId NoZQConfig;
    static const ErrorId PartialChar;
    static const ErrorId NoTrans;
    static const ErrorId BadOS;
    static const ErrorId Deflate;
    static const ErrorId DeflateEnd;
    static const ErrorId DeflateInit;
    static const ErrorId Inflate;
    static const ErrorId InflateInit;
    static const ErrorId MagicHeader;
    static const ErrorId ConfigNotFile;
    static const ErrorId ConfigTooBig;
    static const ErrorId NotRegularFile;
    static const ErrorId FileLinked;
    static const ErrorId FileNotPrivate;
    static const ErrorId ConfigSkipped;
};
