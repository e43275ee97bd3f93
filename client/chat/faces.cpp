/*
 * Turns face numbers into table entries, sprite squares and picture file names, and finds face
 * codes in text. The lookups share one constant table in which face n sits at index n - 1. The
 * typed-text search asks for a code at one position, takes the hit and resumes after it.
 */
#include "client/chat/faces.h"

namespace mirelo::client {
namespace {

// The order carries meaning: lookups index by number - 1, and the code search returns the first
// entry that matches. An entry out of place would give another face's code or picture.
constexpr std::array<Face, kFaceCount> kFaces{{
    {1, ":)", "笑脸"},          {2, ":d", "咧嘴笑脸"},      {3, ";)", "眨眼笑脸"},
    {4, ":o", "惊讶的笑脸"},    {5, ":p", "吐舌笑脸"},      {6, "(h)", "热烈的笑脸"},
    {7, ":@", "生气的脸"},      {8, ":s", "困惑的笑脸"},    {9, ":$", "尴尬的笑脸"},
    {10, ":(", "悲伤的脸"},     {11, ":'(", "哭泣的脸"},    {12, ":|", "失望的脸"},
    {13, "(a)", "天使"},        {14, "Bo|", "咬牙切齿"},    {15, "B-|", "书呆子"},
    {16, "+o(", "生病的脸"},    {17, ":b", "聚会笑脸"},     {18, "|-)", "困了"},
    {19, "*-)", "正在思考"},    {20, ":-#", "保守秘密"},    {21, ":-*", "悄悄话"},
    {22, "^o)", "讽刺的脸"},    {23, "B-)", "转动眼睛"},    {24, "(6)", "恶魔"},
    {25, ":^)", "不知道"},      {26, "(v)", "电视机"},      {27, "(@)", "猫脸"},
    {28, "(&)", "狗脸"},        {29, "(sn)", "蜗牛"},       {30, "(bah)", "黑羊"},
    {31, "(S)", "沉睡的弯月"},  {32, "(*)", "星星"},        {33, "(#)", "太阳"},
    {34, "(r)", "彩虹"},        {35, "([)", "左侧拥抱"},    {36, "(])", "右侧拥抱"},
    {37, "(k)", "红唇"},        {38, "(f)", "红玫瑰"},      {39, "(w)", "凋谢的玫瑰"},
    {40, "(o)", "时钟"},        {41, "(g)", "礼品盒"},      {42, "(^)", "生日蛋糕"},
    {43, "(p)", "照相机"},      {44, "(i)", "灯泡"},        {45, "(c)", "咖啡"},
    {46, "(t)", "电话听筒"},    {47, "(mp)", "移动电话"},   {48, "(au)", "汽车"},
    {49, "(ap)", "飞机"},       {50, "(co)", "计算机"},     {51, "(mo)", "金钱"},
    {52, "(~)", "电影胶片"},    {53, "(8)", "音符"},        {54, "(pi)", "比萨"},
    {55, "(so)", "足球"},       {56, "(e)", "电子邮件"},    {57, "(z)", "男孩"},
    {58, "(x)", "女孩"},        {59, "(ip)", "有棕榈树的小岛"}, {60, "(um)", "雨伞"},
    {61, ":[", "吸血蝙蝠"},     {62, "(n)", "太差了"},      {63, "(y)", "太棒了"},
    {64, "(ba)", "篮球"},       {65, "(st)", "乌云"},       {66, "(li)", "闪电"},
    {67, "(L)", "红心"},        {68, "(u)", "破碎的心"},    {69, "($)", "美元"},
    {70, "(he)", "向日葵"},
}};

// Codes are ASCII: compare them against the text without building strings.
bool codeAt(const QString& text, int pos, std::string_view code, Qt::CaseSensitivity cs) {
  if (pos < 0 || pos + static_cast<int>(code.size()) > text.size()) return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    QChar c = text[pos + static_cast<int>(i)];
    QChar k = QLatin1Char(code[i]);
    // Both sides are folded because the table itself holds capitals, as in "Bo|" and "(S)";
    // folding the text alone would never match those.
    if (cs == Qt::CaseInsensitive) {
      c = c.toLower();
      k = k.toLower();
    }
    if (c != k) return false;
  }
  return true;
}

}  // namespace

const std::array<Face, kFaceCount>& FaceTable() { return kFaces; }

const Face* faceByNumber(int n) { return n >= 1 && n <= kFaceCount ? &kFaces[n - 1] : nullptr; }

QRect faceSpriteRect(int n) {
  if (n < 1 || n > kFaceCount) return {};
  // Numbers start at 1, so n - 1 gives column and row: face 23 has column 2 and row 2, hence its
  // corner at (66, 66).
  return QRect(6 + 30 * ((n - 1) % 10), 6 + 30 * ((n - 1) / 10), 19, 19);
}

QString faceFileName(int n) { return QStringLiteral("Face/%1.gif").arg(n); }

int faceCodeAt(const QString& text, int pos, Qt::CaseSensitivity cs) {
  for (const Face& f : kFaces)
    if (codeAt(text, pos, f.code, cs)) return f.number;
  // No face has number 0, so callers can use the result directly as a condition.
  return 0;
}

std::vector<FaceHit> findTypedFaces(const QString& text) {
  std::vector<FaceHit> hits;
  for (int i = 0; i < text.size();) {
    if (const int n = faceCodeAt(text, i, Qt::CaseInsensitive)) {
      const int len = static_cast<int>(kFaces[n - 1].code.size());
      hits.push_back({i, len, n});
      // Skipping the whole code keeps hits from overlapping: in ":-*-)" face 21 takes the first
      // three characters, and the "*-)" that shares its asterisk is not found.
      i += len;
    } else {
      ++i;
    }
  }
  return hits;
}

}  // namespace mirelo::client
