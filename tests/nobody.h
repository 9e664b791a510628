// nobody, the other user of the tests that run something as one: its id,
// setpriv's words and a copy of the tool it may run. Header only, for the
// black-box runs too, which link no fixture; the copy needs
// CYCLEWRIGHT_BINARY.
#ifndef CYCLEWRIGHT_TESTS_NOBODY_H
#define CYCLEWRIGHT_TESTS_NOBODY_H

#include <sys/types.h>

#include <cstdlib>
#include <string>
#include <vector>

// Its uid, and the gid of its group.
constexpr uid_t nobody = 65534;

// setpriv's words that make the command after them run as nobody, with the
// groups a setpriv option gives it.
inline std::vector<std::string>
AsNobodyWith(const std::string &groups)
{
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody),
            "--regid=" + std::to_string(nobody), groups};
}

// The same without groups.
inline const std::vector<std::string> as_nobody = AsNobodyWith("--clear-groups");

// A copy of the built tool in dir, which nobody may run where the build
// folder is closed to it.
inline std::string
ToolForNobody(const std::string &dir)
{
    std::string tool = dir + "/cyclewright";
    std::system(("cp '" CYCLEWRIGHT_BINARY "' '" + tool + "' && chmod 755 '" + tool + "'").c_str());
    return tool;
}

#endif
