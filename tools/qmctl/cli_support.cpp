// cli_support.cpp -- value checks, help layout and command suggestions.
#include "cli_support.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "mqi_admin.h"
#include "report.h"

namespace qmctl {

// The extern declaration in cli_support.h gives this constant external linkage; without it, a
// const at namespace scope would be visible in this file alone.
const char* const kNameRule =
    "a name is 1 to 48 characters from A-Z a-z 0-9 . _ / %, without \"..\" and without an "
    "empty or \".\" part between slashes";

namespace {

// Parses the whole text as a decimal integer.
bool ParseWhole(const std::string& text, int64_t* value) {
  // strtoll turns empty text into 0 and leaves end on the terminator, so without this test ""
  // would pass as the number 0.
  if (text.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would reject a good number.
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(text.c_str(), &end, 10);
  // A stop before the terminator means trailing characters: "12x" ends at the x and is refused.
  // *value is left untouched on failure.
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *value = parsed;
  return true;
}

// "0 to 999999999" with the bounds as written.
std::string RangeText(int64_t min, int64_t max) {
  return std::to_string(min) + " to " + std::to_string(max);
}

// Drops the annotations CLI11 adds after the option name.
class Plain : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* opt) const override {
    // Every option that takes a value names its placeholder; flags set none.
    const std::string& text = opt->get_option_text();
    if (opt->get_positional() || text.empty()) return "";
    return " " + text;
  }
};

}  // namespace

// As CLI11 expects, the returned function gives "" to accept the text and an error message to
// refuse it. It captures by value because it runs during parsing, after this call has returned.
CLI::Validator WholeNumber(int64_t min, int64_t max, std::string rule) {
  if (rule.empty()) rule = "a whole number from " + RangeText(min, max);
  return CLI::Validator(
      [min, max, rule](std::string& text) -> std::string {
        int64_t value = 0;
        if (ParseWhole(text, &value) && value >= min && value <= max) return "";
        return "'" + text + "' is not " + rule;
      },
      "");
}

CLI::Validator Seconds(double max) {
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        errno = 0;
        char* end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        // strtod also reads "inf" and "nan", which isfinite refuses; empty text would otherwise
        // count as 0.
        if (!text.empty() && errno == 0 && end != nullptr && *end == '\0' && std::isfinite(value) &&
            value >= 0 && value <= max) {
          return "";
        }
        // The cast keeps the bound short: to_string of the double 60 would give "60.000000".
        return "'" + text + "' is not a number of seconds from 0 to " +
               std::to_string(static_cast<int64_t>(max));
      },
      "");
}

CLI::Validator OneOf(const std::vector<std::string>& choices) {
  return CLI::Validator(
      [choices](std::string& text) -> std::string {
        if (std::find(choices.begin(), choices.end(), text) != choices.end()) return "";
        std::string list;
        for (const std::string& c : choices) list += (list.empty() ? "" : ", ") + c;
        return "'" + text + "' is not one of: " + list;
      },
      "");
}

CLI::Validator ObjectName(const std::string& what, bool allow_empty) {
  return CLI::Validator(
      [what, allow_empty](std::string& text) -> std::string {
        if ((allow_empty && text.empty()) || mqadmin::IsValidName(text)) return "";
        // The reason the queue manager would give, for scripts matching it.
        MQLONG reason = what == "queue manager" ? MQRC_Q_MGR_NAME_ERROR : MQRC_UNKNOWN_OBJECT_NAME;
        return what + " name '" + Printable(text) + "' is not valid (" + ReasonText(reason) +
               "): " + kNameRule;
      },
      "");
}

CLI::Validator StoreName(bool postgres_only) {
  return CLI::Validator(
      [postgres_only](std::string& text) -> std::string {
        // rfind with position 0 matches at the start of the text only. Just the scheme is checked
        // here, not the rest of the URI.
        const bool postgres = text.rfind("postgresql://", 0) == 0 ||
                              text.rfind("postgres://", 0) == 0;
        if (postgres || (!postgres_only && (text == "journal" || text == "sqlite"))) return "";
        if (postgres_only) {
          return "store '" + Printable(text) +
                 "' is not a PostgreSQL URI (postgresql://[user@]host[:port]/database): only "
                 "a queue manager in a PostgreSQL database can be attached";
        }
        if (text.empty()) {
          return "store '' is empty: name journal, sqlite or a PostgreSQL URI, or leave "
                 "--store out for $MQI_STORE or the default";
        }
        return "store '" + Printable(text) +
               "' is not known: use journal, sqlite or postgresql://...";
      },
      "");
}

std::shared_ptr<CLI::Formatter> PlainFormatter() {
  auto formatter = std::make_shared<Plain>();
  formatter->column_width(30);
  return formatter;
}

// Levenshtein distance, one row at a time.
std::string NearestName(const std::string& word, const std::vector<std::string>& names) {
  std::string best;
  // For a five-letter word this starts at 5 / 3 + 2 = 3, so a name needs a distance of 2 or less;
  // on a tie the earlier name stays.
  std::size_t best_distance = word.size() / 3 + 2;  // one more than allowed
  for (const std::string& name : names) {
    // row[j] holds the edits between the letters of word handled so far and the first j letters of
    // name; with none handled, that is j insertions.
    std::vector<std::size_t> row(name.size() + 1);
    for (std::size_t j = 0; j <= name.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= word.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= name.size(); ++j) {
        // The old row[j] is the diagonal of the next column, so it is saved before being
        // overwritten.
        std::size_t above = row[j];
        std::size_t cost = word[i - 1] == name[j - 1] ? 0 : 1;
        // The three candidates drop a letter of word, insert a letter of name, or match or replace
        // one.
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
        diagonal = above;
      }
    }
    // "cl" is three edits from "clear" but its limit is 2, so only this rule finds it. An empty
    // word would be a prefix of every name, hence the second test.
    bool prefix = name.rfind(word, 0) == 0 && !word.empty();
    std::size_t distance = prefix ? 1 : row[name.size()];
    if (distance < best_distance) {
      best_distance = distance;
      best = name;
    }
  }
  return best;
}

}  // namespace qmctl
