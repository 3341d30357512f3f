/*
 * Tests for LauncherError: the display text each constructor produces, the user text that
 * user_error_texts picks for it, and the helpers around them. The tables require these rules. An
 * api text keeps its own wording only if it holds a character at or above U+0400 and does not
 * start with the server prefix. A message text starting with the data-directory prefix maps to the
 * folder text; otherwise it keeps its wording only if it holds such a character. Further tests
 * cover JSON conversion, errno mapping and how TRY carries errors through Result and Status.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/user_text.h"

namespace zern {
namespace {

// The fallback user texts the tables compare against: the generic server text for api errors, the
// generic text for message errors, and the folder text that the data-directory prefix maps to.
constexpr const char* kGenericServer = "Сервер ответил ошибкой. Попробуй позже.";
constexpr const char* kGenericMessage = "Что-то пошло не так. Попробуй ещё раз.";
constexpr const char* kFolder =
    "Не удалось получить доступ к папке игры. Проверь путь в настройках.";

// One table row: the error's own text, then the text the user should see for it.
struct TextRow {
  std::string text;
  std::string user;
};

TEST(LauncherError, RuleAForApi) {
  const std::string prefix = "Сервер ответил";
  // Pins the prefix's byte length. Thirteen Cyrillic letters of two UTF-8 bytes each, plus one
  // space, give 27, so the rows below depend on the source being UTF-8.
  ASSERT_EQ(prefix.size(), 27u);
  // The rows sit on both sides of each rule: the full prefix against one a letter short, the
  // prefix not at the start, and the code points just below and at U+0400.
  TextRow rows[] = {
      {"", kGenericServer},
      {"Bad Request", kGenericServer},
      {"Invalid credentials: café", kGenericServer},  // accented Latin is below U+0400
      {"Сервер ответил 502 Bad Gateway", kGenericServer},
      {"Сервер ответил", kGenericServer},
      {"Сервер ответил что-то своё", kGenericServer},
      {"Неверный email или пароль", "Неверный email или пароль"},
      {"Сервер ответи", "Сервер ответи"},  // one letter short of the prefix
      {"Сервер", "Сервер"},
      {" Сервер ответил 500", " Сервер ответил 500"},  // not at the beginning
      {"Limit reached — try later", "Limit reached — try later"},
      {"\xD0\x80", "\xD0\x80"},      // U+0400 itself counts
      {"\xCF\xBF", kGenericServer},  // U+03FF does not
      {"服务器错误", "服务器错误"},
      {"too many requests 🙂", "too many requests 🙂"},
  };
  for (const TextRow& row : rows) {
    LauncherError e = LauncherError::api(row.text);
    EXPECT_EQ(user_error_texts(e), row.user) << row.text;
    // Whatever the user text, display() returns the raw text unchanged, so the mapping only
    // changes what the user is shown.
    EXPECT_EQ(e.display(), row.text);
  }
}

TEST(LauncherError, RuleBForMessage) {
  const std::string prefix = "Путь вне каталога данных";
  // Twenty-one Cyrillic letters at two bytes each, plus three spaces, give 45 bytes.
  ASSERT_EQ(prefix.size(), 45u);
  // The prefix, with or without a path after it, maps to the folder text. A shorter prefix is kept
  // because it is Cyrillic. Latin-only messages become the generic text, even when they carry a
  // path.
  TextRow rows[] = {
      {"", kGenericMessage},
      {"Something went wrong", kGenericMessage},
      {"Путь вне каталога данных: /tmp/x", kFolder},
      {"Путь вне каталога данных", kFolder},
      {"Путь вне каталога", "Путь вне каталога"},
      {"Симлинк запрещён: /home/p/ZERN/settings.json",
       "Симлинк запрещён: /home/p/ZERN/settings.json"},
      {"Уже идёт подготовка запуска", "Уже идёт подготовка запуска"},
      {"Folder busy — later", "Folder busy — later"},
      {"Not found: /home/user/file", kGenericMessage},
  };
  for (const TextRow& row : rows) {
    LauncherError e = LauncherError::message(row.text);
    EXPECT_EQ(user_error_texts(e), row.user) << row.text;
    EXPECT_EQ(e.display(), row.text);
  }
}

// Each remaining constructor gets its own display prefix and user text. need_login and stopped
// show the same text in both places, and hash_mismatch names the file only in display().
TEST(LauncherError, TextsOfEveryVariant) {
  struct Row {
    LauncherError error;
    std::string display;
    std::string user;
  } rows[] = {
      {LauncherError::net("timeout"), "Нет связи: timeout",
       "Нет связи с сервером. Проверь интернет и попробуй ещё раз."},
      {LauncherError::io("No such file"), "Файл: No such file",
       "Не удалось прочитать или записать файл. Проверь свободное место и права на папку игры."},
      {LauncherError::json("expected value"), "Данные: expected value",
       "Сервер прислал неожиданный ответ. Попробуй позже."},
      {LauncherError::keyring("denied"), "Хранилище ключей: denied",
       "Нет доступа к хранилищу паролей системы. Разреши лаунчеру доступ и попробуй снова."},
      {LauncherError::archive("bad zip"), "Архив: bad zip",
       "Не удалось распаковать архив. Скачай сборку ещё раз."},
      {LauncherError::need_login(), "Нужно войти заново", "Нужно войти заново"},
      {LauncherError::signature(), "Подпись сборки не прошла проверку",
       "Сборка не прошла проверку подписи. Это защита от подмены файлов — попробуй позже."},
      {LauncherError::hash_mismatch("mods/a.jar"), "Файл mods/a.jar повреждён (sha256 не совпал)",
       "Файл скачался с ошибкой. Обнови сборку ещё раз."},
      {LauncherError::stopped(), "Остановлено", "Остановлено"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.display(), row.display);
    EXPECT_EQ(user_error_texts(row.error), row.user) << row.display;
  }
}

// error_to_user_text yields a JSON string value. Dumping with ensure_ascii off keeps Cyrillic
// unescaped, quotes in an api text survive as data, and a hash-mismatch path never appears in it.
TEST(LauncherError, ErrorToUserTextIsAJsonString) {
  nlohmann::json need = error_to_user_text(LauncherError::need_login());
  ASSERT_TRUE(need.is_string());
  EXPECT_EQ(need.get<std::string>(), "Нужно войти заново");
  EXPECT_EQ(need.dump(-1, ' ', false), "\"Нужно войти заново\"");
  EXPECT_EQ(error_to_user_text(LauncherError::stopped()), nlohmann::json("Остановлено"));
  EXPECT_EQ(error_to_user_text(LauncherError::api("Нет \"такого\" сервера")),
            nlohmann::json("Нет \"такого\" сервера"));
  EXPECT_EQ(error_to_user_text(LauncherError::hash_mismatch("/secret/path")),
            nlohmann::json("Файл скачался с ошибкой. Обнови сборку ещё раз."));
}

TEST(LauncherError, OptionStringToJson) {
  struct Row {
    std::optional<std::string> text;
    std::string json;
  } rows[] = {
      {std::nullopt, "null"},
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\t\x01", "\"line\\nbreak\\t\\u0001\""},
      {"Привет", "\"Привет\""},
      {"data:image/png;base64,AAA=", "\"data:image/png;base64,AAA=\""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(option_string_to_json(row.text), row.json);
    if (row.text) {
      EXPECT_EQ(nlohmann::json::parse(row.json).get<std::string>(), *row.text);
    }
  }
  // Broken UTF-8 does not throw; it still gives one JSON string.
  std::string broken =
      option_string_to_json(std::string("a\xFF"
                                        "b"));
  // Only the type is checked, so the test leaves open how the stray byte is rendered.
  EXPECT_TRUE(nlohmann::json::parse(broken).is_string()) << broken;
}

// from_errno builds an Io error whose display is the file prefix followed by strerror's text. Here
// is_not_found holds for ENOENT but not for EACCES, nor for a message error.
TEST(LauncherError, FromErrnoIsIoWithTheSystemText) {
  LauncherError e = LauncherError::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_TRUE(e.is_not_found());
  EXPECT_EQ(e.display(), std::string("Файл: ") + std::strerror(ENOENT));
  EXPECT_FALSE(LauncherError::from_errno(EACCES).is_not_found());
  EXPECT_FALSE(LauncherError::message("x").is_not_found());
}

// Accented Latin letters such as é and ß lie below U+0400 and do not count. The em dash and a
// Cyrillic letter do.
TEST(LauncherError, NonLatinTest) {
  EXPECT_FALSE(has_non_latin(""));
  EXPECT_FALSE(has_non_latin("abc é ß"));
  EXPECT_TRUE(has_non_latin("a—b"));
  EXPECT_TRUE(has_non_latin("Ж"));
}

// Odd input fails with a message error, and even input gives its half.
Result<int> half(int n) {
  if (n % 2) return fail(LauncherError::message("odd"));
  return n / 2;
}

// TRY unwraps the value or returns the error from the enclosing function. For 8 the steps are 4
// then 2. For 6 the first step gives 3, the second half fails, and quarter returns that error.
Result<int> quarter(int n) {
  int h = TRY(half(n));
  return TRY(half(h));
}

// TRY also works where the result is a Status, discarding the value. The empty-brace return means
// success.
Status check_even(int n) {
  TRY(half(n));
  return {};
}

TEST(LauncherError, TryPropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error(), LauncherError::message("odd"));
  EXPECT_TRUE(check_even(2).has_value());
  EXPECT_FALSE(check_even(3).has_value());
}

}  // namespace
}  // namespace zern
