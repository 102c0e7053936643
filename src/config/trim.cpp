// trim.cpp -- in-place removal of leading and trailing blanks.
//
// A blank is the space character only: tabs and other white space are
// kept.  Both trimmers write nothing beyond the old terminator and leave
// every freed position NUL, so a NUL-filled name field stays NUL-filled,
// which matters because name fields are later copied whole, all 48
// characters, into MQI structures.
#include <cstring>

#include "config/config.h"

// Sets to NUL every character after the last non-blank of text, up to the
// old terminator.  An empty or all-blank text becomes empty.
void RemoveTrailingBlanks(char* text) {
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == ' ') {
    length--;
    text[length] = '\0';
  }
}

// Moves the text after its leading blanks to the front and sets the freed
// positions at the end to NUL.  A text without leading blanks is left as
// it was; an all-blank text becomes empty.
void RemovePrefixBlanks(char* text) {
  size_t blanks = std::strspn(text, " ");
  if (blanks == 0) return;
  size_t length = std::strlen(text);
  std::memmove(text, text + blanks, length - blanks);
  std::memset(text + (length - blanks), '\0', blanks);
}
