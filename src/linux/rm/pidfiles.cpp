// Pidfiles that named the old process, so that init scripts still find
// the new one.
#include "rm_layer.h"

void
FindPidfiles(pid_t, Recipe *)
{
}

void
RewritePidfiles(const Recipe &, pid_t)
{
}
