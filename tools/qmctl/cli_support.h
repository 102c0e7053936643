// cli_support.h -- value checks, help layout and command suggestions for
// qmctl's command line.
//
// Every value is checked while the command line is parsed, against the same
// limits the queue manager applies, so a bad value is a usage error (exit 2)
// that names the value and the rule before anything is connected to.
#ifndef QMCTL_CLI_SUPPORT_H
#define QMCTL_CLI_SUPPORT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace qmctl {

// A whole number from `min` to `max`: "<value> is not a whole number from
// <min> to <max>".  `rule` replaces that wording when given.
CLI::Validator WholeNumber(int64_t min, int64_t max, std::string rule = {});

// Seconds, fractions allowed, from 0 to `max`.
CLI::Validator Seconds(double max);

// One of `choices`: "<value> is not one of: a, b".
CLI::Validator OneOf(const std::vector<std::string>& choices);

// An object name (queue, process); `what` names it in the message
// ("queue"), `allow_empty` for the default queue manager's "".
CLI::Validator ObjectName(const std::string& what, bool allow_empty = false);
// A store for create (journal, sqlite or a PostgreSQL URI; never empty),
// or, with postgres_only, for attach (a PostgreSQL URI).
CLI::Validator StoreName(bool postgres_only);

// The rule a name follows, for error messages and help.
extern const char* const kNameRule;

// Help without CLI11's annotations: an option shows its name and the
// placeholder set with option_text() (flags set none), nothing else;
// ranges and defaults are in the description.
std::shared_ptr<CLI::Formatter> PlainFormatter();

// The known name nearest to `word` (fewest edits, at most one more than a
// third of its letters; a name it begins counts as one edit), or "" when
// none is near enough.
std::string NearestName(const std::string& word, const std::vector<std::string>& names);

}  // namespace qmctl

#endif  // QMCTL_CLI_SUPPORT_H
