// What the relaunch will load, gathered as paths and then each walked as
// the process would reach it. A compiled program's arguments are its data;
// an interpreter's may name code, and options cannot be told from their
// values in general, so every word that could name a file counts.
#include "loads.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "interpreters.h"
#include "paths.h"
#include "proc.h"
#include "recipe.h"
#include "refusal.h"
#include "trust.h"

namespace {

// One path the relaunch may load from. A folder's own entries count too:
// a library or module planted there by its owner would be loaded.
struct Need {
    std::string path;
    bool folder = false;
    std::string from; // for the log: "argument 2", "LD_PRELOAD"
};

struct Needs {
    std::vector<Need> list;
    std::set<std::string> seen;
    std::string unexpandable; // a variable whose '$' words cannot be expanded here
};

// A folder with more entries than this is not read through: refused.
const size_t most_entries = 20000;

void
Add(Needs *needs, const std::string &path, bool folder, const std::string &from)
{
    if (path.empty() || !needs->seen.insert(path + (folder ? "/" : "")).second)
        return;
    needs->list.push_back({path, folder, from});
}

std::vector<std::string>
SplitAny(const std::string &text, const char *separators)
{
    std::vector<std::string> items;
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find_first_of(separators, at);
        end = end == std::string::npos ? text.size() : end;
        items.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return items;
}

std::string
Below(const std::string &folder, const std::string &name)
{
    std::string path = folder;
    path += '/';
    path += name;
    return path;
}

std::string
FolderOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A word's text that could name a file: an option's value after its
// first '=', or glued to a one-letter option (-I/usr/lib); the whole of
// anything else. Each piece between characters no path needs counts
// too, for code (sh -c "cd /srv/x && ./run") and lists (a:b, -x=/y,z).
void
AddWord(Needs *needs, const std::string &word, const std::string &from)
{
    std::string text = word;
    if (word.size() > 1 && word[0] == '-') {
        size_t equals = word.find('=');
        if (equals != std::string::npos)
            text = word.substr(equals + 1);
        else if (word[1] != '-' && word.size() > 2)
            text = word.substr(2);
        else
            return;
    }
    if (text == "-")
        return;
    Add(needs, text, false, from);
    for (const std::string &piece : SplitAny(text, " \t\n:=,;'\"()`<>|&$"))
        Add(needs, piece, false, from);
}

// Python puts the script's folder first on its module path, or the
// working directory for -c, -m, "-" or none. Its options with a value
// are -W and -X (and --check-hash-based-pycs); -c and -m end them.
std::string
PythonModuleFolder(const std::vector<std::string> &argv, size_t from)
{
    for (size_t i = from; i < argv.size(); i++) {
        const std::string &word = argv[i];
        if (word == "--")
            return i + 1 < argv.size() ? FolderOf(argv[i + 1]) : ".";
        if (word == "-" || word.empty() || word[0] != '-')
            return word == "-" || word.empty() ? "." : FolderOf(word);
        if (word == "--check-hash-based-pycs") {
            i++;
            continue;
        }
        if (word[1] == '-')
            continue;
        for (size_t k = 1; k < word.size(); k++) {
            if (word[k] == 'c' || word[k] == 'm')
                return ".";
            if (word[k] == 'W' || word[k] == 'X') {
                i += k + 1 == word.size() ? 1u : 0u;
                break;
            }
        }
    }
    return ".";
}

// A file opened through the process's root: the first bytes of it.
std::string
HeadIn(const Recipe &recipe, const std::string &path)
{
    if (recipe.root_fd < 0)
        return ReadHead(path);
    int fd = OpenInRoot(recipe.root_fd, path, true, false);
    if (fd < 0)
        return "";
    std::string head = ReadHead("/proc/self/fd/" + std::to_string(fd));
    close(fd);
    return head;
}

std::string
InItsWorkingDirectory(const Recipe &recipe, const std::string &path)
{
    return path[0] == '/' ? path : recipe.working_directory + "/" + path;
}

// A "#!" line made the kernel run this executable for a script named in
// argv[1], or in argv[2] after the line's one option.
bool
RanThroughInterpreterLine(const Recipe &recipe)
{
    for (size_t at = 1; at <= 2 && at < recipe.argv.size(); at++) {
        if (recipe.argv[at].empty())
            continue;
        std::string interpreter, option;
        if (!ParseInterpreterLine(HeadIn(recipe, InItsWorkingDirectory(recipe, recipe.argv[at])),
                                  &interpreter, &option))
            continue;
        struct stat info;
        bool found = recipe.root_fd >= 0
                         ? StatInRoot(recipe.root_fd, interpreter, true, false, &info)
                         : stat(interpreter.c_str(), &info) == 0;
        if (found && info.st_dev == recipe.exe_dev && info.st_ino == recipe.exe_ino)
            return true;
    }
    return false;
}

// Every argument of an interpreter, and for Python the folder its module
// path begins with. False for a compiled program.
bool
AddInterpreterWords(const Recipe &recipe, Needs *needs)
{
    Language language = Language::Other;
    std::string real = recipe.exec_by_path ? recipe.interpreter : recipe.exe_path;
    bool named = InterpreterNamed(real, recipe.argv.empty() ? "" : recipe.argv[0], &language);
    if (!named && !recipe.exec_by_path && !RanThroughInterpreterLine(recipe))
        return false;
    if (recipe.exec_by_path)
        Add(needs, recipe.interpreter, false, "the interpreter its \"#!\" line names");
    for (size_t i = 1; i < recipe.argv.size(); i++)
        AddWord(needs, recipe.argv[i], "argument " + std::to_string(i));
    if (language == Language::Python) {
        std::string folder =
            recipe.exec_by_path ? FolderOf(recipe.executable) : PythonModuleFolder(recipe.argv, 1);
        Add(needs, folder, true, "the first folder of Python's module path");
    }
    return true;
}

std::string
Variable(const std::vector<std::string> &environment, const std::string &name)
{
    for (const std::string &entry : environment)
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    return "";
}

// The first bytes of an ELF file: its machine and the loader it names.
bool
ReadLoaderOf(int fd, uint16_t *machine, std::string *loader)
{
    Elf64_Ehdr header;
    if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::string(reinterpret_cast<const char *>(header.e_ident), 4) != ELFMAG ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr))
        return false;
    *machine = header.e_machine;
    for (unsigned i = 0; i < header.e_phnum && i < 64; i++) {
        Elf64_Phdr entry;
        off_t at = static_cast<off_t>(header.e_phoff + i * sizeof entry);
        if (pread(fd, &entry, sizeof entry, at) != static_cast<ssize_t>(sizeof entry))
            return false;
        if (entry.p_type != PT_INTERP || entry.p_filesz == 0 || entry.p_filesz > 256)
            continue;
        std::string name(entry.p_filesz, '\0');
        if (pread(fd, &name[0], name.size(), static_cast<off_t>(entry.p_offset)) !=
            static_cast<ssize_t>(name.size()))
            return false;
        *loader = name.substr(0, name.find('\0'));
        return true;
    }
    return false;
}

// How the program's own loader would expand $ORIGIN, $LIB and $PLATFORM.
// Known only where that loader is the tool's own (same file name and
// machine, in the same root): $PLATFORM is then the kernel's word for
// this machine, and $LIB the folder the tool's own C library came from,
// with the usual "lib" and "lib64" checked as well, as no interface says
// which one the loader was built with.
struct LoaderWords {
    bool known = false;
    std::string origin;
    std::vector<std::string> libs;
};

int
OpenForReading(const std::string &path)
{
    return open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

bool
LoaderOfFile(const std::string &path, uint16_t *machine, std::string *loader)
{
    int fd = OpenForReading(path);
    bool read = fd >= 0 && ReadLoaderOf(fd, machine, loader);
    if (fd >= 0)
        close(fd);
    return read;
}

// The file the kernel will load: the new "#!" line's interpreter, or the
// held executable. Its canonical path, as the loader takes $ORIGIN from.
std::string
LoadedProgram(const Recipe &recipe)
{
    if (recipe.exec_by_path)
        return recipe.interpreter;
    return "/proc/self/fd/" + std::to_string(recipe.exe_fd);
}

// The kernel's word for this machine, as the loader's $PLATFORM and its
// platform folders read it; the tool runs on the machine it checks.
std::string
Platform()
{
    // The kernel hands the string's address as a number.
    const char *platform = reinterpret_cast<const char *>( // NOLINT(performance-no-int-to-ptr)
        getauxval(AT_PLATFORM));
    return platform == nullptr ? "" : platform;
}

LoaderWords
ReadLoaderWords(const Recipe &recipe)
{
    LoaderWords words;
    uint16_t machine = 0, own_machine = 0;
    std::string loader, own_loader;
    std::string program = LoadedProgram(recipe);
    if (recipe.root_fd >= 0 || !LoaderOfFile(program, &machine, &loader) ||
        !LoaderOfFile("/proc/self/exe", &own_machine, &own_loader) || machine != own_machine ||
        loader != own_loader)
        return words;
    char canonical[PATH_MAX];
    if (realpath(program.c_str(), canonical) == nullptr)
        return words;
    Dl_info library;
    if (Platform().empty() || dladdr(reinterpret_cast<void *>(&getauxval), &library) == 0 ||
        library.dli_fname == nullptr || library.dli_fname[0] != '/')
        return words;
    words.origin = FolderOf(canonical);
    words.libs = {FolderOf(library.dli_fname).substr(1), "lib", "lib64"};
    words.known = true;
    return words;
}

// The name at text[at] after a '$', plain or in braces; its length.
size_t
TokenAt(const std::string &text, size_t at, const std::string &name)
{
    if (text.compare(at + 1, name.size(), name) == 0)
        return name.size() + 1;
    if (text.compare(at + 1, name.size() + 2, "{" + name + "}") == 0)
        return name.size() + 3;
    return 0;
}

// Each expansion of a loader entry: $LIB may stand for more than one
// folder. A '$' of no known word stays, as the loader leaves it.
std::vector<std::string>
Expand(const std::string &entry, const LoaderWords &words)
{
    std::vector<std::string> done = {""};
    for (size_t at = 0; at < entry.size();) {
        std::vector<std::string> options;
        size_t length = 0;
        if (entry[at] == '$') {
            if ((length = TokenAt(entry, at, "ORIGIN")) != 0)
                options = {words.origin};
            else if ((length = TokenAt(entry, at, "PLATFORM")) != 0)
                options = {Platform()};
            else if ((length = TokenAt(entry, at, "LIB")) != 0)
                options = words.libs;
        }
        if (length == 0) {
            options = {entry.substr(at, 1)};
            length = 1;
        }
        std::vector<std::string> next;
        for (const std::string &head : done)
            for (const std::string &option : options)
                next.push_back(head + option);
        done = next;
        at += length;
    }
    return done;
}

// The entries of a folder held as O_PATH; nullptr when it cannot be read.
DIR *
OpenListing(int folder)
{
    int fd = folder >= 0 ? openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    DIR *listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (listing == nullptr && fd >= 0)
        close(fd);
    return listing;
}

// The names in a folder, read through the process's root; none where it
// cannot be opened.
std::vector<std::string>
NamesIn(const Recipe &recipe, const std::string &path)
{
    std::vector<std::string> names;
    Walk walk;
    DIR *listing =
        WalkPath(path, recipe.uid, &walk, recipe.root_fd) == 0 ? OpenListing(walk.fd) : nullptr;
    CloseWalk(&walk);
    if (listing == nullptr)
        return names;
    for (struct dirent *entry; (entry = readdir(listing)) != nullptr;)
        if (entry->d_name[0] != '.' && names.size() < most_entries)
            names.emplace_back(entry->d_name);
    closedir(listing);
    return names;
}

// The folders the loader looks in below a library folder before the
// folder itself: glibc-hwcaps/*, and tls and the platform's name, nested.
void
AddLibraryFolder(const Recipe &recipe, Needs *needs, const std::string &folder,
                 const std::string &platform, const std::string &from, int depth = 0)
{
    Add(needs, folder, true, from);
    if (depth == 3)
        return;
    std::vector<std::string> below = {"tls"};
    if (!platform.empty())
        below.push_back(platform);
    if (depth == 0)
        below.push_back("glibc-hwcaps");
    for (const std::string &name : below) {
        std::string path = Below(folder, name);
        if (name == "glibc-hwcaps") {
            Add(needs, path, true, from);
            for (const std::string &level : NamesIn(recipe, InItsWorkingDirectory(recipe, path)))
                Add(needs, Below(path, level), true, from);
        } else
            AddLibraryFolder(recipe, needs, path, platform, from, depth + 1);
    }
}

// LD_PRELOAD (split on blanks and ':'; a bare name is looked for along the
// library path, whose folders count whole), LD_AUDIT and LD_LIBRARY_PATH
// (split on ':' and ';', an empty entry being the working directory).
void
AddLoaderEntries(const Recipe &recipe, Needs *needs)
{
    struct Entry {
        const char *name;
        const char *separators;
        bool folders;
    };
    const Entry entries[] = {
        {"LD_PRELOAD", " \t:", false}, {"LD_AUDIT", ":", false}, {"LD_LIBRARY_PATH", ":;", true}};
    LoaderWords words;
    bool words_read = false;
    for (const Entry &entry : entries) {
        std::string value = Variable(recipe.environment, entry.name);
        if (value.empty())
            continue;
        for (const std::string &item : SplitAny(value, entry.separators)) {
            if (!entry.folders && item.find('/') == std::string::npos)
                continue;
            std::vector<std::string> paths = {item.empty() ? "." : item};
            if (item.find('$') != std::string::npos) {
                if (!words_read)
                    words = ReadLoaderWords(recipe);
                words_read = true;
                if (!words.known) {
                    needs->unexpandable = entry.name;
                    return;
                }
                paths = Expand(item, words);
            }
            for (const std::string &path : paths) {
                if (entry.folders)
                    AddLibraryFolder(recipe, needs, path, Platform(), entry.name);
                else
                    Add(needs, path, false, entry.name);
            }
        }
    }
}

// The folders of a Python prefix that code is loaded from at start:
// lib/pythonX.Y and its site-packages, where *.pth files run.
void
AddPythonPrefix(const Recipe &recipe, Needs *needs, const std::string &prefix,
                const std::string &from)
{
    std::string absolute = InItsWorkingDirectory(recipe, prefix);
    Add(needs, absolute, true, from);
    Add(needs, absolute + "/lib", true, from);
    for (const std::string &name : NamesIn(recipe, absolute + "/lib")) {
        if (name.compare(0, 6, "python") != 0)
            continue;
        std::string version = Below(absolute + "/lib", name);
        Add(needs, version, true, from);
        Add(needs, Below(version, "site-packages"), true, from);
    }
}

void
AddVariable(const Recipe &recipe, const CodeVariable &variable, const std::string &value,
            Needs *needs)
{
    std::string from = variable.name;
    char separators[2] = {variable.separator, '\0'};
    std::vector<std::string> items =
        variable.separator != 0 ? SplitAny(value, separators) : std::vector<std::string>{value};
    switch (variable.form) {
    case ValueForm::File:
    case ValueForm::FileOrFolder:
        // A shell expands its $ENV and $BASH_ENV, even runs what a $( )
        // there names: what it would read cannot be told.
        if (value.find_first_of("$`") != std::string::npos && needs->unexpandable.empty())
            needs->unexpandable = from;
        Add(needs, value, variable.form == ValueForm::FileOrFolder, from);
        break;
    case ValueForm::Folders:
    case ValueForm::Paths:
        for (const std::string &item : items)
            Add(needs, item.empty() ? "." : item, true, from);
        break;
    case ValueForm::Words:
        for (const std::string &word : SplitAny(value, " \t\n"))
            AddWord(needs, word, from);
        break;
    case ValueForm::LuaInit:
        if (value.compare(0, 1, "@") == 0)
            Add(needs, value.substr(1), false, from);
        else
            AddWord(needs, value, from);
        break;
    case ValueForm::LuaTemplates:
        for (const std::string &item : items)
            if (!item.empty())
                Add(needs, FolderOf(item.substr(0, item.find('?'))), true, from);
        break;
    case ValueForm::PythonPrefix:
        for (const std::string &item : items)
            if (!item.empty())
                AddPythonPrefix(recipe, needs, item, from);
        break;
    }
}

void
AddCodeVariables(const Recipe &recipe, bool interpreter, Needs *needs)
{
    for (const CodeVariable &variable : CodeVariables()) {
        if (variable.interpreters_only && !interpreter)
            continue;
        for (const std::string &entry : recipe.environment) {
            std::string value;
            if (NamesVariable(entry, variable, &value) && !value.empty())
                AddVariable(recipe, variable, value, needs);
        }
    }
}

// Every entry of a folder code is loaded from: a file its owner could
// rewrite, or a link to one, would be loaded as if it were root's. A
// subfolder is a package only when named, so it is not read through.
bool
EntriesPass(const Recipe &recipe, const std::string &path, int folder)
{
    DIR *listing = OpenListing(folder);
    if (listing == nullptr)
        return false;
    bool pass = true;
    size_t count = 0;
    for (struct dirent *entry; pass && (entry = readdir(listing)) != nullptr;) {
        std::string name = entry->d_name;
        struct stat info;
        if (name == "." || name == ".." ||
            fstatat(dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISDIR(info.st_mode))
            continue;
        pass = ++count <= most_entries;
        if (pass && S_ISLNK(info.st_mode)) {
            Walk walk;
            pass = WalkPath(Below(path, name), recipe.uid, &walk, recipe.root_fd) == 0 &&
                   OnlyTheirs(walk, recipe.uid);
            CloseWalk(&walk);
        } else if (pass) {
            pass =
                TrustedOwner(info.st_uid, recipe.uid) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        }
    }
    closedir(listing);
    return pass;
}

// A missing path passes when its nearest existing folder lets no one else
// make it; a file in the way of it (ENOTDIR) stops anyone as well.
bool
Passes(const Recipe &recipe, const Need &need)
{
    std::string path = InItsWorkingDirectory(recipe, need.path);
    Walk walk;
    int error = WalkPath(path, recipe.uid, &walk, recipe.root_fd);
    bool pass = error == ENOTDIR ? walk.guarded : error == 0 && OnlyTheirs(walk, recipe.uid);
    if (pass && need.folder && !walk.missing && S_ISDIR(walk.info.st_mode))
        pass = EntriesPass(recipe, path, walk.fd);
    CloseWalk(&walk);
    return pass;
}

// Relative paths are read from the working directory's path: it must
// still lead to the very directory that is held.
bool
WorkingDirectoryHeld(const Recipe &recipe)
{
    Walk walk;
    struct stat held;
    bool same = WalkPath(recipe.working_directory, recipe.uid, &walk, recipe.root_fd) == 0 &&
                !walk.missing && fstat(recipe.cwd_fd, &held) == 0 &&
                held.st_dev == walk.info.st_dev && held.st_ino == walk.info.st_ino;
    CloseWalk(&walk);
    return same;
}

} // namespace

Refusal
CheckLoadedCode(const Recipe &recipe, std::string *which)
{
    Needs needs;
    bool interpreter = AddInterpreterWords(recipe, &needs);
    AddLoaderEntries(recipe, &needs);
    AddCodeVariables(recipe, interpreter, &needs);
    if (!needs.unexpandable.empty()) {
        *which = needs.unexpandable +
                 " holds a '$' word that cannot be expanded here as its program would";
        return Refusal::Untrusted;
    }
    bool relative = std::any_of(needs.list.begin(), needs.list.end(),
                                [](const Need &need) { return need.path[0] != '/'; });
    if (relative && !WorkingDirectoryHeld(recipe)) {
        *which = "its working directory " + recipe.working_directory +
                 ", which moved while it was checked";
        return Refusal::Untrusted;
    }
    for (const Need &need : needs.list) {
        if (!Passes(recipe, need)) {
            *which = need.path + " (" + need.from + ")";
            return Refusal::Untrusted;
        }
    }
    return Refusal::None;
}
