// The work report as a real .xlsx (libxlsxwriter): the title in B1 (12 pt), the column captions
// in row 2 (bold), one row per result from row 3 on; captions and rows in 宋体 9 pt, thin borders
// all round, centred, columns as wide as their longest text. Any thread.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

namespace mirelo::client {

// Column letters of the report: 1 -> A, 26 -> Z, 27 -> AA, 52 -> AZ, 53 -> BA.
QString columnLetter(int column);

// Writes the report to `path`; false with `error` set when the file cannot be written.
bool exportReportXlsx(const QString& path, const QString& title, const QStringList& captions,
                      const std::vector<QStringList>& rows, QString* error = nullptr);

}  // namespace mirelo::client
