// Paths as a process sees them: argv[0] resolved the way it was started,
// the kernel's " (deleted)" mark, and a script's "#!" line.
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

std::string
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

std::string
BaseName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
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
    if (argv0.empty())
        return "";
    for (const std::string &dir : Split(SearchPath(environment), ':')) {
        std::string base = dir.empty() ? cwd : dir[0] == '/' ? dir : JoinPath(cwd, dir);
        std::string candidate = JoinPath(base, argv0);
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            return candidate;
    }
    return "";
}

// A rewritten title names no file, or one of another name. A deploy that
// replaced the file or switched a directory above it leaves a path that
// now leads to an executable of the same name.
bool
NamesExecutable(const std::string &candidate, const std::string &executable, dev_t exe_dev,
                ino_t exe_ino)
{
    if (candidate.empty() || executable.empty())
        return false;
    std::string normal = NormalizePath(candidate);
    if (normal == executable)
        return true;
    char resolved[PATH_MAX];
    if (realpath(candidate.c_str(), resolved) != nullptr && executable == resolved)
        return true;
    struct stat info;
    if (stat(candidate.c_str(), &info) != 0)
        return false;
    if (info.st_dev == exe_dev && info.st_ino == exe_ino)
        return true;
    return S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0 &&
           BaseName(normal) == BaseName(executable);
}

std::string
StripDeleted(const std::string &link, unsigned long nlink, bool *deleted)
{
    static const std::string suffix = " (deleted)";
    *deleted = nlink == 0 && link.size() > suffix.size() &&
               link.compare(link.size() - suffix.size(), suffix.size(), suffix) == 0;
    return *deleted ? link.substr(0, link.size() - suffix.size()) : link;
}

// As execve(2) reads it: "#!", blanks, the interpreter up to a blank, and
// the rest of the line without its outer blanks as one option.
bool
ParseInterpreterLine(const std::string &head, std::string *interpreter, std::string *option)
{
    if (head.compare(0, 2, "#!") != 0)
        return false;
    size_t stop = head.find_first_of(std::string("\n\0", 2), 2);
    std::string line = head.substr(2, stop == std::string::npos ? stop : stop - 2);
    const char *blanks = " \t";
    size_t start = line.find_first_not_of(blanks);
    if (start == std::string::npos)
        return false;
    size_t end = line.find_first_of(blanks, start);
    *interpreter = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    option->clear();
    size_t rest = end == std::string::npos ? end : line.find_first_not_of(blanks, end);
    if (rest != std::string::npos)
        *option = line.substr(rest, line.find_last_not_of(blanks) + 1 - rest);
    return true;
}

std::string
RelaunchPath(const Recipe &recipe)
{
    return recipe.exe_path;
}
