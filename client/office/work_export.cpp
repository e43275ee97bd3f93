/*
 * Builds a one-sheet workbook with libxlsxwriter and turns column numbers into spreadsheet
 * letters. The export creates the workbook and its formats first, then sends each caption and cell
 * through one lambda that writes the text and records the widest text of its column. Column widths
 * can therefore be set only after the last cell. The result of closing the workbook decides
 * whether the export succeeded.
 */
#include "client/office/work_export.h"

#include <xlsxwriter.h>

#include <QFile>
#include <algorithm>

namespace mirelo::client {
namespace {

// Width in Excel's character units: full-width characters take two.
double textWidth(const QString& s) {
  // A character outside the BMP is two surrogates, both above the limit, so it counts 4; "报表A"
  // gives 2 + 2 + 1 = 5.
  double w = 0;
  for (const QChar c : s) w += c.unicode() >= 0x2E80 ? 2.0 : 1.0;
  return w;
}

}  // namespace

QString columnLetter(int column) {
  QString out;
  while (column > 0) {
    // There is no zero digit, hence the - 1 before both % and /: 53 gives r = 0 (A) and leaves 2,
    // which gives B, so "BA". Zero or less returns an empty string.
    const int r = (column - 1) % 26;
    out.prepend(QChar('A' + r));
    column = (column - 1) / 26;
  }
  return out;
}

bool exportReportXlsx(const QString& path, const QString& title, const QStringList& captions,
                      const std::vector<QStringList>& rows, QString* error) {
  const QByteArray file = QFile::encodeName(path);
  lxw_workbook* wb = workbook_new(file.constData());
  if (!wb) {
    if (error) *error = QStringLiteral("无法创建文件 ") + path;
    return false;
  }
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Sheet1");

  lxw_format* titleFmt = workbook_add_format(wb);
  format_set_font_size(titleFmt, 12);
  auto tableFormat = [&](bool bold) {
    lxw_format* f = workbook_add_format(wb);
    format_set_font_name(f, "宋体");
    format_set_font_size(f, 9);
    format_set_border(f, LXW_BORDER_THIN);
    format_set_align(f, LXW_ALIGN_CENTER);
    format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
    if (bold) format_set_bold(f);
    return f;
  };
  lxw_format* headFmt = tableFormat(true);
  lxw_format* cellFmt = tableFormat(false);

  worksheet_write_string(ws, 0, 1, title.toUtf8().constData(), titleFmt);
  // The table is as wide as the last row's texts (the captions when there is no row).
  const int columns = static_cast<int>(rows.empty() ? captions.size() : rows.back().size());
  std::vector<double> widths(static_cast<std::size_t>(std::max(columns, 1)), 4.0);
  auto put = [&](int row, int col, const QString& text, lxw_format* f) {
    worksheet_write_string(ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), text.toUtf8().constData(), f);
    if (col < columns) widths[static_cast<std::size_t>(col)] = std::max(widths[static_cast<std::size_t>(col)], textWidth(text));
  };
  // Short lists are padded with empty bordered cells so the grid stays closed; texts beyond
  // `columns` are dropped.
  for (int c = 0; c < columns; ++c) put(1, c, c < captions.size() ? captions[c] : QString(), headFmt);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (int c = 0; c < columns; ++c) put(static_cast<int>(r) + 2, c, c < rows[r].size() ? rows[r][c] : QString(), cellFmt);
  for (int c = 0; c < columns; ++c)
    worksheet_set_column(ws, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
                         std::min(widths[static_cast<std::size_t>(c)] + 2.0, 80.0), nullptr);

  // Closing writes the file and also frees the workbook with its sheet and formats, so none of
  // them may be used after this.
  const lxw_error rc = workbook_close(wb);
  if (rc != LXW_NO_ERROR) {
    if (error) *error = QStringLiteral("无法写入文件 ") + path + " (" + QString::fromUtf8(lxw_strerror(rc)) + ")";
    return false;
  }
  return true;
}

}  // namespace mirelo::client
