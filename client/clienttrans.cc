// The character-set seam of the connection.
//
// SetTrans installs the converters and translating dictionaries that let a
// connection speak Unicode to the server while the terminal, file content,
// file names and edited forms use local character sets. The converter
// installation lives in this file; until it is built, a connection
// translates nothing: `translated` and `transfname` stay the connection
// itself, no converter exists and no command carries "unicode", so the
// server is never told that this client converts.

#include "stdhdrs.h"

#include "client.h"

void Client::SetTrans(int output, int content, int fnames, int dialog)
{
    (void)output;
    (void)content;
    (void)fnames;
    (void)dialog;
}

void Client::DeleteConverters()
{
    // Nothing to release while SetTrans installs no converter. Once it does,
    // this releases them without releasing a shared one twice: the dialog
    // converters may be the content converters themselves.
}
