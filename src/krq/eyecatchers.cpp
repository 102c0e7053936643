// eyecatchers.cpp -- texts that identify the build in the program file and
// in a memory image.
//
// Only the version is read by code (the start-up banner).  The others are
// never read; they are marked used so that the compiler keeps them and a
// look at the binary or a core file tells which build it is.  All five
// live in this one file so that the file-name text names the file that
// defines them; the configuration code that shows the version is linked
// into the test programs without main, so the texts cannot live in main's
// file.
#include "krq/krq.h"

extern const char* const EYECATCHER_Version = "1.4.0";

namespace {

[[gnu::used]] const char* const EYECATCHER_EyeCatcher = "KRQ  ";
[[gnu::used]] const char* const EYECATCHER_Datestamp = __DATE__;
[[gnu::used]] const char* const EYECATCHER_Timestamp = __TIME__;
[[gnu::used]] const char* const EYECATCHER_Filename = __FILE__;

}  // namespace
