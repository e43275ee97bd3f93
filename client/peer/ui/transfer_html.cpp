/*
 * Builds the Chinese HTML of a file transfer from a TransferView by joining strings, with no state
 * kept between calls. offer() writes a fragment whose elements carry ids made from the transfer's
 * id, and percentId() and its siblings rebuild those ids so that a window can find the elements
 * again. completedState() and endedState() work out what to put into them at the end. completed()
 * and ended() fold that same result into a single block, so both kinds of window share their
 * wording.
 */
#include "client/peer/ui/transfer_html.h"

#include <QFileInfo>
#include <QUrl>

#include "client/peer/transfer_texts.h"

namespace mirelo::client::transfer_html {

namespace {

// Covers angle brackets, ampersands and double quotes but not single quotes, so attribute values
// in these fragments have to stay in double quotes.
QString esc(const QString& s) { return s.toHtmlEscaped(); }
QString img(const QString& appDir, const char* name) { return esc(QUrl::fromLocalFile(appDir + "Images/" + name).toString()); }

// The division drops the remainder: 1024 is still shown in bytes, while 1025 and 2047 both become
// "1 K".
QString sizeText(std::int64_t size) {
  if (size <= 1024) return QString::number(size) + QStringLiteral(" 字节");
  return QString::number(size / 1024) + QStringLiteral(" K");
}

}  // namespace

// The path goes in unescaped. Callers escape the finished link when they place it in an href, and
// escaping here as well would do it twice.
QString fileLink(const QString& path) { return QStringLiteral("about:blankFile://_") + path; }

QString offer(const TransferView& v, const QString& appDir, bool receiver) {
  // Escaped once for every id and href below. An HTML parser turns the entities back, so the
  // elements end up with the ids that percentId() and the others build from the plain transfer id.
  const QString id = esc(v.id);
  QString h;
  h += QStringLiteral(
      "<table width=\"100%\" style=\"font-size:9pt;border:1px solid #808080;background-color:#FFFFCE;padding:2px;Scolor:"
      "#545454;margin-top:2px;margin-bottom:5px;filter: alpha(opacity=80);\"><tr><td>");
  h += QStringLiteral("<img id=\"Image_") + id + QStringLiteral("\" src=\"") + img(appDir, "File.gif") +
       QStringLiteral("\" align=\"absbottom\"> ");
  if (receiver)
    h += esc(v.senderName) + QStringLiteral(" 要给您发送文件：") + esc(v.fileName);
  else
    h += QStringLiteral(" 您要给 ") + esc(v.receiverName) + QStringLiteral(" 发送文件：") + esc(v.fileName);
  h += QStringLiteral("（") + sizeText(v.size) + QStringLiteral("）<br>");
  // The relative offset moves the text 18 pixels down without shifting its neighbours, towards the
  // bar of that height which follows.
  h += QStringLiteral("<span id=\"Percent_") + id + QStringLiteral("\" style=\"position:relative;top:18px;left:5px;\">") +
       (receiver ? QStringLiteral("等待您的回应...") : QStringLiteral("等待对方回应...")) + QStringLiteral("</span><br>");
  h += QStringLiteral(
      "<table  width=\"288\" border=\"0\" cellpadding=\"0\" cellspacing=\"1\" bgcolor=\"#808080\" style=\"margin-bottom:5px\">"
      "   <tr bgcolor=\"#FFFFCE\">     <td>       <table width=\"288\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\" "
      "bgcolor=\"#FFFFCE\" height=\"18\">       <tr bgcolor=\"#FFFFCE\">");
  // The bar is two cells of one row, starting at 0% and 100%. Progress shows by changing their
  // widths, which should keep adding up to 100%.
  h += QStringLiteral("<td id=\"") + completedId(id) + QStringLiteral("\" width=\"0%\" bgcolor=\"#5FFF3F\"></td>");
  h += QStringLiteral("<td id=\"Undone_") + id + QStringLiteral("\" width=\"100%\" ></td>");
  h += QStringLiteral("      </tr>      </table>    </td>  </tr></table>");
  h += QStringLiteral("<span id=\"Action") + id + QStringLiteral("\">");
  // Each href is an action prefix followed by the transfer id, such as TFAccept_7 for id 7.
  // Whatever handles the clicks depends on these exact prefixes.
  if (receiver)
    h += QStringLiteral("<a href=\"TFAccept_") + id + QStringLiteral("\" title=\"接受此文件\">接受</a>　<a href=\"TFdecline_") +
         id + QStringLiteral("\" title=\"拒绝接受此文件\">拒绝</a> ");
  else
    h += QStringLiteral("<a href=\"TFCancel_") + id + QStringLiteral("\" title=\"取消发送此文件\">取消</a> ");
  h += QStringLiteral("</span></td></tr></table>");
  return h;
}

// The path becomes a file URL first and is escaped second, because a URL may still hold an
// ampersand that needs escaping inside the attribute.
QString picture(const QString& senderName, const QString& timeText, const QString& imagePath) {
  return QStringLiteral("<DIV style=\"padding-bottom:2px;color:#545454\">") + esc(senderName) + QStringLiteral(" ") +
         esc(timeText) + QStringLiteral(" ：<br> <img src=\"") + esc(QUrl::fromLocalFile(imagePath).toString()) +
         QStringLiteral("\" hspace=\"2\" vspace=\"2\">  </DIV>");
}

// These builders do not escape. offer() spells out the Percent_, Action and Image_ prefixes itself
// and calls only completedId(), so a changed prefix has to be changed there too.
QString percentId(const QString& id) { return QStringLiteral("Percent_") + id; }
QString completedId(const QString& id) { return QStringLiteral("Completed_") + id; }
// Unlike the other ids this one has no underscore: id 7 gives "Action7".
QString actionId(const QString& id) { return QStringLiteral("Action") + id; }
QString imageId(const QString& id) { return QStringLiteral("Image_") + id; }
QString imageSrc(const QString& appDir, const char* name) { return img(appDir, name); }

// Takes the plain id and escapes it here. An id that is already escaped would be escaped twice and
// the link would no longer carry the transfer's id.
QString stopAction(const QString& id) {
  return QStringLiteral("<a href=\"TFStop_") + esc(id) + QStringLiteral("\" title=\"中断传输文件\" >中断</a> ");
}

EndState completedState(const TransferView& v, const QString& appDir, bool receiver) {
  EndState e;
  e.percent = QStringLiteral("已完成");
  if (receiver) {
    // For a file /home/u/a.txt this is /home/u, so the action link opens the folder while the link
    // in the line opens the file itself.
    const QString folder = QFileInfo(v.path).absolutePath();
    e.action = QStringLiteral("<font color=\"#545454\">文件接受完毕</font>　<a href=\"") + esc(fileLink(folder)) +
               QStringLiteral("\" >打开所在文件夹</a>");
    e.line = QStringLiteral("<div style=\"color:#545454\"><img src=\"") + img(appDir, "File.gif") +
             QStringLiteral("\" align=\"absbottom\"> 您成功的从 ") + esc(v.senderName) +
             QStringLiteral(" 处接收了 <a href=\"") + esc(fileLink(v.path)) + QStringLiteral("\" >") + esc(v.path) +
             QStringLiteral("</a></div>");
  } else {
    e.action = QStringLiteral("<font color=\"#545454\">文件发送完毕</font>");
    e.line = QStringLiteral("<div style=\"color:#545454\"><img src=\"") + img(appDir, "File.gif") +
             QStringLiteral("\" align=\"absbottom\"> 文件 ") + esc(v.path) + QStringLiteral(" 发送完毕</div>");
  }
  return e;
}

QString completed(const TransferView& v, const QString& appDir, bool receiver) {
  const EndState e = completedState(v, appDir, receiver);
  // The action's text leads the line, the rest of the line follows it on a line of its own.
  const QString head = QStringLiteral("<div style=\"color:#545454\">");
  // Both lines of completedState() begin with exactly this head, so cutting off its length leaves
  // the rest of the line with its closing div. If the style there changes without this one, the
  // cut lands in the wrong place.
  return head + e.action + QStringLiteral("<br>") + e.line.mid(head.size());
}

// `by` is the user who ended the transfer and `own` the user on this side; only Interrupted looks
// at them. The other cases tell the sides apart by the direction, where 1 means receiving.
EndState endedState(const TransferView& v, TransferEnd how, std::int32_t by, std::int32_t own, const QString& appDir) {
  const bool receiver = v.direction == 1;
  QString action, text;
  EndState e;
  switch (how) {
    case TransferEnd::Declined:
      e.percent = receiver ? QStringLiteral("您已拒绝接受此文件") : QStringLiteral("对方拒绝接受此文件");
      action = receiver ? QStringLiteral("已拒绝") : QStringLiteral("已被拒绝");
      // Only the side that did not act gets a text. The receiver who declined leaves it empty, and
      // so ends up without a line.
      if (!receiver) text = esc(v.receiverName) + QStringLiteral(" 拒绝接受文件：") + esc(v.fileName);
      break;
    case TransferEnd::Refused:
      // A picture above the size limit, refused without asking.
      e.percent = QStringLiteral("图片过大，已拒绝接收");
      action = QStringLiteral("已拒绝");
      break;
    case TransferEnd::Cancelled:
      e.percent = receiver ? QStringLiteral("对方已取消发送此文件") : QStringLiteral("您已取消发送此文件");
      action = QStringLiteral("已取消");
      if (receiver) text = esc(v.senderName) + QStringLiteral(" 取消了发送文件：") + esc(v.fileName);
      break;
    case TransferEnd::Interrupted:
      e.percent = by == own ? QStringLiteral("您中断了此文件的传输") : QStringLiteral("对方中断了此文件的传输");
      action = QStringLiteral("已中断");
      // The other side did it, so the line names that user: the sender when the id matches
      // senderId, otherwise the receiver.
      if (by != own) text = esc(by == v.senderId ? v.senderName : v.receiverName) + QStringLiteral(" 中断了传输文件：") + esc(v.fileName);
      break;
    case TransferEnd::Failed:
      e.percent = QStringLiteral("传输过程中发生错误");
      action = QStringLiteral("已停止");
      break;
  }
  e.action = QStringLiteral("<font color=\"#990000\">") + action + QStringLiteral("</font>");
  const QString head = QStringLiteral("<div style=\"color:#990000\"><img src=\"") + img(appDir, "FileClose.gif") +
                       QStringLiteral("\" align=\"absbottom\"> ");
  // A failure has no acting side, so both sides get this line. For the other endings an empty text
  // leaves e.line empty, which ended() relies on.
  if (how == TransferEnd::Failed)
    e.line = head + QStringLiteral("文件：") + esc(v.fileName) + QStringLiteral(" 传输失败！</div>");
  else if (!text.isEmpty())
    e.line = head + text + QStringLiteral("</div>");
  return e;
}

QString ended(const TransferView& v, TransferEnd how, std::int32_t by, std::int32_t own, const QString& appDir) {
  const EndState e = endedState(v, how, by, own, appDir);
  // The failure line already says everything and is closed, so it goes out without the action
  // text.
  if (how == TransferEnd::Failed) return e.line;
  const QString head = QStringLiteral("<div style=\"color:#990000\"><img src=\"") + img(appDir, "FileClose.gif") +
                       QStringLiteral("\" align=\"absbottom\"> ");
  // The side without a line of its own gets the state of the offer's fragment instead.
  const QString body = e.line.isEmpty() ? head + esc(v.fileName) + QStringLiteral("：") + e.percent
                                        : e.line.chopped(6);  // without "</div>"
  // Both forms of the body are still an open div here: the head was never closed, and the finished
  // line lost the six characters of its closing tag. That lets the action text stay inside the
  // same block.
  return body + QStringLiteral(" ") + e.action + QStringLiteral("</div>");
}

QString progressText(const TransferView& v) {
  // Kept at zero or above, so a done count beyond the announced size, say 1200 of 1000, shows
  // nothing left instead of a negative amount.
  const std::int64_t left = std::max<std::int64_t>(0, v.size - v.done);
  const auto amount = [](std::int64_t n) {
    return n < 1001 ? QString::number(n) + QStringLiteral(" 字节") : QString::number(n / 1024) + QStringLiteral(" K");
  };
  return QStringLiteral("已传输 ") + amount(v.done) + QStringLiteral("，剩余 ") + amount(left) + QStringLiteral("，速度 ") +
         speedText(v.speed) + QStringLiteral("，剩余时间 ") + timeLeftText(left, v.speed);
}

}  // namespace mirelo::client::transfer_html
