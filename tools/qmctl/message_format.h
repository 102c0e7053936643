// message_format.h -- a got message as one JSON line or as readable text.
#ifndef QMCTL_MESSAGE_FORMAT_H
#define QMCTL_MESSAGE_FORMAT_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mqi.h"

namespace qmctl {

// Every MQMD field under its MQI name, in descriptor order, then DataLength
// and Data.  Character fields lose trailing blanks and NULs, byte fields are
// lowercase hex, Data is base64.
nlohmann::ordered_json MessageToJson(const MQMD& md, const MQBYTE* data, std::size_t length);

// The JSON object as one line; bytes that are not UTF-8 in character fields
// are replaced rather than failing the output.
std::string MessageToJsonLine(const MQMD& md, const MQBYTE* data, std::size_t length);

// Writes MessageToJsonLine's line and a newline to `out`, the body's base64
// a piece at a time: a large message costs no copy of its encoding.
void WriteMessageJsonLine(std::FILE* out, const MQMD& md, const MQBYTE* data, std::size_t length);

// Reads one line in the form MessageToJsonLine writes back into a
// descriptor and a body: every field present is taken as it is (BackoutCount
// excepted: only the queue manager counts back-outs), a missing one keeps
// its MQMD_DEFAULT value, an unknown key is an error (a misspelt field is
// never silently dropped), and DataLength must match Data.  Returns false
// with `error` naming the key and the rule.
bool MessageFromJsonLine(std::string_view line, MQMD* md, std::string* body, std::string* error);

// A readable form: a header line with the main descriptor fields, then the
// body as text when it is printable UTF-8, else as a hex dump.  `number`
// counts the messages of this command from 1.  Ends with a newline.
std::string MessageToText(long number, const MQMD& md, const MQBYTE* data, std::size_t length);

}  // namespace qmctl

#endif  // QMCTL_MESSAGE_FORMAT_H
