// Replays inputs through a fuzz target without clang's fuzzer: every file
// named, and every file of every directory named (in name order), is read
// and handed to LLVMFuzzerTestOneInput once. An input that breaks the target
// crashes this program as it would the fuzzer, under the sanitizers too, so
// that each seed corpus runs as an ordinary test.

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fuzzkit.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

static bool ReadFile(const std::string &path, std::string &out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out.clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

static void Collect(const std::string &path, std::vector<std::string> &files)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    {
        std::vector<std::string> names;
        if (DIR *d = opendir(path.c_str()))
        {
            while (dirent *entry = readdir(d))
                if (entry->d_name[0] != '.')
                    names.push_back(entry->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const std::string &name : names)
            Collect(path + "/" + name, files);
        return;
    }
    files.push_back(path);
}

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);

    std::vector<std::string> files;
    for (int i = 1; i < argc; i++)
        Collect(argv[i], files);
    if (files.empty())
    {
        fprintf(stderr, "%s: no inputs to replay\n", argv[0]);
        return 1;
    }

    std::string input;
    for (const std::string &path : files)
    {
        if (!ReadFile(path, input))
        {
            fprintf(stderr, "%s: cannot read %s\n", argv[0], path.c_str());
            return 1;
        }
        // Named first, so that a crash shows which input caused it.
        printf("%s\n", path.c_str());
        fflush(stdout);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
    }
    printf("%zu inputs replayed\n", files.size());
    return 0;
}
