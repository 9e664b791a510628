// What code a relaunch will make the process load: an interpreter's script
// and arguments, the interpreter a new "#!" line names, the dynamic
// loader's preloads and library folders, and the folders and files that
// code-loading variables name. Each must be one that only root or the
// process's user could have placed, or could place.
#ifndef CYCLEWRIGHT_LINUX_RM_LOADS_H
#define CYCLEWRIGHT_LINUX_RM_LOADS_H

#include <string>

#include "recipe.h"
#include "refusal.h"

// Untrusted, with *which naming the file or folder and where it came from.
// Needs the held working directory and executable.
Refusal CheckLoadedCode(const Recipe &recipe, std::string *which);

#endif
