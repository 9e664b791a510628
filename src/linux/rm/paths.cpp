// Paths as a process sees them: argv[0] resolved the way it was started,
// and the kernel's " (deleted)" mark.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "rm_layer.h"

// Every piece between separators, empty ones included; no stream, so the
// tool does not pay for locale set-up at start.
std::vector<std::string>
Split(const std::string &text, char separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        pieces.push_back(text.substr(start, end - start));
    pieces.push_back(text.substr(start));
    return pieces;
}

// Collapses "//", "/./" and "dir/.." without looking at the file system.
static std::string
NormalizePath(const std::string &path)
{
    std::vector<std::string> parts;
    for (const std::string &part : Split(path, '/')) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    std::string normal;
    for (const std::string &part : parts)
        normal += "/" + part;
    return normal.empty() ? "/" : normal;
}

// The process's PATH, or the one a shell assumes when there is none.
static std::string
SearchPath(const std::vector<std::string> &environment)
{
    for (const std::string &entry : environment)
        if (entry.compare(0, 5, "PATH=") == 0)
            return entry.substr(5);
    return "/usr/local/bin:/usr/bin:/bin";
}

static std::string
JoinPath(const std::string &dir, const std::string &name)
{
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir).append("/").append(name);
    return path;
}

// argv[0] resolved as it was started: against the working directory when it
// holds a slash, through PATH when not.
std::string
ResolveArgv0(const std::string &argv0, const std::string &cwd,
             const std::vector<std::string> &environment)
{
    if (argv0.find('/') != std::string::npos)
        return argv0[0] == '/' ? argv0 : JoinPath(cwd, argv0);
    for (const std::string &dir : Split(SearchPath(environment), ':')) {
        std::string base = dir.empty() ? cwd : dir[0] == '/' ? dir : JoinPath(cwd, dir);
        std::string candidate = JoinPath(base, argv0);
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            return candidate;
    }
    return "";
}

bool
NamesExecutable(const std::string &candidate, const std::string &executable, dev_t exe_dev,
                ino_t exe_ino)
{
    if (candidate.empty())
        return false;
    if (NormalizePath(candidate) == executable)
        return true;
    char resolved[PATH_MAX];
    if (realpath(candidate.c_str(), resolved) != nullptr && executable == resolved)
        return true;
    struct stat info;
    return stat(candidate.c_str(), &info) == 0 && info.st_dev == exe_dev && info.st_ino == exe_ino;
}

std::string
StripDeleted(const std::string &link, unsigned long nlink, bool *deleted)
{
    static const std::string suffix = " (deleted)";
    *deleted = nlink == 0 && link.size() > suffix.size() &&
               link.compare(link.size() - suffix.size(), suffix.size(), suffix) == 0;
    return *deleted ? link.substr(0, link.size() - suffix.size()) : link;
}
