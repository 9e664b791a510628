// Runs a built binary as a user would and collects what it printed.
#ifndef CYCLEWRIGHT_RUN_BINARY_H
#define CYCLEWRIGHT_RUN_BINARY_H

#include <string>
#include <vector>

struct BinaryRun {
    std::string out;
    std::string err;
    int status; // exit status, or 128 + signal
};

// No shell: the arguments reach the program as these exact bytes.
BinaryRun RunBinary(const std::string &binary, const std::vector<std::string> &args,
                    const std::vector<std::string> &environment = {"LANG=C.UTF-8"});

// The text with every key replaced by the value; what a value brings in is
// not replaced again.
std::string Replaced(std::string text, const std::string &key, const std::string &value);
// The text with every "$DIR" replaced by the folder a test made.
std::string WithDir(std::string text, const std::string &dir);

// For programs that leave a daemon behind: output goes to /dev/null, and
// only the program itself is waited for. A relative binary is found from
// cwd, as a shell there would. Returns its exit status.
int RunDetached(const std::string &binary, const std::vector<std::string> &args,
                const std::vector<std::string> &environment, const std::string &cwd = "");

// The Linux tool's own lines for a target, byte for byte.
std::string SucceededLine(const std::string &target);
std::string ShutdownFailedLine(const std::string &target);
std::string RestartFailedLine(const std::string &target);

#endif
