#include "platform.h"

// Not yet implemented on Linux: every call refuses honestly rather than
// pretending that anything was stopped or started.
DWORD
RmStartSession(DWORD *, DWORD, WCHAR[])
{
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD
RmRegisterResources(DWORD, UINT, LPCWSTR[], UINT, RM_UNIQUE_PROCESS[], UINT, LPCWSTR[])
{
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD
RmShutdown(DWORD, ULONG, RM_WRITE_STATUS_CALLBACK)
{
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD
RmRestart(DWORD, DWORD, RM_WRITE_STATUS_CALLBACK)
{
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD
RmEndSession(DWORD)
{
    return ERROR_CALL_NOT_IMPLEMENTED;
}
