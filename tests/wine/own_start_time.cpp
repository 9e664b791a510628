// A live Windows process that says who it is: it prints its PID and the
// creation time GetProcessTimes gives it, as "<pid> <low> <high>\n", then
// stays until its standard input is closed.
#include <windows.h>

static void
PutNumber(char *line, int *at, DWORD value)
{
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        line[(*at)++] = digits[--count];
}

int
main()
{
    FILETIME creation = {0, 0}, exit = {0, 0}, kernel = {0, 0}, user = {0, 0};
    if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user))
        return 1;
    char line[40];
    int at = 0;
    PutNumber(line, &at, GetCurrentProcessId());
    line[at++] = ' ';
    PutNumber(line, &at, creation.dwLowDateTime);
    line[at++] = ' ';
    PutNumber(line, &at, creation.dwHighDateTime);
    line[at++] = '\n';
    DWORD written = 0;
    if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(at), &written,
                   nullptr))
        return 1;
    char ignored;
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &ignored, 1, &got, nullptr) && got > 0)
        continue;
    return 0;
}
