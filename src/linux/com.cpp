#include "platform.h"

// Stands in for COM's apartment: only the balance of calls on a thread is
// kept, which is all the tool relies on.
static thread_local unsigned com_initialisations = 0;

HRESULT
CoInitialize(LPVOID pvReserved)
{
    if (pvReserved != nullptr)
        return E_INVALIDARG;
    return com_initialisations++ == 0 ? S_OK : S_FALSE;
}

void
CoUninitialize()
{
    if (com_initialisations > 0)
        com_initialisations--;
}
