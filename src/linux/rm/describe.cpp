// Command lines as the log shows them.
#include "describe.h"

#include <string>
#include <vector>

// Quoted as a shell would need it, so that where one argument ends shows.
static std::string
Quoted(const std::string &argument)
{
    if (!argument.empty() && argument.find_first_of(" \t'\"\\$`") == std::string::npos)
        return argument;
    std::string quoted = "'";
    for (char c : argument)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// An option whose name speaks of a secret: the log outlives the process,
// and is read by more people than its command line was.
static bool
NamesSecret(const std::string &option)
{
    if (option.size() < 2 || option[0] != '-')
        return false;
    std::string name;
    for (char c : option.substr(0, option.find('=')))
        name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const char *word : {"pass", "secret", "token", "key", "auth", "credential"})
        if (name.find(word) != std::string::npos)
            return true;
    return false;
}

std::string
DescribeCommand(const std::vector<std::string> &argv, size_t from)
{
    const size_t most = 512; // a line of the log, not the whole of a long command
    std::string command;
    bool hide_next = false;
    for (size_t i = from; i < argv.size() && command.size() < most; i++) {
        const std::string &argument = argv[i];
        size_t equals = argument.find('=');
        bool secret = NamesSecret(argument);
        std::string shown = argument;
        if (hide_next)
            shown = "***";
        else if (secret && equals != std::string::npos)
            shown = argument.substr(0, equals + 1) + "***";
        hide_next = secret && equals == std::string::npos;
        command += (command.empty() ? "" : " ") + Quoted(shown);
    }
    if (command.size() > most) {
        command.resize(most);
        command += "...";
    }
    return command;
}
