// convert.h -- character conversion of MQFMT_STRING messages.
#ifndef MQI_SRC_CONVERT_H
#define MQI_SRC_CONVERT_H

#include <string>

#include "mqi.h"

namespace mqi {

// Converts `text` from coded character set `from` to `to`.  Returns
// MQRC_NONE with `*out` set, MQRC_SOURCE_CCSID_ERROR / MQRC_TARGET_CCSID_ERROR
// for a set this library does not know, or MQRC_NOT_CONVERTED when the
// text holds a character the target cannot represent.
MQLONG ConvertText(const std::string& text, MQLONG from, MQLONG to, std::string* out);

}  // namespace mqi

#endif  // MQI_SRC_CONVERT_H
