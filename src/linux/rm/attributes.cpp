// The attributes a relaunched process takes from the old one.
#include "attributes.h"

int
ReadAttributes(int, pid_t, Attributes *)
{
    return 0;
}

int
ApplyRestrictions(const Attributes &, const char **step)
{
    *step = "";
    return 0;
}

int
ApplyAttributes(const Attributes &, const char **step)
{
    *step = "";
    return 0;
}
