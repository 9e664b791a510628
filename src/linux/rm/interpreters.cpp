// The tables of interpreters and of code-loading variables.
#include "interpreters.h"

#include <string>
#include <vector>

namespace {

struct Interpreter {
    const char *name;
    bool versioned; // may be followed by digits and dots
    Language language;
};

// Debian's /bin/sh is dash and python3 is python3.11: the real name is
// matched, and busybox by the applet argv[0] names.
const Interpreter interpreters[] = {
    {"sh", false, Language::Shell},      {"ash", false, Language::Shell},
    {"dash", false, Language::Shell},    {"bash", false, Language::Shell},
    {"ksh", true, Language::Shell},      {"mksh", false, Language::Shell},
    {"zsh", false, Language::Shell},     {"python", true, Language::Python},
    {"pypy", true, Language::Python},    {"perl", true, Language::Other},
    {"ruby", true, Language::Other},     {"node", false, Language::Other},
    {"nodejs", false, Language::Other},  {"php", true, Language::Other},
    {"lua", true, Language::Other},      {"luajit", false, Language::Other},
    {"tclsh", true, Language::Other},    {"wish", true, Language::Other},
    {"Rscript", false, Language::Other}, {"java", false, Language::Other},
};

const char *const multi_call[] = {"busybox"};

bool
OnlyVersion(const std::string &text)
{
    return text.find_first_not_of("0123456789.") == std::string::npos;
}

bool
Matches(const Interpreter &entry, const std::string &name)
{
    std::string base = entry.name;
    if (name == base)
        return true;
    return entry.versioned && name.compare(0, base.size(), base) == 0 &&
           OnlyVersion(name.substr(base.size()));
}

std::string
FileName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

bool
InterpreterNamed(const std::string &exe_name, const std::string &argv0, Language *language)
{
    std::string name = FileName(exe_name);
    for (const char *each : multi_call)
        if (name == each)
            name = FileName(argv0);
    for (const Interpreter &entry : interpreters) {
        if (Matches(entry, name)) {
            *language = entry.language;
            return true;
        }
    }
    return false;
}

const std::vector<CodeVariable> &
CodeVariables()
{
    static const std::vector<CodeVariable> table = {
        {"BASH_ENV", ValueForm::File, 0, false},
        {"ENV", ValueForm::File, 0, false},
        {"PATH", ValueForm::Folders, ':', true},
        {"PYTHONPATH", ValueForm::Folders, ':', false},
        {"PYTHONHOME", ValueForm::PythonPrefix, ':', false},
        {"PYTHONSTARTUP", ValueForm::File, 0, false},
        {"PYTHONUSERBASE", ValueForm::PythonPrefix, 0, false},
        {"PERL5LIB", ValueForm::Folders, ':', false},
        {"PERLLIB", ValueForm::Folders, ':', false},
        {"PERL5OPT", ValueForm::Words, 0, false},
        {"RUBYLIB", ValueForm::Folders, ':', false},
        {"RUBYOPT", ValueForm::Words, 0, false},
        {"GEM_PATH", ValueForm::Folders, ':', false},
        {"GEM_HOME", ValueForm::Folders, 0, false},
        {"NODE_OPTIONS", ValueForm::Words, 0, false},
        {"NODE_PATH", ValueForm::Folders, ':', false},
        {"LUA_INIT", ValueForm::LuaInit, 0, false},
        {"LUA_PATH", ValueForm::LuaTemplates, ';', false},
        {"LUA_CPATH", ValueForm::LuaTemplates, ';', false},
        {"PHPRC", ValueForm::FileOrFolder, 0, false},
        {"PHP_INI_SCAN_DIR", ValueForm::Folders, ':', false},
        {"JAVA_TOOL_OPTIONS", ValueForm::Words, 0, false},
        {"JDK_JAVA_OPTIONS", ValueForm::Words, 0, false},
        {"_JAVA_OPTIONS", ValueForm::Words, 0, false},
        {"CLASSPATH", ValueForm::Paths, ':', false},
        {"GCONV_PATH", ValueForm::Folders, ':', false},
        {"LOCPATH", ValueForm::Folders, ':', false},
        {"LD_ORIGIN_PATH", ValueForm::Folders, 0, false},
    };
    return table;
}

bool
NamesVariable(const std::string &entry, const CodeVariable &variable, std::string *value)
{
    size_t equals = entry.find('=');
    if (equals == std::string::npos)
        return false;
    std::string name = entry.substr(0, equals), base = variable.name;
    bool versioned = name.size() > base.size() + 1 && name.compare(0, base.size(), base) == 0 &&
                     name[base.size()] == '_' &&
                     name.find_first_not_of("0123456789_", base.size()) == std::string::npos;
    if (name != base && !versioned)
        return false;
    *value = entry.substr(equals + 1);
    return true;
}
