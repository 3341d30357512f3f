#pragma once

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "download/request.h"

namespace zern {

// A running SHA-1 (Kind::Sha1) or SHA-256 (otherwise) of bytes as they arrive.
class StreamingDigest {
 public:
  explicit StreamingDigest(ExpectedHash::Kind kind);
  void update(const void* data, size_t size);
  // Feeds the first `length` bytes of an open file; false when it is shorter or unreadable.
  bool update_from(int fd, uint64_t length);
  // Lower-case hex of what was fed.
  Result<std::string> hex();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

// Hashes what a writer appends to a file on a thread of its own, reading it back from the
// file, so that the writer's thread only receives and writes.
class HashBehind {
 public:
  // Hashes the file `reader` is open on from `from` on; an invalid reader fails finish().
  HashBehind(StreamingDigest& digest, UniqueFd reader, uint64_t from);
  // Stops without waiting for the rest.
  ~HashBehind();
  HashBehind(const HashBehind&) = delete;
  HashBehind& operator=(const HashBehind&) = delete;

  // The writer has appended `size` more bytes.
  void written(size_t size);
  // Waits until every byte written is hashed; false when the file could not be read back.
  bool finish();

 private:
  void run();

  StreamingDigest& digest_;
  UniqueFd reader_;
  uint64_t hashed_;
  std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t written_;
  uint64_t woken_at_;  // what was written when the thread was last woken
  bool closing_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  std::thread thread_;
};

// Holds a file's bytes, as they stream in, against the digest it must have. Checks nothing for
// ExpectedHash::none().
class DigestValidator {
 public:
  explicit DigestValidator(ExpectedHash expected);
  bool checks() const { return expected_.kind != ExpectedHash::Kind::None; }
  // The next bytes of the body, as they arrive.
  void update(const void* data, size_t size) {
    if (checks() && !behind_) digest_.update(data, size);
  }
  // `size` more bytes of the body have reached the file (what hash_behind reads).
  void written_to_file(size_t size) {
    if (behind_ && size > 0) behind_->written(size);
  }
  // Takes in what a resumed file already holds; false when it cannot be read back whole.
  bool resume_from(int fd, uint64_t length);
  // From here on, the body is hashed from the file `reader` is open on as written_to_file()
  // reports it written there (from offset `from` on), on another thread: for a long body,
  // whose hashing would otherwise hold up its transfer.
  void hash_behind(UniqueFd reader, uint64_t from);
  // HashMismatch naming `file` when the bytes so far do not have the expected digest.
  Status verify(std::string_view file);

 private:
  ExpectedHash expected_;
  StreamingDigest digest_;
  std::unique_ptr<HashBehind> behind_;
};

// Tests files already in place against their digests, one after the other on one thread, with
// the digest context and the read buffer kept from file to file.
class FileDigestCheck {
 public:
  FileDigestCheck();
  ~FileDigestCheck();
  FileDigestCheck(const FileDigestCheck&) = delete;
  FileDigestCheck& operator=(const FileDigestCheck&) = delete;

  // True when the file at `path` is no symbolic link, can be read whole and has the expected
  // digest (SHA-1 for Kind::Sha1, SHA-256 otherwise).
  bool matches(const std::string& path, const ExpectedHash& expected);

 private:
  EVP_MD_CTX* ctx_;
  std::vector<char> buf_;
};

// Lower-case hex SHA-1 of the file for Kind::Sha1, SHA-256 otherwise. Refuses a symbolic link.
Result<std::string> hash_file(const std::filesystem::path& path, ExpectedHash::Kind kind);

}  // namespace zern
