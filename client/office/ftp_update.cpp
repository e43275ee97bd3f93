/*
 * Tests a downloaded update in steps, first its size and then the fields at the start of the ELF
 * header, and returns the message of the first test that fails, or an empty string.
 */
#include "client/office/ftp_update.h"

#include <elf.h>

#include <QFile>
#include <QFileInfo>
#include <cstring>

namespace mirelo::client {
namespace {

// The machine this client was built for.
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if defined(__x86_64__)
constexpr int kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr int kMachine = EM_386;
#elif defined(__arm__)
constexpr int kMachine = EM_ARM;
#else
#error "no ELF machine number for this processor"
#endif
constexpr unsigned char kData =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

}  // namespace

QString checkUpdateFile(const QString& path, qint64 announcedSize) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("没有找到升级文件");
  // An announced size of 0 or -1 means it is unknown, so the file is refused.
  if (announcedSize <= 0 || f.size() != announcedSize)
    return QStringLiteral("升级文件大小不符（%1 字节，服务器为 %2 字节）").arg(f.size()).arg(announcedSize);
  // 16 bytes of e_ident and two 2-byte fields make 20, laid out alike in 32-bit and 64-bit files.
  const QByteArray head = f.read(EI_NIDENT + 2 * 2);
  if (head.size() < EI_NIDENT + 4 || std::memcmp(head.constData(), ELFMAG, SELFMAG) != 0)
    return QStringLiteral("升级文件不是可执行程序");
  const auto* b = reinterpret_cast<const unsigned char*>(head.constData());
  if (b[EI_CLASS] != kClass || b[EI_DATA] != kData) return QStringLiteral("升级文件不适用于本机");
  // e_type and e_machine follow e_ident, in the file's byte order (ours, checked above).
  std::uint16_t type = 0, machine = 0;
  std::memcpy(&type, b + EI_NIDENT, 2);
  std::memcpy(&machine, b + EI_NIDENT + 2, 2);
  // Position-independent executables carry ET_DYN, so both types must pass.
  if (type != ET_EXEC && type != ET_DYN) return QStringLiteral("升级文件不是可执行程序");
  if (machine != kMachine) return QStringLiteral("升级文件不适用于本机");
  return {};
}

}  // namespace mirelo::client
