// Command lines as the log shows them.
#ifndef CYCLEWRIGHT_LINUX_RM_DESCRIBE_H
#define CYCLEWRIGHT_LINUX_RM_DESCRIBE_H

#include <cstddef>
#include <string>
#include <vector>

// argv from the index on, each argument quoted where a shell would need it,
// cut at a length that suits one line of the log; the value of an option
// named for a secret (--password=, --api-key x) shows as "***".
std::string DescribeCommand(const std::vector<std::string> &argv, size_t from = 0);

#endif
