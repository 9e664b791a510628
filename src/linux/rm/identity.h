// Whether the caller can take a recorded process's identity, and whether
// that identity could do again what the process did: decided before
// anything is touched.
#ifndef CYCLEWRIGHT_LINUX_RM_IDENTITY_H
#define CYCLEWRIGHT_LINUX_RM_IDENTITY_H

#include <sys/types.h>

#include <string>

#include "recipe.h"

// The caller is that user with those groups, or may change identity; a
// caller whose real and effective ids differ never acts on the difference.
bool CanTakeIdentity(const Recipe &recipe);
// What the recorded identity could not bind again: its ports below
// net.ipv4.ip_unprivileged_port_start, described, when the relaunch will
// not hold CAP_NET_BIND_SERVICE (a daemon started as root that dropped its
// rights); "" when it can.
std::string PortsItCannotBind(const Recipe &recipe);
// "uid 33 (www-data)", or "uid 33" where no name is known.
std::string UserName(uid_t uid);

#endif
