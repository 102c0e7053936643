// config.h -- the profile file reader and the loading of a run's settings.
#ifndef KRQ_CONFIG_H
#define KRQ_CONFIG_H

#include <cstdint>
#include <cstdio>

// Profile file reader: stateless lookups in a flat key=value file.
int32_t ReadLine(FILE* stream, char* buffer, char seqflag);
int32_t GetProfileString(const char* key, const char* defaultValue,
                         char* value, int32_t size, const char* fileName,
                         char seqflag);
int32_t GetProfileInt(const char* key, int32_t defaultValue,
                      const char* fileName, char seqflag);
// The first line after line number after that lookups pass over for
// being longer than 255 characters; 0 when none is left.
int32_t LongConfigLineAfter(const char* fileName, char seqflag,
                            int32_t after);
void RemoveTrailingBlanks(char* text);
void RemovePrefixBlanks(char* text);

// Configuration loading and the parameter report.
int32_t GetInitFileParameters(void);
int32_t ConfigFileProblem(const char* fileName, char* text, size_t size);
int32_t CalculateMemorySize(int32_t byteCount);
void Print_KRQ_Global(void);

// The optional keys, all off when missing.  kOptionalKeys names them in the
// order of their lookups.
constexpr int kOptionalKeyCount = 6;
extern const char* const kOptionalKeys[kOptionalKeyCount];
// Looks up every optional key, after the standard ones: a key whose line
// is missing or has nothing but blanks after its "=" takes its off value
// and is not marked as set; any other line marks the key in
// OptionalKeysSet and stores its value, or, for an integer that is not
// digits only within the key's range, marks it in OptionalKeysBad and
// keeps the off value, the first such key's refusal text going to
// OptionalRefusal.  The transfer refuses the run on it.
void LoadOptionalKeys(void);
// Logs one parameter report record per optional key that the file sets.
void ReportOptionalKeys(void);

#endif  // KRQ_CONFIG_H
