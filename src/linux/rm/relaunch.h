// Starting a recorded process again, detached, as its recorded user. The
// child is prepared before the first signal (StartPrepare, then
// AwaitPrepared: that is the preflight) and execs on GoRelaunch; ready.h
// then says whether it serves again.
#ifndef CYCLEWRIGHT_LINUX_RM_RELAUNCH_H
#define CYCLEWRIGHT_LINUX_RM_RELAUNCH_H

#include <string>
#include <vector>

#include "recipe.h"
#include "rm_limits.h"

int StartPrepare(const Recipe &recipe, const RmLimits &limits, Launch *launch);
// 0 once the child has taken the whole recipe and waits for its word to
// go; else the errno, with launch->step naming the step that failed, and
// the launch abandoned.
int AwaitPrepared(Launch *launch);
// Both, for a relaunch that is not prepared ahead (the keeper's).
int PrepareRelaunch(const Recipe &recipe, const RmLimits &limits, Launch *launch);
void GoRelaunch(Launch *launch);
// Takes in one message from the launch, waiting up to timeout_us for it:
// a step that failed after the word to go, its exec, or its exit status.
void ReadLaunchNews(Launch *launch, long timeout_us);
// Closes the launch: a prepared child that had no word to go exits
// without exec; an intermediate is reaped (a stuck one killed) unless the
// keeper was handed the launch.
void AbandonLaunch(Launch *launch);
// Started, and neither exited nor failed at a step: a relaunch that did not
// get ready runs on.
bool LaunchLeftRunning(const Launch &launch);
// What a failed relaunch was started with, for the log: "it ran as uid 33
// (www-data) in /srv with /usr/sbin/x -f 'a b'".
std::string DescribeRelaunch(const Recipe &recipe);
// The old process's audit login uid, written while the caller's rights
// still allow it. -1 with errno when it cannot be.
int RestoreLoginUid(const Recipe &recipe);
// A recipe's launch abandoned and its descriptors closed.
void CloseRecipe(Recipe *recipe);
void CloseRecipes(std::vector<Recipe> *recipes);

#endif
