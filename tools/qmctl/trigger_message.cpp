// trigger_message.cpp -- checking an MQTM and turning it into an MQTMC2.
#include "trigger_message.h"

#include <cstdio>
#include <cstring>

#include "fixed_field.h"

namespace qmctl {
namespace {

// Copies a fixed field into the same-sized MQTMC2 field: NULs become
// blanks, so the result is text a program can take as one argument.
void CopyCharacters(char* to, const char* from, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) to[i] = from[i] == '\0' ? ' ' : from[i];
}

}  // namespace

// Checks format, length, StrucId and version, in that order.
std::string ParseTriggerMessage(const MQMD& md, const MQBYTE* data, std::size_t length, MQTM* tm) {
  if (std::memcmp(md.Format, MQFMT_TRIGGER, sizeof md.Format) != 0) {
    return "format is '" + TrimField(md.Format, sizeof md.Format) + "', not MQTRIG";
  }
  if (length != sizeof(MQTM)) {
    return "length is " + std::to_string(length) + " bytes, not " + std::to_string(sizeof(MQTM));
  }
  MQTM parsed;
  std::memcpy(&parsed, data, sizeof parsed);
  if (std::memcmp(parsed.StrucId, MQTM_STRUC_ID, sizeof parsed.StrucId) != 0) {
    return "StrucId is not 'TM  '";
  }
  if (parsed.Version != MQTM_VERSION_1) {
    return "Version is " + std::to_string(parsed.Version) + ", not 1";
  }
  *tm = parsed;
  return std::string();
}

// Fills an MQTMC2 field by field, then returns it as one string.
bool BuildTriggerMessage2(const MQTM& tm, const std::string& qmgr_name, std::string* out) {
  out->clear();
  char appl_type[8];
  int written = std::snprintf(appl_type, sizeof appl_type, "%4d", tm.ApplType);
  if (written != 4) return false;

  MQTMC2 tmc;
  std::memset(&tmc, ' ', sizeof tmc);
  std::memcpy(tmc.StrucId, MQTMC_STRUC_ID, sizeof tmc.StrucId);
  std::memcpy(tmc.Version, MQTMC_VERSION_2, sizeof tmc.Version);
  CopyCharacters(tmc.QName, tm.QName, sizeof tmc.QName);
  CopyCharacters(tmc.ProcessName, tm.ProcessName, sizeof tmc.ProcessName);
  CopyCharacters(tmc.TriggerData, tm.TriggerData, sizeof tmc.TriggerData);
  std::memcpy(tmc.ApplType, appl_type, sizeof tmc.ApplType);
  CopyCharacters(tmc.ApplId, tm.ApplId, sizeof tmc.ApplId);
  CopyCharacters(tmc.EnvData, tm.EnvData, sizeof tmc.EnvData);
  CopyCharacters(tmc.UserData, tm.UserData, sizeof tmc.UserData);
  // The name is at most 48 characters: it was used to connect.
  FillField(tmc.QMgrName, sizeof tmc.QMgrName, qmgr_name, ' ');
  out->assign(reinterpret_cast<const char*>(&tmc), sizeof tmc);
  return true;
}

}  // namespace qmctl
