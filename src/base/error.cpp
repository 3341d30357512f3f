/*
 * Turns a LauncherError into two texts. display() gives a technical line with a prefix for each
 * kind, for the log and the reports. user_error_texts() gives the sentence shown on the page.
 * from_errno() builds an Io error that carries strerror's text and the errno, and is_not_found()
 * tests that errno for ENOENT. has_non_latin() decides whether an Api or Message payload can be
 * shown as it is.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace zern {

LauncherError LauncherError::from_errno(int sys_errno) {
  return io(std::strerror(sys_errno), sys_errno);
}

bool LauncherError::is_not_found() const {
  return kind_ == ErrorKind::Io && errno_ == ENOENT;
}

std::string LauncherError::display() const {
  switch (kind_) {
    case ErrorKind::Net:
      return "Нет связи: " + text_;
    case ErrorKind::Io:
      return "Файл: " + text_;
    case ErrorKind::Json:
      return "Данные: " + text_;
    case ErrorKind::Keyring:
      return "Хранилище ключей: " + text_;
    case ErrorKind::Archive:
      return "Архив: " + text_;
    case ErrorKind::Api:
      return text_;
    case ErrorKind::NeedLogin:
      return "Нужно войти заново";
    case ErrorKind::Signature:
      return "Подпись сборки не прошла проверку";
    case ErrorKind::HashMismatch:
      return "Файл " + text_ + " повреждён (sha256 не совпал)";
    case ErrorKind::Stopped:
      return "Остановлено";
    case ErrorKind::Message:
      return text_;
  }
  // Reached only when kind_ holds a value outside the enumerators, since every enumerator returns
  // inside the switch.
  return text_;
}

bool has_non_latin(std::string_view text) {
  // UTF-8 continuation bytes lie in 0x80–0xBF, so only lead bytes reach 0xD0. For example,
  // "Ошибка" starts with 0xD0 and gives true, while "error 500" gives false.
  for (unsigned char c : text)
    if (c >= 0xD0) return true;
  return false;
}

std::string user_error_texts(const LauncherError& error) {
  static constexpr std::string_view kServerAnswered = "Сервер ответил";
  static constexpr std::string_view kOutsideDataDir = "Путь вне каталога данных";
  const std::string& t = error.text();
  switch (error.kind()) {
    case ErrorKind::Net:
      return "Нет связи с сервером. Проверь интернет и попробуй ещё раз.";
    case ErrorKind::Io:
      return "Не удалось прочитать или записать файл. Проверь свободное место и права на папку "
             "игры.";
    case ErrorKind::Json:
      return "Сервер прислал неожиданный ответ. Попробуй позже.";
    case ErrorKind::Keyring:
      return "Нет доступа к хранилищу паролей системы. Разреши лаунчеру доступ и попробуй снова.";
    case ErrorKind::Archive:
      return "Не удалось распаковать архив. Скачай сборку ещё раз.";
    case ErrorKind::Api:
      // An Api payload of plain ASCII, such as "HTTP 500", or one that starts with the
      // server-answered prefix is replaced by the generic sentence. Any other Cyrillic payload is
      // shown unchanged.
      if (!has_non_latin(t) || t.starts_with(kServerAnswered))
        return "Сервер ответил ошибкой. Попробуй позже.";
      return t;
    case ErrorKind::NeedLogin:
      return "Нужно войти заново";
    case ErrorKind::Signature:
      return "Сборка не прошла проверку подписи. Это защита от подмены файлов — попробуй позже.";
    case ErrorKind::HashMismatch:
      return "Файл скачался с ошибкой. Обнови сборку ещё раз.";
    case ErrorKind::Stopped:
      return "Остановлено";
    case ErrorKind::Message:
      // Path-escape messages built in paths.cpp start with this prefix, so the raw path is
      // replaced by a hint about the settings.
      if (t.starts_with(kOutsideDataDir))
        return "Не удалось получить доступ к папке игры. Проверь путь в настройках.";
      if (!has_non_latin(t)) return "Что-то пошло не так. Попробуй ещё раз.";
      return t;
  }
  return t;
}

}  // namespace zern
