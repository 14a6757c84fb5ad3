// Inside the table code: layout and fitting shared by building and rendering,
// and the default callbacks of the renderers.
#pragma once

#include "cli_internal.h"

#include <string>

// Defaults of the separator, the header rule and their crossing.
const char *cliTableSeparator(const CliTable *table);
const char *cliTableRule(const CliTable *table);
const char *cliTableCrossing(const CliTable *table);

// Display width of a cell text as the table shows it (control characters
// made visible).
int cliTableTextWidth(const CliText &text);
// The text a cell shows in width columns (see CLITableGetCellValue).
const CliText &cliTableShownText(const CliCell *cell, int width);

// Visibility by the current widths and flags: a column needs its header
// cell, no hidden flag and a width above 0; a row its row header cell and no
// hidden flag.
bool cliTableColumnVisible(const CliTable *table, int column);
bool cliTableRowVisible(const CliTable *table, int row);
// The row (column) that a visible index names, -1 when there is none.
int cliTableVisibleRow(const CliTable *table, int visibleRow);
int cliTableVisibleColumn(const CliTable *table, int visibleColumn);
void cliTableCountVisible(CliTable *table);
// After sorting, a pass over the rows visits them in an order unrelated to
// where their cells and texts lie, so it asks the processor for them ahead
// of their use: for a row's cells this many rows ahead (twice as many when
// it also reads their texts), for the texts this many rows ahead.
constexpr int kTablePrefetchAhead = 8;
// The cells of a row. Any row number is accepted; one outside the table
// does nothing.
void cliTablePrefetchRow(const CliTable *table, int row);
// The texts of a row whose cells were asked for earlier, and what its row
// header's user data points to.
void cliTablePrefetchRowData(const CliTable *table, int row);
// While a rendering runs: both, for the visible rows that far ahead of the
// visible row about to be drawn.
void cliTablePrefetchVisible(const CliTable *table, int visibleRow);

// Usable width, page height and column widths from all rows, then the
// visible counts. Runs at the start of every rendering.
void cliTableLayout(CliTable *table);
// Width of the row-number column (at least 3 digits).
int cliTableNumberWidth(const CliTable *table);
// Columns a line of the table needs.
long long cliTableNeededWidth(const CliTable *table);
// Narrows columns until the table fits the usable width or none can narrow.
void cliTableFit(CliTable *table);

// The rendering loop and the default callbacks.
int cliTableRender(CliTable *table, int firstRow);
int cliTableResize(CliTable *table, int row, int lines, int measure);
int cliRenderTableHeader(CliTable *table, int row, int lines, int measure);
int cliRenderTableItem(CliTable *table, int row, int lines, int measure);
int cliRenderTableFooter(CliTable *table, int row, int lines, int measure);
int cliRenderMenuFooter(CliTable *table, int row, int lines, int measure);
int cliMenuInput(CliTable *table, CliEvent *event);
