// temp_data_dir.cpp -- see temp_data_dir.h.
#include "temp_data_dir.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

void TempDataDirTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mqi-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  ::setenv("MQI_DATA", dir_.c_str(), 1);
}

void TempDataDirTest::TearDown() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  ::unsetenv("MQI_DATA");
}

void SetField(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size() < size ? text.size() : size);
}
