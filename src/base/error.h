#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zern {

// The variants in their fixed order; the page and the reports only ever see the texts.
enum class ErrorKind {
  Net,
  Io,
  Json,
  Keyring,
  Archive,
  Api,
  NeedLogin,
  Signature,
  HashMismatch,
  Stopped,
  Message,
};

// The one error type of the native side. For the cause-carrying variants `text` is the
// cause's own display text; for Api, HashMismatch and Message it is the payload.
class LauncherError {
 public:
  LauncherError(ErrorKind kind, std::string text = {}, int sys_errno = 0)
      : kind_(kind), text_(std::move(text)), errno_(sys_errno) {}

  static LauncherError net(std::string cause) { return {ErrorKind::Net, std::move(cause)}; }
  static LauncherError io(std::string cause, int sys_errno = 0) {
    return {ErrorKind::Io, std::move(cause), sys_errno};
  }
  // An Io error from errno, with the operating system's message as its cause text.
  static LauncherError from_errno(int sys_errno);
  static LauncherError json(std::string cause) { return {ErrorKind::Json, std::move(cause)}; }
  static LauncherError keyring(std::string cause) { return {ErrorKind::Keyring, std::move(cause)}; }
  static LauncherError archive(std::string cause) { return {ErrorKind::Archive, std::move(cause)}; }
  static LauncherError api(std::string text) { return {ErrorKind::Api, std::move(text)}; }
  static LauncherError need_login() { return {ErrorKind::NeedLogin}; }
  static LauncherError signature() { return {ErrorKind::Signature}; }
  static LauncherError hash_mismatch(std::string path) {
    return {ErrorKind::HashMismatch, std::move(path)};
  }
  static LauncherError stopped() { return {ErrorKind::Stopped}; }
  static LauncherError message(std::string text) { return {ErrorKind::Message, std::move(text)}; }

  ErrorKind kind() const { return kind_; }
  // The cause's text or the variant's payload.
  const std::string& text() const { return text_; }
  // errno of an Io error made from a system call, else 0.
  int sys_errno() const { return errno_; }
  bool is_not_found() const;

  // The technical text, for the log and the reports.
  std::string display() const;

  bool operator==(const LauncherError&) const = default;

 private:
  ErrorKind kind_;
  std::string text_;
  int errno_;
};

// A value or the error that stopped it. Its own type rather than an alias of std::expected so
// that a dropped result is a warning: an ignored failure is otherwise silent.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, LauncherError> {
  using Base = std::expected<T, LauncherError>;

 public:
  using Base::Base;
  using Base::operator=;
};
using Status = Result<void>;

inline std::unexpected<LauncherError> fail(LauncherError e) {
  return std::unexpected(std::move(e));
}

// The text the page is shown for an error.
std::string user_error_texts(const LauncherError& error);

// True when some character is at or above U+0400 (a UTF-8 byte of 0xD0 or more).
bool has_non_latin(std::string_view text);

}  // namespace zern

// Propagates the error of a Result and yields its value otherwise, so the happy path reads
// straight down.
#define TRY(expr)                                                                           \
  ({                                                                                        \
    auto&& zern_try_result_ = (expr);                                                       \
    if (!zern_try_result_) return ::std::unexpected(::std::move(zern_try_result_).error()); \
    ::std::move(zern_try_result_).value();                                                  \
  })
