// temp_data_dir.cpp -- see temp_data_dir.h.
#include "temp_data_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/files.h"
#include "support/temp_dir.h"

// Gives each test a fresh folder, handed to the MQI through the process-wide MQI_DATA variable,
// with helpers to read its error log and fill fixed fields.
void TempDataDirTest::SetUp() {
  dir_ = testsupport::MakeTempDir("mqi-test-");
  ASSERT_FALSE(dir_.empty()) << std::strerror(errno);
  ::setenv("MQI_DATA", dir_.c_str(), 1);
}

void TempDataDirTest::TearDown() {
  testsupport::RemoveTree(dir_);
  ::unsetenv("MQI_DATA");
}

std::string TempDataDirTest::ErrorLog() const {
  return testsupport::ReadFile(dir_ + "/QM1/errors.log");
}

void SetField(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  // Text of size bytes or more fills the field and leaves no NUL.
  std::memcpy(field, text.data(), text.size() < size ? text.size() : size);
}
