#include "auth/secret_store.h"

#include <keyutils.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace zern {

namespace {

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

std::string description_of(const SecretEntry& entry) {
  return entry.service + ":" + entry.user;
}

LauncherError keyring_errno(std::string_view what, int err) {
  return LauncherError::keyring(fmt::format("{}: {}", what, std::strerror(err)));
}

// The errors that mean "there is no such key" rather than "the store failed".
bool is_absent(int err) {
  return err == ENOKEY || err == EKEYREVOKED || err == EKEYEXPIRED;
}

// This user may view, read, write, search and link its own key; nobody else sees it.
constexpr key_perm_t kKeyPerm = KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_WRITE |
                                KEY_USR_SEARCH | KEY_USR_LINK | KEY_USR_SETATTR;

// What the kernel accepts as the payload of a "user" key; the memory store keeps to the same.
constexpr size_t kMaxSecretBytes = 32767;

Status check_secret(std::string_view secret) {
  if (secret.empty() || secret.size() > kMaxSecretBytes)
    return fail(LauncherError::keyring("secret must be 1 to 32767 bytes"));
  return {};
}

}  // namespace

Result<SecretEntry> SecretStore::entry(std::string_view service, std::string_view user) const {
  if (service.empty() || user.empty() || has_nul(service) || has_nul(user))
    return fail(LauncherError::keyring("invalid secret store entry name"));
  return SecretEntry{std::string(service), std::string(user)};
}

Result<std::optional<std::string>> KernelSecretStore::get(const SecretEntry& entry) {
  std::string description = description_of(entry);
  key_serial_t key = keyctl_search(KEY_SPEC_USER_KEYRING, "user", description.c_str(), 0);
  if (key < 0) {
    int err = errno;
    if (is_absent(err)) return std::optional<std::string>();
    return fail(keyring_errno("key search failed", err));
  }
  void* buffer = nullptr;
  long n = keyctl_read_alloc(key, &buffer);
  if (n < 0) {
    int err = errno;
    if (is_absent(err)) return std::optional<std::string>();
    return fail(keyring_errno("key read failed", err));
  }
  std::string secret(static_cast<const char*>(buffer), static_cast<size_t>(n));
  // Scrub the copy the library made before giving the memory back.
  explicit_bzero(buffer, static_cast<size_t>(n));
  std::free(buffer);
  return std::optional<std::string>(std::move(secret));
}

Status KernelSecretStore::set(const SecretEntry& entry, std::string_view secret) {
  TRY(check_secret(secret));
  std::string description = description_of(entry);
  // add_key replaces the payload of an existing key with the same type and description.
  key_serial_t key =
      add_key("user", description.c_str(), secret.data(), secret.size(), KEY_SPEC_USER_KEYRING);
  if (key < 0) return fail(keyring_errno("key store failed", errno));
  (void)keyctl_setperm(key, kKeyPerm);
  return {};
}

Result<bool> KernelSecretStore::remove(const SecretEntry& entry) {
  std::string description = description_of(entry);
  key_serial_t key = keyctl_search(KEY_SPEC_USER_KEYRING, "user", description.c_str(), 0);
  if (key < 0) {
    int err = errno;
    if (is_absent(err)) return false;
    return fail(keyring_errno("key search failed", err));
  }
  // Invalidate while the key is still reachable from our keyring; unlinking first would lose
  // the permission to do so.
  if (keyctl_invalidate(key) == 0) return true;
  int err = errno;
  if (is_absent(err)) return false;
  if (keyctl_unlink(key, KEY_SPEC_USER_KEYRING) == 0) return true;
  err = errno;
  if (is_absent(err)) return false;
  return fail(keyring_errno("key delete failed", err));
}

Result<std::optional<std::string>> MemorySecretStore::get(const SecretEntry& entry) {
  std::lock_guard guard(mutex_);
  if (fail_gets_) return fail(LauncherError::keyring("scripted read failure"));
  auto it = secrets_.find({entry.service, entry.user});
  if (it == secrets_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status MemorySecretStore::set(const SecretEntry& entry, std::string_view secret) {
  std::lock_guard guard(mutex_);
  if (fail_sets_) return fail(LauncherError::keyring("scripted write failure"));
  TRY(check_secret(secret));
  secrets_[{entry.service, entry.user}] = std::string(secret);
  return {};
}

Result<bool> MemorySecretStore::remove(const SecretEntry& entry) {
  std::lock_guard guard(mutex_);
  if (fail_removes_) return fail(LauncherError::keyring("scripted delete failure"));
  return secrets_.erase({entry.service, entry.user}) > 0;
}

void MemorySecretStore::fail_gets(bool f) {
  std::lock_guard guard(mutex_);
  fail_gets_ = f;
}

void MemorySecretStore::fail_sets(bool f) {
  std::lock_guard guard(mutex_);
  fail_sets_ = f;
}

void MemorySecretStore::fail_removes(bool f) {
  std::lock_guard guard(mutex_);
  fail_removes_ = f;
}

size_t MemorySecretStore::size() const {
  std::lock_guard guard(mutex_);
  return secrets_.size();
}

}  // namespace zern
