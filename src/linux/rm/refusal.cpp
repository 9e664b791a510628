// The reasons a process is refused, as the log names them.
#include "refusal.h"

// Maps each refusal reason to a fixed phrase that CheckAllSupervised puts mid-line in its warning,
// before the detail; the strings are literals, so callers never free them.
const char *
RefusalName(Refusal refusal)
{
    // No default case, so a compiler's switch warning can point out an enumerator added without a
    // phrase.
    switch (refusal) {
    case Refusal::None:
        return "none";
    case Refusal::Ancestor:
        return "an ancestor of the caller";
    case Refusal::Terminal:
        return "has a controlling terminal";
    case Refusal::Stopped:
        return "is stopped";
    case Refusal::IgnoresTerm:
        return "it ignores SIGTERM and would never exit";
    case Refusal::ServiceUnit:
        return "a unit that cannot be restarted through its manager";
    case Refusal::SupervisorRefused:
        return "it cannot be restarted through its supervisor";
    case Refusal::Namespace:
        return "another namespace or root directory";
    case Refusal::Supervised:
        return "its parent would see it exit";
    case Refusal::Title:
        return "argv[0] no longer names its executable";
    case Refusal::Identity:
        return "the caller cannot take its identity";
    case Refusal::Restricted:
        return "it could not come back with its rights and restrictions";
    case Refusal::Untrusted:
        return "a file it would run or read is not safely owned";
    // Also covers a failed fork and ports that could not be bound again; the logged step tells
    // which.
    case Refusal::Preflight:
        return "it could not be started again as its user";
    case Refusal::Inaccessible:
        return "cannot be inspected or signalled";
    case Refusal::Busy:
        return "another run is restarting it";
    // The loops in record.cpp drop such a process instead of logging it.
    case Refusal::Gone:
        return "gone";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}
