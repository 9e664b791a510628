// Looking at paths that another process chose. Its command line, its
// environment and its links are memory it writes itself, so the tool, as
// root, never lets them lead it where a lookup could hang (a dead network
// mount, a FUSE daemon that does not answer) or trigger an automount.
#ifndef CYCLEWRIGHT_LINUX_RM_PATHS_H
#define CYCLEWRIGHT_LINUX_RM_PATHS_H

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

// A /proc link such as exe, root or fd/N, followed to its file: device,
// inode, type and link count as the kernel already holds them, without
// asking the file's own file system. Other fields are zero.
bool StatCachedAt(int dir, const char *name, struct stat *info);
// An absolute path, resolved never through /proc's magic links, and with
// cached_only only through what the kernel already holds (failing with
// EAGAIN where that is not enough; a symlink whose access time is due
// counts as not held). The scan, which reads every process, looks only so;
// the checks of a process it found may look further, but trigger no
// automount on the last step. Symlinks are followed; *resolved, if asked
// for, is where they led, as the caller names it. root, where given, is the
// held root of a process in a root of its own: the path is its.
bool StatChosenPath(const std::string &path, bool cached_only, struct stat *info,
                    std::string *resolved = nullptr, int root = -1);
// A path as a process in another root and mount namespace sees it:
// resolved in root_dir (its /proc/PID/root, held), links followed and kept
// inside that root, never through magic links. With cached_only, only
// through what the kernel holds (EAGAIN otherwise). The rename race that
// also gives EAGAIN is retried a few times. An O_PATH descriptor, or -1
// with errno.
int OpenInRoot(int root_dir, const std::string &path, bool follow, bool cached_only);
bool StatInRoot(int root_dir, const std::string &path, bool follow, bool cached_only,
                struct stat *info);
// A /proc link's text as the process itself would write it: the kernel
// writes it against the reader's root, so a chroot's prefix (root, as its
// root link reads) is taken off. False for a file outside its root.
bool InItsRoot(const std::string &root, const std::string &text, std::string *path);
// ResolveArgv0 for the scan: PATH is searched only through what the kernel
// holds.
// The first bytes of a regular file, as much as execve(2) reads of a "#!"
// line; "" for anything else.
std::string ReadHead(const std::string &path);
std::string ResolveArgv0InCache(const std::string &argv0, const std::string &cwd,
                                const std::vector<std::string> &environment);

// The link's text ends in the kernel's " (deleted)", after a name.
bool EndsWithDeletedMark(std::string_view link);
// The path itself, its last link not followed, is that very file.
bool NamesThisFile(const std::string &path, dev_t dev, ino_t ino);
// The link's text without " (deleted)", which counts only when the file it
// names has no links left (nlink 0).
std::string StripDeleted(const std::string &link, unsigned long nlink, bool *deleted);
// The same where the mark is the kernel's: the literal name is not this
// very file. An overlay's lower layer keeps a replaced file linked, so the
// link count cannot tell.
std::string StripDeletedMark(const std::string &link, dev_t dev, ino_t ino);
// Collapses "//", "/./" and "dir/.." without looking at the file system.
std::string NormalizePath(const std::string &path);
std::string BaseName(const std::string &path);
// argv[0] resolved as it was started: against cwd with a slash, else PATH;
// in root, where given (see StatChosenPath).
std::string ResolveArgv0(const std::string &argv0, const std::string &cwd,
                         const std::vector<std::string> &environment, int root = -1);
// The resolved argv[0] names the executable: its path, the same file, or
// (after a deploy) an executable regular file of the same name.
bool NamesExecutable(const std::string &candidate, const std::string &executable, dev_t exe_dev,
                     ino_t exe_ino, int root = -1);
// "dir/x": resolved against a working directory the process may have left.
bool IsRelativeWithSlash(const std::string &argv0);
// The path ends with the relative one's components below its last "..".
bool PathEndsWith(const std::string &path, const std::string &relative);
// What a relaunch executes: the path it was started by (argv[0] resolved
// as it was started) as it resolves now, else the exe link's path; a
// relative path with a slash only while it leads to the very file that ran.
// *elsewhere: the relative path was passed over.
struct Recipe;
std::string RelaunchPath(const Recipe &recipe, bool *elsewhere = nullptr);
// A script's first bytes: the interpreter its "#!" line names and the one
// option after it ("" for none).
bool ParseInterpreterLine(const std::string &head, std::string *interpreter, std::string *option);

#endif
