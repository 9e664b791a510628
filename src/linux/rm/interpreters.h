// The programs that run code they read at start (interpreters), and the
// variables that make a program read code: one table of each, so that
// what a relaunch will load is decided in one place.
#ifndef CYCLEWRIGHT_LINUX_RM_INTERPRETERS_H
#define CYCLEWRIGHT_LINUX_RM_INTERPRETERS_H

#include <string>
#include <vector>

enum class Language { Shell, Python, Other };

// The interpreter a program's real name (its executable's file name, or
// argv[0]'s for a multi-call binary) names; false for a compiled program.
// Versioned names count (python3.11, php8.2), nothing else does (php-fpm8.2).
bool InterpreterNamed(const std::string &exe_name, const std::string &argv0, Language *language);

// How a variable's value names what is loaded.
enum class ValueForm {
    File,         // one file
    FileOrFolder, // one file, or a folder of them
    Folders,      // a list of folders, split on the separator
    Paths,        // a list of files or folders
    Words,        // options and arguments, as on a command line
    LuaInit,      // "@file", else a line of code
    LuaTemplates, // ';'-separated templates such as "/x/?.lua"
    PythonPrefix, // a prefix with lib/pythonX.Y/site-packages below
};

struct CodeVariable {
    const char *name;
    ValueForm form;
    char separator;         // for Folders and Paths
    bool interpreters_only; // PATH: a compiled program's own business
};

// The table; a variable also matches with a version after it
// (LUA_PATH_5_4, LUA_INIT_5_4).
const std::vector<CodeVariable> &CodeVariables();
bool NamesVariable(const std::string &entry, const CodeVariable &variable, std::string *value);

#endif
