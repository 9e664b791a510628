// The caller's own place, against which every process is measured: its
// ancestors, its namespaces and root directory, its executable.
#ifndef CYCLEWRIGHT_LINUX_RM_CALLER_H
#define CYCLEWRIGHT_LINUX_RM_CALLER_H

#include <sys/types.h>

// The process is the caller's parent, or one of its ancestors.
bool IsAncestorOfCaller(pid_t pid);
// The process behind a /proc directory shares every namespace and the root
// directory of the caller's; a kind this kernel lacks counts as shared.
bool SameNamespaces(int proc_dir);
// The first kind of namespace other than the mount namespace ("pid",
// "net", ...) that the process does not share with the caller, or null.
const char *OtherNamespace(int proc_dir);
bool SameMountNamespace(int proc_dir);
bool SameRootDirectory(int proc_dir);
// Its security label (attr/current) is the caller's; where neither can be
// read there is none to differ.
bool SameSecurityLabel(int proc_dir);
// The process behind a /proc directory runs the caller's very executable.
bool RunsCallersExecutable(int proc_dir);

#endif
