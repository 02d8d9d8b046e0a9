// zqd --export on a database whose table b-tree has been put out of order
// (the schema is still the server's, so the file passes its check): the
// listing must end, with an error, instead of listing rows again and again.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tempdir.h"
#include "zqdharness.h"

namespace
{

const int Rows = 600;

// Reads a SQLite varint at `p`; `len` gets its size in bytes.
uint64_t Varint(const unsigned char *p, int *len)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
    {
        v = (v << 7) | (p[i] & 0x7f);
        if (!(p[i] & 0x80))
        {
            *len = i + 1;
            return v;
        }
    }
    *len = 9;
    return (v << 8) | p[8];
}

// Gives the row with id `from` (a two-byte varint in the file) the id 1
// instead, in place, so that the table's leaf cells are no longer in
// order. False when no such cell was found.
bool MisorderRow(const std::string &path, uint64_t from)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (file.size() < 100)
        return false;
    size_t pageSize = (file[16] << 8) | file[17];
    if (pageSize == 1)
        pageSize = 65536;
    bool done = false;
    for (size_t page = 0; !done && (page + 1) * pageSize <= file.size(); page++)
    {
        size_t base = page * pageSize, header = base + (page == 0 ? 100 : 0);
        if (file[header] != 0x0D) // a leaf page of a table
            continue;
        int cells = (file[header + 3] << 8) | file[header + 4];
        for (int c = 0; c < cells && !done; c++)
        {
            size_t cell = base + ((file[header + 8 + 2 * c] << 8) | file[header + 9 + 2 * c]);
            int len;
            Varint(&file[cell], &len);
            size_t rowid = cell + len;
            if (Varint(&file[rowid], &len) == from && len == 2)
            {
                // 0x80 0x01 is 1 written in two bytes: nothing else moves.
                file[rowid] = 0x80;
                file[rowid + 1] = 0x01;
                done = true;
            }
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *)file.data(), (std::streamsize)file.size());
    return done && out.good();
}

TEST(ZqdDamaged, ExportOfRowsOutOfOrderEndsWithAnError)
{
    TempDir dir;
    std::string text;
    for (int i = 1; i <= Rows; i++)
        text += "Client: ws" + std::to_string(i) + "\nOwner: o\n\n";
    dir.Write("ws.txt", text);
    ImportWorkspaces(ZQD_PATH, dir.File("ws.db"), dir.File("ws.txt"));
    ASSERT_TRUE(MisorderRow(dir.File("ws.db"), 512));

    // A listing that never ends is stopped by the timeout, and by the file
    // size limit before it fills the disk.
    ProgramResult r = RunProgram(
        {"/bin/sh", "-c", "ulimit -f 10000; exec timeout 60 \"$0\" -d ws.db --export", ZQD_PATH},
        {"PATH=/usr/bin:/bin"}, dir.Path());
    EXPECT_EQ(r.err, "zqd: Database " + std::string("ws.db") +
                         ": rows out of order; the file is damaged.\n");
    EXPECT_EQ(r.status, 2);
    // What came before the fault is listed once.
    size_t records = 0;
    for (size_t at = 0; (at = r.out.find("Client: ", at)) != std::string::npos; at++)
        records++;
    EXPECT_EQ(records, 511u);
}

} // namespace
