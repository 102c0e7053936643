// structures.cpp -- structure checks; see structures.h.
#include "calls/structures.h"

#include <cstring>

namespace mqi {

namespace {

// Common shape: a 4-character StrucId followed by an MQLONG Version.  The
// header is read with memcpy so a misaligned pointer is no fault.
bool HasHeader(const void* p, const char* id, MQLONG max_version) {
  if (p == nullptr) return false;
  char strucid[4];
  MQLONG version;
  std::memcpy(strucid, p, 4);
  std::memcpy(&version, static_cast<const char*>(p) + 4, sizeof version);
  return std::memcmp(strucid, id, 4) == 0 && version >= 1 && version <= max_version;
}

}  // namespace

MQLONG CheckMd(const void* md) {
  return HasHeader(md, MQMD_STRUC_ID, 2) ? MQRC_NONE : MQRC_MD_ERROR;
}
MQLONG CheckOd(const void* od) {
  return HasHeader(od, MQOD_STRUC_ID, 4) ? MQRC_NONE : MQRC_OD_ERROR;
}
MQLONG CheckGmo(const void* gmo) {
  return HasHeader(gmo, MQGMO_STRUC_ID, 4) ? MQRC_NONE : MQRC_GMO_ERROR;
}
MQLONG CheckPmo(const void* pmo) {
  return HasHeader(pmo, MQPMO_STRUC_ID, 3) ? MQRC_NONE : MQRC_PMO_ERROR;
}

MQLONG CheckBuffer(MQLONG length, const void* buffer) {
  if (length < 0) return MQRC_BUFFER_LENGTH_ERROR;
  if (buffer == nullptr && length > 0) return MQRC_BUFFER_ERROR;
  return MQRC_NONE;
}

bool IsNoneId(const MQBYTE* id) {
  for (int i = 0; i < MQ_MSG_ID_LENGTH; ++i)
    if (id[i] != 0) return false;
  return true;
}

}  // namespace mqi
