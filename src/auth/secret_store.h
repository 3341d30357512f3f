#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zern {

// One entry of the secret store, named by service and user name.
struct SecretEntry {
  std::string service;
  std::string user;
};

// A store of text secrets. Reads and deletions tell an absent entry apart from every other
// failure; other failures are Keyring errors.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The entry handle; touches no stored data. Fails (Keyring) only when the names are refused.
  virtual Result<SecretEntry> entry(std::string_view service, std::string_view user) const;
  // The secret, or nullopt when the entry does not exist.
  virtual Result<std::optional<std::string>> get(const SecretEntry& entry) = 0;
  // Creates or replaces the secret, which is 1 to 32767 bytes long (the kernel's limit).
  virtual Status set(const SecretEntry& entry, std::string_view secret) = 0;
  // True when an entry was deleted, false when there was none.
  virtual Result<bool> remove(const SecretEntry& entry) = 0;
};

// The Linux kernel key store: "user" keys in the user keyring, described
// "<service>:<user>", readable only by this user.
class KernelSecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(const SecretEntry& entry) override;
  Status set(const SecretEntry& entry, std::string_view secret) override;
  Result<bool> remove(const SecretEntry& entry) override;
};

// A store in memory, for tests. Failures can be scripted per operation.
class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(const SecretEntry& entry) override;
  Status set(const SecretEntry& entry, std::string_view secret) override;
  Result<bool> remove(const SecretEntry& entry) override;

  // Makes every later call of that operation fail with Keyring, until cleared.
  void fail_gets(bool fail);
  void fail_sets(bool fail);
  void fail_removes(bool fail);
  // The number of entries held.
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
  bool fail_gets_ = false;
  bool fail_sets_ = false;
  bool fail_removes_ = false;
};

}  // namespace zern
