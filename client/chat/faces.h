// The 70 faces: the code that travels in message text, the hint name the face picker shows, and
// where each face's pictures are (Face/<n>.gif under the program folder for the conversation
// pane; a 19 x 19 square of the sprite sheet Pic/Faces.bmp for the input box). Also the search for
// typed codes that the input box turns into pictures. Constant data; any thread.
#pragma once

#include <QRect>
#include <QString>
#include <array>
#include <string_view>
#include <vector>

namespace mirelo::client {

inline constexpr int kFaceCount = 70;

struct Face {
  int number;             // 1..70
  std::string_view code;  // as it travels, e.g. ":)"
  std::string_view name;  // hint name (UTF-8)
};

// Faces 1..70 in number order (index n - 1).
const std::array<Face, kFaceCount>& FaceTable();
// Face n (1..70); nullptr outside that range.
const Face* faceByNumber(int n);

// The square of face n on the sprite sheet: 10 faces a row at a pitch of 30 pixels, the first
// square's corner at (6, 6), each 19 x 19. Empty for n outside 1..70.
QRect faceSpriteRect(int n);
// Sprite sheet size that holds all 70 squares (7 rows of 10).
inline constexpr int kFaceSheetWidth = 6 + 30 * 10;
inline constexpr int kFaceSheetHeight = 6 + 30 * 7;

// "Face/<n>.gif" relative to the program folder.
QString faceFileName(int n);

// One face code found in a text.
struct FaceHit {
  int pos = 0;     // in UTF-16 units
  int length = 0;  // the code's length
  int face = 0;
  bool operator==(const FaceHit&) const = default;
};

// The face code starting at `pos` of `text`, or 0. Where several codes start there, the lowest
// face number wins (the table's order is the order of precedence).
int faceCodeAt(const QString& text, int pos, Qt::CaseSensitivity cs);

// Every face code of `text`, left to right, not overlapping: what the input box turns into
// pictures while the user types (case-insensitive, so ":D" is face 2).
std::vector<FaceHit> findTypedFaces(const QString& text);

}  // namespace mirelo::client
