// usage.cpp -- the usage text of the command line.
//
// Three lines, each ended by a newline, 187 characters in all.  It is only
// ever written after the invocation name and one blank, and the format
// that writes it adds one more newline, so the output ends with an empty
// line.  The blanks are part of the text.
#include "krq/krq.h"

extern const char usage[] =
    "-i ini_filename                                     \n"
    "-i ini_filename    The name of the ini file                       \n"
    "-?                 Display this help message            [Optional]\n";
