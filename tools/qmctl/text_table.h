// text_table.h -- aligned plain-text tables for human readers.
#ifndef QMCTL_TEXT_TABLE_H
#define QMCTL_TEXT_TABLE_H

#include <cstdio>
#include <string>
#include <vector>

namespace qmctl {

using TableRow = std::vector<std::string>;

// Whether tables print their header row (--no-headers turns it off, for
// scripts that read the rows).
void SetTableHeaders(bool shown);
bool TableHeaders();

// Prints `header` and `rows` to `out`, each column as wide as its widest
// cell, two blanks between columns, no trailing blanks; the header only
// while TableHeaders().
void PrintTable(std::FILE* out, const TableRow& header, const std::vector<TableRow>& rows);

}  // namespace qmctl

#endif  // QMCTL_TEXT_TABLE_H
