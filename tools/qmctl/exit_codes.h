// exit_codes.h -- the exit statuses of qmctl.
#ifndef QMCTL_EXIT_CODES_H
#define QMCTL_EXIT_CODES_H

namespace qmctl {

constexpr int kExitOk = 0;
// A queue manager call or an input/output operation failed.
constexpr int kExitFailure = 1;
// The command line was not valid; nothing was changed.
constexpr int kExitUsage = 2;

}  // namespace qmctl

#endif  // QMCTL_EXIT_CODES_H
