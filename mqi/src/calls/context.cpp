// context.cpp -- message context; see context.h.
#include "calls/context.h"

#include <errno.h>
#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "core/names.h"

namespace mqi {

namespace {

// Writes `value` (0 or more) as `width` decimal digits at `out`, zero
// padded.
void PutDigits(char* out, int width, int value) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The effective user's name, or the numeric id when it has none.
std::string LookUpEffectiveUser() {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
    return found->pw_name;
  return std::to_string(::geteuid());
}

// The effective user's name, looked up once per effective uid (a lookup
// reads the user database, far too slow for every put).
std::string EffectiveUser() {
  static std::mutex mutex;
  static uid_t cached_uid = static_cast<uid_t>(-1);
  static std::string cached_name;
  std::lock_guard<std::mutex> lock(mutex);
  uid_t uid = ::geteuid();
  if (uid != cached_uid || cached_name.empty()) {
    cached_name = LookUpEffectiveUser();
    cached_uid = uid;
  }
  return cached_name;
}

}  // namespace

void SetDefaultIdentity(MQMD* md) {
  FillField(md->UserIdentifier, sizeof md->UserIdentifier, EffectiveUser());
  std::memset(md->AccountingToken, 0, sizeof md->AccountingToken);
  FillField(md->ApplIdentityData, sizeof md->ApplIdentityData, "");
}

void SetDefaultOrigin(MQMD* md) {
  md->PutApplType = MQAT_UNIX;
  FillField(md->PutApplName, sizeof md->PutApplName, program_invocation_short_name);
  struct timeval now;
  ::gettimeofday(&now, nullptr);
  struct tm utc;
  ::gmtime_r(&now.tv_sec, &utc);
  // By hand rather than through snprintf: every put without context of its
  // own comes here.
  PutDigits(md->PutDate, 4, (utc.tm_year + 1900) % 10000);
  PutDigits(md->PutDate + 4, 2, utc.tm_mon + 1);
  PutDigits(md->PutDate + 6, 2, utc.tm_mday);
  PutDigits(md->PutTime, 2, utc.tm_hour);
  PutDigits(md->PutTime + 2, 2, utc.tm_min);
  PutDigits(md->PutTime + 4, 2, utc.tm_sec);
  PutDigits(md->PutTime + 6, 2, static_cast<int>(now.tv_usec / 10000));
  FillField(md->ApplOriginData, sizeof md->ApplOriginData, "");
}

void ClearContext(MQMD* md) {
  FillField(md->UserIdentifier, sizeof md->UserIdentifier, "");
  std::memset(md->AccountingToken, 0, sizeof md->AccountingToken);
  FillField(md->ApplIdentityData, sizeof md->ApplIdentityData, "");
  md->PutApplType = MQAT_NO_CONTEXT;
  FillField(md->PutApplName, sizeof md->PutApplName, "");
  FillField(md->PutDate, sizeof md->PutDate, "");
  FillField(md->PutTime, sizeof md->PutTime, "");
  FillField(md->ApplOriginData, sizeof md->ApplOriginData, "");
}

void CopyIdentity(const MQMD& from, MQMD* to) {
  std::memcpy(to->UserIdentifier, from.UserIdentifier, sizeof to->UserIdentifier);
  std::memcpy(to->AccountingToken, from.AccountingToken, sizeof to->AccountingToken);
  std::memcpy(to->ApplIdentityData, from.ApplIdentityData, sizeof to->ApplIdentityData);
}

void CopyOrigin(const MQMD& from, MQMD* to) {
  to->PutApplType = from.PutApplType;
  std::memcpy(to->PutApplName, from.PutApplName, sizeof to->PutApplName);
  std::memcpy(to->PutDate, from.PutDate, sizeof to->PutDate);
  std::memcpy(to->PutTime, from.PutTime, sizeof to->PutTime);
  std::memcpy(to->ApplOriginData, from.ApplOriginData, sizeof to->ApplOriginData);
}

}  // namespace mqi
