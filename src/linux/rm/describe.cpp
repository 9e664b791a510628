// Command lines as the log shows them.
#include "describe.h"

#include <algorithm>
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

static bool
IsUpper(char c)
{
    return c >= 'A' && c <= 'Z';
}

static bool
IsLower(char c)
{
    return c >= 'a' && c <= 'z';
}

// The words of a name in ASCII lower case, whatever the locale: runs of
// letters and digits, split too where camel case starts a word (apiKey,
// APIKey).
static std::vector<std::string>
NameWords(const std::string &name)
{
    std::vector<std::string> words(1);
    for (size_t i = 0; i < name.size(); i++) {
        char c = name[i];
        if (!IsUpper(c) && !IsLower(c) && !(c >= '0' && c <= '9')) {
            if (!words.back().empty())
                words.emplace_back();
            continue;
        }
        bool after_lower = i > 0 && IsLower(name[i - 1]);
        bool before_lower =
            i > 0 && IsUpper(name[i - 1]) && i + 1 < name.size() && IsLower(name[i + 1]);
        if (IsUpper(c) && (after_lower || before_lower) && !words.back().empty())
            words.emplace_back();
        words.back() += IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return words;
}

// A name that speaks of a secret: the log outlives the process, and is
// read by more people than its command line was. The long words count
// anywhere in a word (password, passwd, PGPASSWORD, apitoken, credentials),
// hiding a --bypass too rather than a password; the short ones only as a
// word of their own (--pw, --db_pw, --api-key, --apiKey, --auth), so that
// --monkey, --keyboard, --author and --pwd, a directory as often as a
// password, show.
static bool
NamesSecret(const std::string &name)
{
    for (const std::string &word : NameWords(name)) {
        for (const char *part : {"pass", "secret", "token", "cred"})
            if (word.find(part) != std::string::npos)
                return true;
        for (const char *whole : {"pw", "key", "auth"})
            if (word == whole)
                return true;
    }
    return false;
}

// The name of an option or an assignment: before any '=', without dashes.
static std::string
NameOf(const std::string &argument)
{
    std::string name = argument.substr(0, argument.find('='));
    return name.substr(std::min(name.find_first_not_of('-'), name.size()));
}

// -pSECRET, glued as mysql takes it; -p8080 is a port as often.
static bool
GluedPassword(const std::string &argument)
{
    return argument.size() > 2 && argument.compare(0, 2, "-p") == 0 &&
           argument.find_first_not_of("0123456789", 2) != std::string::npos;
}

// The password of each scheme://user:password@ in the argument as ***.
// The authority ends at the first '/', '?' or '#'; its last '@' ends the
// user information, as a raw '@' in a password is more likely than one in
// a host name. Outside a URL, a:b is as often a host and port or a path
// list, and shows.
static std::string
WithoutUrlPasswords(const std::string &argument)
{
    std::string shown;
    size_t at = 0;
    for (size_t scheme; (scheme = argument.find("://", at)) != std::string::npos;) {
        size_t start = scheme + 3;
        size_t end = std::min(argument.find_first_of("/?#", start), argument.size());
        size_t user_end = argument.rfind('@', end - 1);
        size_t colon = argument.find(':', start);
        shown += argument.substr(at, start - at);
        at = start;
        if (user_end != std::string::npos && user_end >= start && colon < user_end) {
            shown += argument.substr(start, colon + 1 - start) + "***";
            at = user_end;
        }
    }
    return shown + argument.substr(at);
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
        bool secret = NamesSecret(NameOf(argument));
        std::string shown;
        if (hide_next)
            shown = "***";
        else if (GluedPassword(argument))
            shown = "-p***";
        else if (secret && equals != std::string::npos)
            shown = argument.substr(0, equals + 1) + "***";
        else
            shown = WithoutUrlPasswords(argument);
        hide_next = secret && equals == std::string::npos && argument.compare(0, 1, "-") == 0;
        command += (command.empty() ? "" : " ") + Quoted(shown);
    }
    if (command.size() > most) {
        command.resize(most);
        command += "...";
    }
    return command;
}
