// A folder of a test's own, removed with everything in it. Header only: the
// test programs that use it link different sets of helpers.
#ifndef CYCLEWRIGHT_TESTS_TEMP_DIR_H
#define CYCLEWRIGHT_TESTS_TEMP_DIR_H

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

// PREFIX-XXXXXX as mkdtemp makes it, then open for every user to enter,
// for the tests that run something as another user; empty, with errno
// set, when it could not be made.
inline std::string
MakeTempDir(const std::string &prefix)
{
    std::string path = prefix + "-XXXXXX";
    if (mkdtemp(&path[0]) == nullptr)
        return "";
    chmod(path.c_str(), 0755);
    return path;
}

// Links inside are removed, never followed; an empty path is nothing.
inline void
RemoveTempDir(const std::string &path)
{
    std::error_code ignored;
    if (!path.empty())
        std::filesystem::remove_all(path, ignored);
}

// The same for one scope.
struct TempDir {
    const std::string path;

    explicit TempDir(const std::string &prefix) : path(MakeTempDir(prefix)) {}
    ~TempDir() { RemoveTempDir(path); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

#endif
