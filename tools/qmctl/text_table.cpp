// text_table.cpp -- aligned plain-text tables for human readers.
#include "text_table.h"

#include <algorithm>

namespace qmctl {

static bool headers_shown = true;

void SetTableHeaders(bool shown) { headers_shown = shown; }
bool TableHeaders() { return headers_shown; }

// Prints one row padded to the column widths.
static void PrintRow(std::FILE* out, const TableRow& row, const std::vector<std::size_t>& widths) {
  std::string line;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) line += "  ";
    line += row[i];
    if (i + 1 < row.size()) line.append(widths[i] - row[i].size(), ' ');
  }
  // Empty last cells would leave trailing blanks.
  line.erase(line.find_last_not_of(' ') + 1);
  line += '\n';
  std::fputs(line.c_str(), out);
}

// Measures every column, then prints header and rows.
void PrintTable(std::FILE* out, const TableRow& header, const std::vector<TableRow>& rows) {
  std::vector<std::size_t> widths(header.size(), 0);
  if (headers_shown) {
    for (std::size_t i = 0; i < header.size(); ++i) widths[i] = header[i].size();
  }
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  if (headers_shown) PrintRow(out, header, widths);
  for (const auto& row : rows) PrintRow(out, row, widths);
}

}  // namespace qmctl
