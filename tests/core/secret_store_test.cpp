/*
 * Runs one scripted contract against MemorySecretStore and KernelSecretStore through a
 * value-parameterized fixture, then one extra check for each store kind. SetUp builds a fresh
 * store from the StoreKind factory and a service name unique to the process. Entries come from
 * store->entry with that service and a user name. TearDown removes every entry the tests can
 * create, so no keys outlive a run in the kernel keyring. The kernel check reads a stored key's
 * permission mask through keyutils, and the memory check covers the switches that force failures.
 */
#include "auth/secret_store.h"

#include <keyutils.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

#include <fmt/format.h>

namespace zern {
namespace {

// make is called once per test, so no test sees entries another test left behind.
struct StoreKind {
  const char* name;
  std::function<std::shared_ptr<SecretStore>()> make;
};

// The same contract for the kernel key store and the in-memory stand-in that the other tests
// use, so that what they rely on holds for the real thing.
class SecretStoreContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    store = GetParam().make();
    // A service of its own, so parallel runs and a real installation never meet.
    service = fmt::format("zern-test-{}-{}", ::getpid(), std::random_device{}());
  }
  // Results are discarded: removing an absent entry is a success holding false, and cleanup must
  // not fail a test that already passed.
  void TearDown() override {
    for (const char* user : {"a", "b", "c"}) (void)store->remove(entry(user));
    (void)store->remove(*store->entry(service + "-other", "a"));
  }
  // Dereferences without a check; this holds only because service and user are non-empty and free
  // of NUL, the names EntryNamesAreChecked shows being refused.
  SecretEntry entry(const std::string& user) { return *store->entry(service, user); }

  std::shared_ptr<SecretStore> store;
  std::string service;
};

// Defaults: ok true and removed false. An empty secret on Get means absence is expected, which the
// table can use because a Set of "" is refused.
struct Step {
  enum Op { Get, Set, Remove } op;
  const char* user;
  std::string secret = {};  // Set: the secret; Get: the expected secret ("" for absent)
  bool ok = true;
  bool removed = false;  // Remove: whether an entry was there
};

// Steps share one store and depend on the ones before them: for example step 14 expects "second"
// to survive the two refused Sets just before it.
TEST_P(SecretStoreContract, Table) {
  // Mixes multi-byte letters, an emoji, a tab, quotes and spaces to show the secret comes back
  // byte for byte.
  const std::string unicode = "ключ-🔑-\t\"quoted\" and spaces";
  // A 4096-byte secret must round-trip, while the 32768-byte one below must fail with a Keyring
  // error and store nothing.
  const std::string big(4096, 'x');
  const std::string too_big(32768, 'y');
  const Step steps[] = {
      {Step::Get, "a", ""},
      {Step::Remove, "a", "", true, false},
      {Step::Set, "a", "first"},
      {Step::Get, "a", "first"},
      {Step::Get, "b", ""},
      {Step::Set, "a", "second"},
      {Step::Get, "a", "second"},
      {Step::Set, "b", unicode},
      {Step::Get, "b", unicode},
      {Step::Set, "c", big},
      {Step::Get, "c", big},
      {Step::Set, "a", "", false},
      {Step::Set, "a", too_big, false},
      {Step::Get, "a", "second"},
      {Step::Remove, "a", "", true, true},
      {Step::Get, "a", ""},
      {Step::Remove, "a", "", true, false},
      {Step::Get, "b", unicode},
  };
  int i = 0;
  for (const auto& step : steps) {
    // SCOPED_TRACE tags every failure inside this step with its index and user.
    SCOPED_TRACE(fmt::format("step {} user {}", i++, step.user));
    switch (step.op) {
      case Step::Get: {
        auto got = store->get(entry(step.user));
        // A store error stops the test; an absent entry is not an error but a success holding
        // nullopt.
        ASSERT_TRUE(got) << got.error().display();
        if (step.secret.empty()) {
          EXPECT_EQ(*got, std::nullopt);
        } else {
          EXPECT_EQ(*got, step.secret);
        }
        break;
      }
      case Step::Set: {
        auto set = store->set(entry(step.user), step.secret);
        EXPECT_EQ(set.has_value(), step.ok);
        if (!set) {
          // A refused Set must report the Keyring kind, not some other error kind.
          EXPECT_EQ(set.error().kind(), ErrorKind::Keyring);
        }
        break;
      }
      case Step::Remove: {
        auto removed = store->remove(entry(step.user));
        ASSERT_TRUE(removed) << removed.error().display();
        // The value says whether an entry existed, so removing "a" twice gives true, then false.
        EXPECT_EQ(*removed, step.removed);
        break;
      }
    }
  }
}

// The same user "a" under two services must be two keys: removing one leaves the other, and "b",
// never set, reads as absent.
TEST_P(SecretStoreContract, ServicesAndUsersAreSeparate) {
  auto other = *store->entry(service + "-other", "a");
  ASSERT_TRUE(store->set(entry("a"), "mine"));
  ASSERT_TRUE(store->set(other, "theirs"));
  EXPECT_EQ(*store->get(entry("a")), "mine");
  EXPECT_EQ(*store->get(other), "theirs");
  EXPECT_EQ(*store->get(entry("b")), std::nullopt);
  ASSERT_TRUE(store->remove(other));
  EXPECT_EQ(*store->get(entry("a")), "mine");
}

// Empty service, empty user and a user with an embedded NUL are refused up front with a Keyring
// error; a long user name of letters, digits, dashes and underscores is accepted.
TEST_P(SecretStoreContract, EntryNamesAreChecked) {
  EXPECT_TRUE(store->entry(service, "refresh_token-0123456789abcdef"));
  for (auto [svc, user] : {std::pair<std::string, std::string>{"", "a"},
                           {service, ""},
                           {service, std::string("a\0b", 3)}}) {
    auto entry = store->entry(svc, user);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().kind(), ErrorKind::Keyring);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, SecretStoreContract,
    ::testing::Values(StoreKind{"memory", [] { return std::make_shared<MemorySecretStore>(); }},
                      StoreKind{"kernel", [] { return std::make_shared<KernelSecretStore>(); }}),
    [](const ::testing::TestParamInfo<StoreKind>& info) { return std::string(info.param.name); });

// Looks the key up in the user keyring by the description "service:user", so this test also fixes
// that naming.
TEST(KernelSecretStore, KeysAreHiddenFromGroupAndOthers) {
  KernelSecretStore store;
  auto e = *store.entry(fmt::format("zern-test-perm-{}", ::getpid()), "a");
  ASSERT_TRUE(store.set(e, "secret-value"));
  std::string description = e.service + ":" + e.user;
  key_serial_t key = keyctl_search(KEY_SPEC_USER_KEYRING, "user", description.c_str(), 0);
  ASSERT_GT(key, 0);
  char* text = nullptr;
  // keyctl_describe_alloc allocates the text with malloc, hence std::free below.
  ASSERT_GT(keyctl_describe_alloc(key, &text), 0);
  // "type;uid;gid;perm;description"
  std::string fields(text);
  std::free(text);
  // Skips type, uid and gid to reach the hex permission field.
  auto parts = fields.substr(fields.find(';') + 1);
  parts = parts.substr(parts.find(';') + 1);
  parts = parts.substr(parts.find(';') + 1);
  unsigned long perm = std::stoul(parts.substr(0, parts.find(';')), nullptr, 16);
  // The mask holds possessor, user, group and other rights as four bytes from high to low, so the
  // low 16 bits being zero means group and others get no rights.
  EXPECT_EQ(perm & 0x0000ffffUL, 0u) << std::hex << perm;  // group and other: nothing
  EXPECT_TRUE(store.remove(e).value());
}

// Each switch fails only its own operation. The value "v" is still read back afterwards, so the
// failed Set of "w" changed nothing.
TEST(MemorySecretStore, ScriptedFailuresAreKeyringErrors) {
  MemorySecretStore store;
  auto e = *store.entry("svc", "user");
  ASSERT_TRUE(store.set(e, "v"));
  store.fail_gets(true);
  store.fail_sets(true);
  store.fail_removes(true);
  EXPECT_EQ(store.get(e).error().kind(), ErrorKind::Keyring);
  EXPECT_EQ(store.set(e, "w").error().kind(), ErrorKind::Keyring);
  EXPECT_EQ(store.remove(e).error().kind(), ErrorKind::Keyring);
  store.fail_gets(false);
  EXPECT_EQ(*store.get(e), "v");
}

}  // namespace
}  // namespace zern
