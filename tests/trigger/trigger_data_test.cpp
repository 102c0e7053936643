// trigger_data_test.cpp -- the trigger data of the queue reaches krq, through
// the trigger message and the monitor, as the name of its configuration
// file: all 64 characters, trailing blanks removed, or krq.ini in the
// monitor's working folder when it names nothing.
#include <filesystem>

#include "trigger_fixture.h"

namespace trigger_test {
namespace {

constexpr size_t kTriggerDataLength = 64;

// An absolute path of exactly `length` characters in `folder`, ending in
// `suffix`; empty when the folder's own path is too long for it.
std::string PathOfLength(const std::string& folder, size_t length, const std::string& suffix) {
  size_t fixed = folder.size() + 1 + suffix.size();
  if (fixed + 1 > length) return std::string();
  return folder + "/" + std::string(length - fixed, 'c') + suffix;
}

struct TriggerDataCase {
  const char* what;
  std::string trigger_data;  // as defined on the queue
  std::string config_path;   // the file krq must read
};

class TriggerDataTest : public TriggeredKrqTest {};

TEST_F(TriggerDataTest, ReachesKrqAsTheConfigurationFileName) {
  const std::string monitor_dir = dir() + "/monitor";
  std::filesystem::create_directory(monitor_dir);
  const std::string full = PathOfLength(dir(), kTriggerDataLength, ".ini");
  ASSERT_EQ(full.size(), kTriggerDataLength) << "temporary folder path too long: " << dir();
  const std::string short_name = dir() + "/short.ini";
  const std::string padded = short_name + std::string(kTriggerDataLength - short_name.size(), ' ');

  const std::vector<TriggerDataCase> cases = {
      {"64 characters, no blank", full, full},
      {"a name padded with blanks to 64", padded, short_name},
      {"a name and a few trailing blanks", short_name + "   ", short_name},
      {"no trigger data", "", monitor_dir + "/krq.ini"},
      {"a leading blank", " " + short_name, monitor_dir + "/krq.ini"},
  };
  DefineTriggeredInput("first", "");
  StartMonitor(monitor_dir);
  std::vector<std::string> copied;
  int runs = 0;
  for (const TriggerDataCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string log = dir() + "/run" + std::to_string(runs + 1) + ".log";
    WriteConfig(c.config_path, {log, 1});
    Qmctl({"alter", kQMgr, kInputQ, "--trigger-data", c.trigger_data});
    std::string body = c.what;
    PutToInput({body});
    ++runs;
    ASSERT_TRUE(WaitFor([&] { return RunsEnded() == runs; })) << MonitorOutput();
    copied.push_back(body);

    std::string text = ReadFile(log);
    EXPECT_EQ(CountOf(text, "KRQ is now starting."), 1) << log << ":\n" << text;
    EXPECT_EQ(CountOf(text, "Current Log file is " + log), 1) << text;
    EXPECT_EQ(Bodies(kOutputQs.back()), copied);
    // The file is read again for every key: removing it keeps a later case
    // from passing on a stale configuration.
    std::filesystem::remove(c.config_path);
  }
  EXPECT_EQ(StopMonitor(), 0);
}

}  // namespace
}  // namespace trigger_test
