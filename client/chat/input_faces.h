// Faces in the input box: typed codes become pictures while the user types, and the pictures turn
// back into the same codes when the message is sent. The input box's document holds each face as
// an image whose name is faceImageName(n); the image itself is a document resource (the face's
// square of the sprite sheet, or a drawn stand-in when the sheet is missing).
//
// QtGui only (QTextDocument); the window's QTextEdit shows the document.
// Threading: main thread.
#pragma once

#include <QImage>
#include <QString>
#include <QTextDocument>

namespace mirelo::client {

// "mirelo-face:<n>"; 0 for a name that is not a face picture.
QString faceImageName(int n);
int faceFromImageName(const QString& name);

// Puts the 70 face pictures into the document's resources: the squares of `sheet` (Pic/Faces.bmp),
// or, when the sheet is null or too small, a plain drawn face with the number on it.
void registerFaceImages(QTextDocument* doc, const QImage& sheet);
// The picture of face n from the sheet (or the stand-in).
QImage faceInputImage(const QImage& sheet, int n);

// Replaces every face code typed in the document (case-insensitive, left to right) by the face's
// picture. `caret`, when given, is a position that is moved with the text (the caret after the
// code stays after the picture). Returns the number of codes replaced.
int ConvertTypedFaces(QTextDocument* doc, int* caret = nullptr);

// The message as it travels: the document's text with every face picture written as its code,
// other pictures left out, paragraphs joined by CR LF.
QString inputMessageText(const QTextDocument* doc);

// The size of the input's saved form (its HTML, in UTF-8 bytes): the measure of the refusal for
// too many pictures.
qsizetype inputDocumentBytes(const QTextDocument* doc);

}  // namespace mirelo::client
