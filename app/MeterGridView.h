#pragma once

// What the meter grid shows beyond its cells: row states in the row header, columns wide
// enough for their contents, and the serial column kept in view while scrolling sideways.

class MeterTable;
class QTableView;

// Installs the row-state header and the frozen serial column on `view`, which shows `table`.
// Call once, after the view has its model and font.
void SetupMeterGridView(QTableView& view, MeterTable& table);

// The width column `col` needs at the view's fonts: the table's own width, or more when the
// header text, the widest value the column is made for, or a cell of the first rows needs it.
int FittedColumnWidth(const QTableView& view, const MeterTable& table, int col);
