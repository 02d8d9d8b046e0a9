// MsgOs: operating-system failures and the handle table (subsystem 0). Each
// entry is a constant ErrorId whose text names its placeholders; set it on an
// Error and supply one value per placeholder, in order.
#pragma once

#include "export.h"
#include "error.h"

class KESTRANA_API MsgOs
{
public:
    static const ErrorId Sys;
    static const ErrorId SysUn;
    static const ErrorId TooMany;
    static const ErrorId Deleted;
    static const ErrorId NoSuch;
    static const ErrorId EmptyFork;
};
