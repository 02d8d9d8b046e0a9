#include "stdhdrs.h"

#include <sys/file.h>

#include <algorithm>

#include "error.h"
#include "msgserver.h"
#include "textfile.h"
#include "workspaces.h"

// clang-format off
const WorkspaceFieldName workspaceFields[WF_COUNT] = {
    {"Client", "client"},
    {"Owner", "Owner"},
    {"Host", "Host"},
    {"MapState", "MapState"},
    {"Update", "Update"},
    {"Access", "Access"},
    {"Root", "Root"},
    {"Description", "Description"},
};
// clang-format on

static int FieldNamed(std::string_view name)
{
    for (int f = 0; f < WF_COUNT; f++)
        if (name == workspaceFields[f].file)
            return f;
    return -1;
}

int WorkspaceFile::Fail(Error *e, const char *name, int line, const std::string &reason)
{
    e->Set(MsgServer::BadLine) << name << line << reason.c_str();
    text.clear();
    records.clear();
    byClient.clear();
    return 0;
}

int WorkspaceFile::Parse(std::string from, const char *name, Error *e)
{
    text = std::move(from);
    records.clear();
    byClient.clear();
    // About one record per hundred bytes of a typical file.
    records.reserve(text.size() / 100 + 1);
    byClient.reserve(text.size() / 100 + 1);

    bool inRecord = false;
    int lineNo = 0;
    for (size_t pos = 0; pos < text.size();)
    {
        size_t nl = text.find('\n', pos);
        size_t next = nl == std::string::npos ? text.size() : nl + 1;
        size_t end = nl == std::string::npos ? text.size() : nl;
        lineNo++;

        size_t first = pos;
        while (first < end && IsBlankByte(text[first]))
            first++;
        size_t last = end;
        while (last > first && IsBlankByte(text[last - 1]))
            last--;

        if (first == last)
        {
            inRecord = false;
            pos = next;
            continue;
        }
        if (text[first] == '#')
        {
            pos = next;
            continue;
        }

        size_t colon = text.find(':', first);
        if (colon == std::string::npos || colon >= last)
            return Fail(e, name, lineNo, "expected a field, 'Name: value'");
        size_t nameEnd = colon;
        while (nameEnd > first && IsBlankByte(text[nameEnd - 1]))
            nameEnd--;
        std::string_view field(text.data() + first, nameEnd - first);
        int f = FieldNamed(field);
        if (f < 0)
            return Fail(e, name, lineNo, "unknown field '" + std::string(field) + "'");

        if (!inRecord)
        {
            records.emplace_back();
            inRecord = true;
        }
        Record &r = records.back();
        if (r.fields[f].start >= 0)
            return Fail(e, name, lineNo,
                        "field '" + std::string(field) + "' given twice in one record");

        size_t value = colon + 1;
        while (value < last && IsBlankByte(text[value]))
            value++;
        r.fields[f].start = (int)value;
        r.fields[f].length = (int)(last - value);
        r.end = (int)next;

        if (f == WF_CLIENT)
        {
            std::string_view client(text.data() + value, last - value);
            if (!byClient.emplace(client, (int)records.size() - 1).second)
                return Fail(e, name, lineNo,
                            "workspace '" + std::string(client) + "' is defined twice");
        }
        pos = next;
    }
    return 1;
}

int WorkspaceFile::Get(int i, WorkspaceFieldId f, StrRef &value) const
{
    const Span &s = records[i].fields[f];
    if (s.start < 0)
        return 0;
    value.Set(text.data() + s.start, s.length);
    return 1;
}

int WorkspaceFile::Fields(int i, WorkspaceFieldId order[WF_COUNT]) const
{
    const Record &r = records[i];
    int count = 0;
    for (int f = 0; f < WF_COUNT; f++)
        if (r.fields[f].start >= 0)
            order[count++] = (WorkspaceFieldId)f;
    std::sort(order, order + count, [&r](WorkspaceFieldId a, WorkspaceFieldId b) {
        return r.fields[a].start < r.fields[b].start;
    });
    return count;
}

int WorkspaceFile::Find(const std::string &client) const
{
    auto it = byClient.find(client);
    return it == byClient.end() ? -1 : it->second;
}

std::string WorkspaceFile::WithMapState(int i, const std::string &value) const
{
    const Record &r = records[i];
    const Span &s = r.fields[WF_MAPSTATE];
    std::string out;
    out.reserve(text.size() + value.size() + 16);
    if (s.start >= 0)
    {
        out.append(text, 0, s.start);
        if (s.length == 0 && s.start > 0 && text[s.start - 1] == ':')
            out += ' ';
        out += value;
        out.append(text, s.start + s.length, std::string::npos);
        return out;
    }
    out.append(text, 0, r.end);
    if (r.end > 0 && text[r.end - 1] != '\n')
        out += '\n';
    out += std::string(workspaceFields[WF_MAPSTATE].file) + ": " + value + "\n";
    out.append(text, r.end, std::string::npos);
    return out;
}

int WorkspaceStore::Load(WorkspaceFile &file, Error *e)
{
    // Writers replace the file by renaming, so a plain read sees one whole
    // version of it without taking the lock.
    std::string text;
    if (!ReadTextFile(path.c_str(), text, e))
        return 0;
    return file.Parse(std::move(text), path.c_str(), e);
}

// Opens the file and locks it exclusively. A writer that was waiting for the
// lock while another replaced the file holds a lock on the old version, so
// it checks that the name still leads to what it locked and starts over if
// not. Every time round, another writer has completed an update, so the
// loop ends once the others are done at the latest.
int WorkspaceStore::LockCurrent(ScopedFd &fd, Error *e)
{
    for (;;)
    {
        fd.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.Get() < 0)
        {
            e->Sys("open", path.c_str());
            return 0;
        }
        int rc;
        do
            rc = flock(fd.Get(), LOCK_EX);
        while (rc < 0 && errno == EINTR);
        if (rc < 0)
        {
            e->Sys("flock", path.c_str());
            return 0;
        }
        struct stat held, named;
        if (fstat(fd.Get(), &held) < 0)
        {
            e->Sys("stat", path.c_str());
            return 0;
        }
        if (stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            return 1;
    }
}

static int WriteAll(int fd, const std::string &text)
{
    const char *p = text.data();
    size_t left = text.size();
    while (left)
    {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        p += n;
        left -= (size_t)n;
    }
    return 1;
}

// Writes `text` to a new file beside the old one and renames it into place.
int WorkspaceStore::Replace(const std::string &text, mode_t mode, Error *e)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = dir + "." + base + ".XXXXXX";

    ScopedFd fd(mkostemp(&temp[0], O_CLOEXEC));
    if (fd.Get() < 0)
    {
        e->Sys("mkstemp", temp.c_str());
        return 0;
    }
    const char *failed = nullptr;
    if (!WriteAll(fd.Get(), text))
        failed = "write";
    else if (fchmod(fd.Get(), mode & 07777) < 0)
        failed = "chmod";
    else if (fsync(fd.Get()) < 0)
        failed = "fsync";
    else if (rename(temp.c_str(), path.c_str()) < 0)
        failed = "rename";
    if (failed)
    {
        e->Sys(failed, temp.c_str());
        unlink(temp.c_str());
        return 0;
    }
    return 1;
}

int WorkspaceStore::SetMapState(const std::string &client, const std::string &value, Error *e)
{
    ScopedFd fd;
    std::string text;
    WorkspaceFile file;
    struct stat st;
    if (!LockCurrent(fd, e) || !ReadTextFd(fd.Get(), path.c_str(), text, e) ||
        !file.Parse(std::move(text), path.c_str(), e) || fstat(fd.Get(), &st) < 0)
    {
        e->Set(MsgServer::UpdateFailed) << client.c_str();
        return -1;
    }

    int i = file.Find(client);
    if (i < 0)
        return 0;
    StrRef current;
    if (file.Get(i, WF_MAPSTATE, current) && std::string(current.Text(), current.Length()) == value)
        return 1;

    if (!Replace(file.WithMapState(i, value), st.st_mode, e))
    {
        e->Set(MsgServer::WriteFile) << path.c_str();
        e->Set(MsgServer::UpdateFailed) << client.c_str();
        return -1;
    }
    return 1;
}
