/*
 * Maps a system error number to a short Russian reason for a failed write, with a general write
 * error for any other number.
 */
#include "fileutil/write_error.h"

#include <cerrno>

namespace velmor::fileutil {

std::string WriteErrorReason(const core::Error& err) {
  switch (err.Errno()) {
    case ENOSPC:
      return "на диске не осталось места";
#ifdef EDQUOT
    // Compiled only where EDQUOT is defined.
    case EDQUOT:
      return "исчерпана дисковая квота";
#endif
    case EFBIG:
      return "файл больше допустимого размера";
    case EROFS:
      return "диск доступен только для чтения";
    case EACCES:
    case EPERM:
      return "нет прав на запись в папку";
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return "папка недоступна";
    case EIO:
      return "ошибка ввода-вывода";
    default:
      return "ошибка записи на диск";
  }
}

}  // namespace velmor::fileutil
