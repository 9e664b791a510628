// Readers and parsers for /proc, shared by the kernel services and the
// Restart Manager. Parsers take text so tests can feed them samples.
#ifndef CYCLEWRIGHT_LINUX_PROC_H
#define CYCLEWRIGHT_LINUX_PROC_H

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform.h"

struct ProcStat {
    char state; // R, S, D, Z, ...
    pid_t ppid;
    pid_t session;
    int tty_nr;          // 0 when there is no controlling terminal
    unsigned flags;      // PF_KTHREAD marks a kernel thread
    uint64_t start_time; // clock ticks after boot
};

std::vector<std::string> Split(const std::string &text, char separator);
// The NUL-terminated strings of a cmdline or environ file.
std::vector<std::string> SplitNulList(const std::string &text);
bool ParseStatLine(const std::string &line, ProcStat *stat);
bool ParseBootTime(const std::string &proc_stat, uint64_t *boot_seconds);
FILETIME ToFileTime(uint64_t boot_seconds, uint64_t start_ticks, long ticks_per_second);

bool ReadFile(const std::string &path, std::string *contents);
// The same, relative to an open directory such as a pinned /proc/PID.
bool ReadFileAt(int dir, const std::string &name, std::string *contents);
// The link's text, or "" when it cannot be read; relative to dir if given.
std::string ReadLink(const std::string &path, int dir = AT_FDCWD);
// For the log: what a PID runs, as its exe link reads; "?" where it cannot
// be read.
std::string ExecutableOf(pid_t pid);
// Whether one of the descriptors in a /proc/PID directory's fd folder
// passes the test, which is given that folder and the entry's name.
bool AnyDescriptor(int proc_dir, const std::function<bool(int fd_dir, const char *name)> &test);
// Every PID in /proc now, in its order.
std::vector<pid_t> ListProcesses();
bool ReadProcStat(pid_t pid, ProcStat *stat);
// The same from an open /proc/PID or thread directory; text, when given, is
// the caller's buffer, kept to spare an allocation per process.
bool ReadStatAt(int dir, ProcStat *stat, std::string *text = nullptr);
// A thread that has not exited, for when the leader has: the leader's
// directory no longer shows the memory, the files or the command line. Its
// directory, with the thread's stat line; -1 when every thread has exited.
int OpenLiveThread(int proc_dir, ProcStat *stat, std::string *text = nullptr);
bool SameStart(const FILETIME &a, const FILETIME &b);
// The 100 ns units since 1601 as one number, for comparing and naming.
uint64_t FileTimeValue(const FILETIME &time);
// Read once a run, so two readings of one process always agree.
uint64_t BootTime();
FILETIME ProcessStartTime(const ProcStat &stat);
// Now, as the start time of a process started now would read.
FILETIME BootTimeNow();
// The last PID the kernel gave out in the caller's PID namespace; a process
// with a higher one that started in the same clock tick came later. 0 when
// it cannot be read.
pid_t LastPid();

int PidfdOpen(pid_t pid);
bool PidfdAlive(int pidfd);
// A process held for reading: its pidfd first, then its /proc directory,
// which stays with the process it was opened for. What was read through
// dir was that process's while the pidfd still shows it alive afterwards.
struct PinnedProcess {
    pid_t pid = -1;
    int pidfd = -1;
    int dir = -1; // -1 when either could not be opened
};
PinnedProcess PinProcessDir(pid_t pid);
bool StillAlive(const PinnedProcess &process);
void Unpin(PinnedProcess *process);
DWORD WindowsErrorFromErrno(int error);

#endif
