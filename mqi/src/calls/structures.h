// structures.h -- checks that a caller's structure pointer really points at
// the structure the call expects.
#ifndef MQI_SRC_STRUCTURES_H
#define MQI_SRC_STRUCTURES_H

#include "mqi.h"

namespace mqi {

// Each returns MQRC_NONE, or the structure's error reason when the pointer
// is null, the StrucId is wrong or the Version is not one this library
// reads (only the version-1 part of a later version is used).
MQLONG CheckMd(const void* md);
MQLONG CheckOd(const void* od);
MQLONG CheckGmo(const void* gmo);
MQLONG CheckPmo(const void* pmo);

// MQRC_NONE, or the reason for a message buffer the call cannot use: a
// negative length (2005) or no buffer for a positive length (2004).
MQLONG CheckBuffer(MQLONG length, const void* buffer);

// True when all 24 bytes are zero.
bool IsNoneId(const MQBYTE* id);

}  // namespace mqi

#endif  // MQI_SRC_STRUCTURES_H
