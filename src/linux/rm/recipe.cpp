// Reading what it takes to start a process again as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "proc.h"
#include "rm_layer.h"

// The blank-separated words of a line.
static std::vector<std::string>
Words(const std::string &line)
{
    std::vector<std::string> words;
    for (size_t at = line.find_first_not_of(" \t"); at != std::string::npos;) {
        size_t end = line.find_first_of(" \t", at);
        words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? end : line.find_first_not_of(" \t", end);
    }
    return words;
}

static bool
ParseNumber(const std::string &word, int base, unsigned long *value)
{
    if (word.empty() ||
        word.find_first_not_of(base == 8 ? "01234567" : "0123456789") != std::string::npos)
        return false;
    *value = std::strtoul(word.c_str(), nullptr, base);
    return true;
}

// Uid and Gid lines hold real, effective, saved and file-system ids: the
// real one comes first.
bool
ParseStatusIds(const std::string &status_text, uid_t *uid, gid_t *gid, std::vector<gid_t> *groups,
               mode_t *umask)
{
    bool have_uid = false, have_gid = false, have_groups = false, have_umask = false;
    unsigned long value = 0;
    for (const std::string &line : Split(status_text, '\n')) {
        std::vector<std::string> words = Words(line);
        if (words.empty())
            continue;
        const std::string &key = words[0];
        if (key == "Uid:" && words.size() > 1 && ParseNumber(words[1], 10, &value)) {
            *uid = static_cast<uid_t>(value);
            have_uid = true;
        } else if (key == "Gid:" && words.size() > 1 && ParseNumber(words[1], 10, &value)) {
            *gid = static_cast<gid_t>(value);
            have_gid = true;
        } else if (key == "Groups:") {
            groups->clear();
            for (size_t i = 1; i < words.size() && ParseNumber(words[i], 10, &value); i++)
                groups->push_back(static_cast<gid_t>(value));
            have_groups = true;
        } else if (key == "Umask:" && words.size() > 1 && ParseNumber(words[1], 8, &value)) {
            *umask = static_cast<mode_t>(value);
            have_umask = true;
        }
    }
    return have_uid && have_gid && have_groups && have_umask;
}

std::vector<std::string>
SplitNulList(const std::string &text)
{
    std::vector<std::string> items;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// Where a standard descriptor went, when that was a regular file still
// there: the fallback for a descriptor the kernel would not hand over.
static void
ReadStreamPath(int proc_dir, int fd, StdStream *stream)
{
    std::string name = "fd/" + std::to_string(fd);
    struct stat info;
    if (fstatat(proc_dir, name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode))
        return;
    bool deleted = false;
    std::string path = StripDeleted(ReadLink(name, proc_dir), info.st_nlink, &deleted);
    if (deleted || path.empty() || path[0] != '/')
        return;
    stream->path = path;
    stream->dev = info.st_dev;
    stream->ino = info.st_ino;
    stream->flags = O_WRONLY | O_APPEND;
}

int
TakeStreams(int proc_dir, int, Recipe *recipe)
{
    for (int fd = 1; fd <= 2; fd++)
        ReadStreamPath(proc_dir, fd, &recipe->streams[fd]);
    return 0;
}

int
ReadCommand(int proc_dir, Recipe *recipe)
{
    std::string text;
    if (!ReadFileAt(proc_dir, "cmdline", &text))
        return errno;
    recipe->argv = SplitNulList(text);
    if (!ReadFileAt(proc_dir, "environ", &text))
        return errno;
    recipe->environment = SplitNulList(text);
    struct stat exe;
    if (fstatat(proc_dir, "exe", &exe, 0) != 0)
        return errno;
    recipe->exe_dev = exe.st_dev;
    recipe->exe_ino = exe.st_ino;
    bool deleted = false;
    recipe->exe_path = StripDeleted(ReadLink("exe", proc_dir), exe.st_nlink, &deleted);
    recipe->working_directory = ReadLink("cwd", proc_dir);
    recipe->executable = RelaunchPath(*recipe);
    if (!ReadFileAt(proc_dir, "status", &text))
        return errno;
    if (recipe->exe_path.empty() || recipe->working_directory.empty() ||
        !ParseStatusIds(text, &recipe->uid, &recipe->gid, &recipe->groups, &recipe->umask))
        return EINVAL;
    return 0;
}
