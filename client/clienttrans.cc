// The character-set side of the connection.
//
// SetTrans installs the converters and translating dictionaries that let a
// connection speak Unicode to the server while the terminal (output), file
// content, file names and edited forms (dialog) use local character sets.
// Kinds of text that share a set share the objects: one TransDict can be
// both `translated` and `transfname`, and the dialog converters can be the
// content converters themselves. Release therefore goes by identity, never
// by field, so that nothing is deleted twice.

#include "stdhdrs.h"

#include "charcvt.h"
#include "client.h"
#include "enviro.h"
#include "filesys.h"
#include "transdict.h"

// As an argument of SetTrans: "the code of another argument".
static const int kDefaultCode = -2;

// Codes that never need a converter: no conversion, and UTF-8 already.
static bool NeedsNoCvt(int code)
{
    return code == CharSetCvt::CS_NONE || code == CharSetCvt::CS_UTF8;
}

static CharSetCvt *FromUtf8(int code)
{
    return CharSetCvt::FindCvt(CharSetCvt::CS_UTF8, (CharSetCvt::CharSet)code);
}

void Client::SetTrans(int output, int content, int fnames, int dialog)
{
    if (dialog == kDefaultCode)
        dialog = output;
    if (content == kDefaultCode)
        content = output;
    if (fnames == kDefaultCode)
        fnames = content;

    // Each call starts from no translation: what an earlier call installed
    // is released (not left to leak, nor left active for a kind of text the
    // new codes do not convert). Not to be called from inside a callback of
    // this connection, whose variables may be read through `translated`.
    DeleteConverters();

    unicode = 1;
    FileSys::SetCharSet(fnames);

    // The working directory and the configuration found from it may read
    // differently in the new character set.
    Set(CS_CWD, (const StrPtr *)nullptr);

    CharSetCvt *c;
    if ((unsigned)output > (unsigned)CharSetCvt::CS_UTF8 && (c = FromUtf8(output)))
    {
        translated = new TransDict(this, c);
        if (fnames == output)
            transfname = translated;
        if (content == output)
        {
            contentToLocal = c->Clone();
            contentToServer = c->ReverseCvt();
        }
        if (dialog == output)
        {
            dialogToLocal = contentToLocal;
            dialogToServer = contentToServer;
        }
    }

    if (!NeedsNoCvt(content) && content != output && (c = FromUtf8(content)))
    {
        contentToLocal = c;
        contentToServer = c->ReverseCvt();
        if (dialog == content)
        {
            dialogToLocal = contentToLocal;
            dialogToServer = contentToServer;
        }
        if (fnames == content)
            transfname = new TransDict(this, contentToLocal->Clone());
    }

    if (!NeedsNoCvt(dialog) && dialog != content && dialog != output && (c = FromUtf8(dialog)))
    {
        dialogToLocal = c;
        dialogToServer = c->ReverseCvt();
        if (fnames == dialog)
            transfname = new TransDict(this, dialogToLocal->Clone());
    }

    if (!NeedsNoCvt(fnames) && fnames != dialog && fnames != content && fnames != output &&
        (c = FromUtf8(fnames)))
        transfname = new TransDict(this, c);
}

void Client::DeleteConverters()
{
    // `transfname` may be `translated` itself.
    if (transfname != this && transfname != translated)
        delete transfname;
    if (translated != this)
        delete translated;
    translated = this;
    transfname = this;

    // The dialog converters are either their own or the content ones.
    if (dialogToLocal != contentToLocal)
        delete dialogToLocal;
    if (dialogToServer != contentToServer)
        delete dialogToServer;
    delete contentToLocal;
    delete contentToServer;
    contentToLocal = contentToServer = dialogToLocal = dialogToServer = nullptr;
}
