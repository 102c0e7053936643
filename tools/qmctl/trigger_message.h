// trigger_message.h -- checking an MQTM and turning it into an MQTMC2.
#ifndef QMCTL_TRIGGER_MESSAGE_H
#define QMCTL_TRIGGER_MESSAGE_H

#include <cstddef>
#include <string>

#include "mqi.h"

namespace qmctl {

// Checks that a got message is a trigger message: format "MQTRIG  ",
// exactly the length of an MQTM, StrucId "TM  " and version 1.  Returns an
// empty string when it is, else what is wrong; on success copies it into
// `tm` (the buffer need not be aligned).
std::string ParseTriggerMessage(const MQMD& md, const MQBYTE* data, std::size_t length, MQTM* tm);

// The 732-character MQTMC2 for `tm`: every field copied blank-padded with
// NULs turned into blanks, ApplType as four right-aligned digits and
// QMgrName `qmgr_name`.  Returns false (leaving `out` empty) when ApplType
// does not fit in four characters.
bool BuildTriggerMessage2(const MQTM& tm, const std::string& qmgr_name, std::string* out);

}  // namespace qmctl

#endif  // QMCTL_TRIGGER_MESSAGE_H
