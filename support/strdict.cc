#include "stdhdrs.h"

#include <algorithm>
#include <memory>

#include "strdict.h"
#include "error.h"
#include "msgsupp.h"

// Dictionaries and tables grow by this many entries at a time while they are
// small: they hold the variables of one message or record, which are few.
// Once larger they grow by half their size instead, because a message comes
// from a peer that may send millions of variables, and growing by a fixed
// step would copy the entries a number of times quadratic in their count.
static const int kDictGrowth = 10;

// The longest line Load takes; the scan format below spells the same number.
static const int kLoadLineMax = 4096;

// The three entry arrays (views, copies, positional views) share one way of
// growing, finding and removing. An entry type has `name` and `value`.

// Makes room for one more entry. Returns the array it replaced (empty when
// there was none), which the caller keeps until the new entry is stored: the
// name or value being stored may view an entry of this very dictionary (a
// value stored again under another name), and so lie in the old array.
template <typename Entry>
static std::unique_ptr<Entry[]> GrowEntries(Entry *&entries, int &capacity, int count)
{
    if (count < capacity)
        return nullptr;
    int step = std::max(kDictGrowth, capacity / 2);
    Entry *grown = new Entry[capacity + step];
    std::copy(entries, entries + count, grown);
    std::unique_ptr<Entry[]> released(entries);
    entries = grown;
    capacity += step;
    return released;
}

template <typename Entry> static int FindEntry(const Entry *entries, int count, const StrPtr &name)
{
    // Names compare exactly, over their counted bytes (StrPtr ==). For the
    // NUL-terminated names every caller passes this is the C strcmp
    // equality, and it never reads past a view that lacks the NUL.
    for (int i = 0; i < count; ++i)
    {
        if (entries[i].name == name)
            return i;
    }
    return -1;
}

// Remove the first entry of that name, moving the later ones down in order.
template <typename Entry> static void RemoveEntry(Entry *entries, int &count, const StrPtr &name)
{
    int i = FindEntry(entries, count, name);
    if (i < 0)
        return;
    std::copy(entries + i + 1, entries + count, entries + i);
    --count;
}

template <typename Entry>
static int EntryAt(const Entry *entries, int count, int i, StrRef &var, StrRef &val)
{
    if (i < 0 || i >= count)
        return 0;
    var.Set(entries[i].name);
    val.Set(entries[i].value);
    return 1;
}

// StrDict: the convenience layer; everything ends in a V operation.

StrDict::~StrDict() {}

void StrDict::SetVar(const char *var)
{
    VSetVar(StrRef(var), StrRef::Null());
}

void StrDict::SetVar(const char *var, int value)
{
    VSetVar(StrRef(var), StrNum(value));
}

void StrDict::SetVar(const char *var, const char *value)
{
    if (value)
        VSetVar(StrRef(var), StrRef(value));
}

void StrDict::SetVar(const char *var, const StrPtr *value)
{
    if (value)
        VSetVar(StrRef(var), *value);
}

void StrDict::SetVar(const char *var, const StrPtr &value)
{
    VSetVar(StrRef(var), value);
}

void StrDict::SetVar(const StrPtr &var, const StrPtr &value)
{
    VSetVar(var, value);
}

void StrDict::SetVar(const StrPtr &var, int x, const StrPtr &value)
{
    VSetVar(StrVarName(var, x), value);
}

void StrDict::SetVar(const char *var, int x, const StrPtr &value)
{
    VSetVar(StrVarName(var, x), value);
}

void StrDict::SetVar(const char *var, int x, int y, const StrPtr &value)
{
    VSetVar(StrVarName(var, x, y), value);
}

void StrDict::SetVarV(const char *text)
{
    const char *eq = strchr(text, '=');
    if (!eq)
    {
        VSetVar(StrRef(text), StrRef::Null());
        return;
    }

    // The name is handed over as a C string, so it needs its own NUL.
    StrBuf name;
    name.Set(text, (int)(eq - text));
    VSetVar(name, StrRef(eq + 1));
}

void StrDict::SetArgv(int argc, char *const *argv)
{
    SetArgv(argc, static_cast<const char *const *>(argv));
}

void StrDict::SetArgv(int argc, const char *const *argv)
{
    for (int i = 0; i < argc; ++i)
        VSetVar(StrRef::Null(), StrRef(argv[i]));
}

void StrDict::ReplaceVar(const char *var, const char *value)
{
    if (!value)
        return;
    StrRef name(var);

    // The new value is stored before the old entry goes: it may be the text
    // of another variable of this dictionary, which the removal moves. The
    // old entry is then still the first of that name.
    bool replaces = VGetVar(name) != nullptr;
    VSetVar(name, StrRef(value));
    if (replaces)
        VRemoveVar(name);
}

void StrDict::RemoveVar(const char *var)
{
    VRemoveVar(StrRef(var));
}

StrPtr *StrDict::GetVar(const char *var)
{
    return VGetVar(StrRef(var));
}

StrPtr *StrDict::GetVar(const StrPtr &var)
{
    return VGetVar(var);
}

StrPtr *StrDict::GetVar(const StrPtr &var, int x)
{
    return VGetVar(StrVarName(var, x));
}

StrPtr *StrDict::GetVar(const StrPtr &var, int x, int y)
{
    return VGetVar(StrVarName(var, x, y));
}

StrPtr *StrDict::GetVar(const char *var, Error *e)
{
    StrRef name(var);
    StrPtr *value = VGetVar(name);
    if (!value)
        VSetError(name, e);
    return value;
}

int StrDict::GetVar(int i, StrRef &var, StrRef &val)
{
    return VGetVarX(i, var, val);
}

int StrDict::Save(FILE *out)
{
    StrRef var, val;
    StrBuf line;
    for (int i = 0; out && GetVar(i, var, val); ++i)
    {
        line.Clear();
        line << var << "=" << val << "\n";
        if (fwrite(line.Text(), 1, line.Length(), out) != (size_t)line.Length())
            break;
    }
    return 1;
}

int StrDict::Load(FILE *in)
{
    StrBuf name, value;
    char line[kLoadLineMax + 1];

    while (in)
    {
        // Takes at most kLoadLineMax characters and leaves the newline (or
        // the rest of an over-long line) in the stream.
        int got = fscanf(in, "%4096[^\n]", line);
        if (got == EOF)
            break;
        if (got == 0)
            line[0] = '\0';

        // Consume the newline; an over-long line is cut at kLoadLineMax
        // characters and its rest skipped, so that no part of a long value
        // can be read as a variable of its own.
        int c;
        while ((c = getc(in)) != '\n' && c != EOF)
            ;

        const char *eq = strchr(line, '=');
        if (line[0] != '#' && eq)
        {
            name.Set(line, (int)(eq - line));
            value.Set(eq + 1);
            VSetVar(name, value);
        }
        if (c == EOF)
            break;
    }
    return 1;
}

void StrDict::VSetVar(const StrPtr &, const StrPtr &) {}

void StrDict::VRemoveVar(const StrPtr &) {}

int StrDict::VGetVarX(int, StrRef &, StrRef &)
{
    return 0;
}

void StrDict::VSetError(const StrPtr &var, Error *e)
{
    if (e)
        e->Set(MsgSupp::NoParm) << var;
}

// StrVarName

StrVarName::StrVarName(const StrPtr &name, int x)
{
    Compose(name.Text(), name.Length(), x, nullptr);
}

StrVarName::StrVarName(const StrPtr &name, int x, int y)
{
    Compose(name.Text(), name.Length(), x, &y);
}

StrVarName::StrVarName(const char *name, int x)
{
    Compose(name, (int)strlen(name), x, nullptr);
}

StrVarName::StrVarName(const char *name, int x, int y)
{
    Compose(name, (int)strlen(name), x, &y);
}

StrVarName::StrVarName(const StrVarName &s) : StrRef()
{
    *this = s;
}

StrVarName &StrVarName::operator=(const StrVarName &s)
{
    memcpy(varName, s.varName, sizeof(varName));
    Set(varName, s.Length());
    return *this;
}

// Append up to len bytes of text at offset `at` of the name, keeping room for
// the NUL; returns the new offset. A composed name that does not fit is cut
// at MaxName - 1 characters rather than written past the array.
static int PutName(char *name, int at, const char *text, int len)
{
    int room = StrVarName::MaxName - 1 - at;
    if (len > room)
        len = room;
    if (len > 0)
    {
        memcpy(name + at, text, len);
        at += len;
    }
    return at;
}

void StrVarName::Compose(const char *name, int len, int x, const int *y)
{
    // The name counts up to its first NUL, as a C string copy would.
    const char *nul = (const char *)memchr(name, '\0', len);
    if (nul)
        len = (int)(nul - name);

    int at = PutName(varName, 0, name, len);
    StrNum nx(x);
    at = PutName(varName, at, nx.Text(), nx.Length());
    if (y)
    {
        StrNum ny(*y);
        at = PutName(varName, at, ",", 1);
        at = PutName(varName, at, ny.Text(), ny.Length());
    }
    varName[at] = '\0';
    Set(varName, at);
}

// StrPtrDict

StrPtrDict::StrPtrDict() : entries(nullptr), capacity(0), count(0) {}

StrPtrDict::~StrPtrDict()
{
    delete[] entries;
}

StrPtr *StrPtrDict::VGetVar(const StrPtr &var)
{
    int i = FindEntry(entries, count, var);
    return i < 0 ? nullptr : &entries[i].value;
}

void StrPtrDict::VSetVar(const StrPtr &var, const StrPtr &val)
{
    auto released = GrowEntries(entries, capacity, count);
    entries[count].name.Set(var);
    entries[count].value.Set(val);
    ++count;
}

void StrPtrDict::VRemoveVar(const StrPtr &var)
{
    RemoveEntry(entries, count, var);
}

int StrPtrDict::VGetVarX(int i, StrRef &var, StrRef &val)
{
    return EntryAt(entries, count, i, var, val);
}

// StrBufDict

StrBufDict::StrBufDict() : entries(nullptr), capacity(0), count(0) {}

StrBufDict::StrBufDict(StrDict &src) : StrBufDict()
{
    Set(src);
}

StrBufDict::StrBufDict(const StrBufDict &src) : StrBufDict()
{
    Set(const_cast<StrBufDict &>(src));
}

StrBufDict::~StrBufDict()
{
    delete[] entries;
}

StrBufDict &StrBufDict::operator=(StrDict &src)
{
    Set(src);
    return *this;
}

StrBufDict &StrBufDict::operator=(const StrBufDict &src)
{
    Set(const_cast<StrBufDict &>(src));
    return *this;
}

void StrBufDict::Release()
{
    delete[] entries;
    entries = nullptr;
    capacity = 0;
    count = 0;
}

void StrBufDict::Set(StrDict &src)
{
    // Copying from itself would read entries just released.
    if (&src == this)
        return;

    Release();
    StrRef var, val;
    for (int i = 0; src.GetVar(i, var, val); ++i)
        SetVar(var.Text(), val.Text());
}

StrPtr *StrBufDict::VGetVar(const StrPtr &var)
{
    int i = FindEntry(entries, count, var);
    return i < 0 ? nullptr : &entries[i].value;
}

void StrBufDict::VSetVar(const StrPtr &var, const StrPtr &val)
{
    auto released = GrowEntries(entries, capacity, count);
    entries[count].name.Set(var);
    entries[count].value.Set(val);
    ++count;
}

void StrBufDict::VRemoveVar(const StrPtr &var)
{
    RemoveEntry(entries, count, var);
}

int StrBufDict::VGetVarX(int i, StrRef &var, StrRef &val)
{
    return EntryAt(entries, count, i, var, val);
}

// StrPtrTable

StrPtrTable::StrPtrTable() : entries(nullptr), capacity(0), count(0) {}

StrPtrTable::~StrPtrTable()
{
    delete[] entries;
}

void StrPtrTable::SetVar(const StrPtr &value)
{
    auto released = GrowEntries(entries, capacity, count);
    entries[count++].Set(value);
}
