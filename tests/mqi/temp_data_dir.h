// temp_data_dir.h -- a fresh, private MQI data directory per test.
#ifndef TESTS_MQI_TEMP_DATA_DIR_H
#define TESTS_MQI_TEMP_DATA_DIR_H

#include <gtest/gtest.h>

#include <string>

// Points MQI_DATA at a new temporary folder for the life of the test and
// removes the folder afterwards.
class TempDataDirTest : public ::testing::Test {
 public:
  // What the error log of queue manager QM1 holds ("" before it has one).
  std::string ErrorLog() const;

 protected:
  void SetUp() override;
  void TearDown() override;
  const std::string& data_dir() const { return dir_; }

 private:
  std::string dir_;
};

// Copies `text` into a fixed MQI field, NUL-padded.
void SetField(char* field, size_t size, const std::string& text);

#endif  // TESTS_MQI_TEMP_DATA_DIR_H
