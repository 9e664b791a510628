// Below a child subreaper (a CI runner, a service manager), a process the
// tool relaunches ends as that subreaper's child, not init's: no fork or
// clone leads past it. Such a parent is no supervisor of a process it only
// adopted.
#ifndef CYCLEWRIGHT_LINUX_RM_SUBREAPER_H
#define CYCLEWRIGHT_LINUX_RM_SUBREAPER_H

#include "recipe.h"

// The recipe's parent is the caller's own nearest subreaper, which adopted
// the process as an orphan rather than started it. A process leaves its
// session only by founding and leading a new one, once, so one that leads
// none still has the session of whoever forked it. It counts as adopted
// when it leads no session and its session is neither its parent's nor that
// of any process above its parent. Had the parent forked it, it would have
// the parent's session, or the one the parent was born in where the parent
// has since founded its own: what this misses is that last case, once
// nothing above the parent is left in that session. A session leader whose
// parent is the subreaper is refused: a service manager starts its children
// so, and an orphan that leads its session cannot be told from them.
// The caller's nearest subreaper is found once per process, and only for a
// process that passes the other tests.
bool AdoptedBySubreaper(const Recipe &recipe);

#endif
