// Command lines as the log shows them.
#ifndef CYCLEWRIGHT_LINUX_RM_DESCRIBE_H
#define CYCLEWRIGHT_LINUX_RM_DESCRIBE_H

#include <cstddef>
#include <string>
#include <vector>

// argv from the index on, each argument quoted where a shell would need it,
// cut at a length that suits one line of the log. A secret shows as "***":
// the value of a name that speaks of one (--password=, --api-key x,
// password=, PGPASSWORD=), a glued -pSECRET (not -p8080), and the password
// of scheme://user:password@host.
std::string DescribeCommand(const std::vector<std::string> &argv, size_t from = 0);

#endif
