/*
 * Computes SHA-1 or SHA-256 digests of download bodies and of files already in place.
 * StreamingDigest wraps an EVP context whose ok_ flag stays false after any failure, so hex() then
 * fails. DigestValidator feeds body pieces straight into its digest until hash_behind is called.
 * From then on, a HashBehind thread reads the written bytes back from the file into the same
 * digest, and verify() joins that thread before finalizing. hash_file and FileDigestCheck hash
 * whole files; FileDigestCheck reuses its context and buffer across calls.
 */
#include "download/digest_validator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/digest.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/threads.h"

namespace zern {

namespace {

constexpr size_t kHashBlock = 65536;
// How far a writer runs ahead of its hashing thread before waking it.
constexpr uint64_t kWakeEvery = 1 << 20;

// Feeds the rest of an open file to `update` in blocks of `buf`; false on a read failure.
template <typename Update>
bool feed_file(int fd, std::vector<char>& buf, Update update) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried. A read returning 0 marks the end of the file.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    update(buf.data(), static_cast<size_t>(n));
  }
}

// The algorithm, fetched once for the process: looking it up again for every file or transfer
// takes a lock that every thread shares.
const EVP_MD* digest_algorithm(ExpectedHash::Kind kind) {
  // Each algorithm is fetched once, on first use. A failed fetch stores null for good, and every
  // later StreamingDigest of that kind then starts with ok_ false.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Every kind other than Sha1, None included, gets SHA-256.
  return kind == ExpectedHash::Kind::Sha1 ? sha1 : sha256;
}

}  // namespace

StreamingDigest::StreamingDigest(ExpectedHash::Kind kind)
    : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  const EVP_MD* md = digest_algorithm(kind);
  ok_ = ctx_ && md && EVP_DigestInit_ex2(ctx_.get(), md, nullptr) == 1;
}

void StreamingDigest::update(const void* data, size_t size) {
  if (ok_ && size > 0) ok_ = EVP_DigestUpdate(ctx_.get(), data, size) == 1;
}

bool StreamingDigest::update_from(int fd, uint64_t length) {
  std::vector<char> buf(kHashBlock);
  uint64_t at = 0;
  while (at < length) {
    // Example: for length 100000, the first read asks for 65536 bytes and the second for 34464.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - at));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before length is reached means the file is shorter than claimed, so the call
    // fails.
    if (n <= 0) return false;
    update(buf.data(), static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return true;
}

Result<std::string> StreamingDigest::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1)
    return fail(LauncherError::io("digest computation failed"));
  return hex_of(out, len);
}

HashBehind::HashBehind(StreamingDigest& digest, UniqueFd reader, uint64_t from)
    : digest_(digest), reader_(std::move(reader)), hashed_(from), written_(from), woken_at_(from) {
  // No thread is started, so thread_ is not joinable and finish() returns false.
  if (!reader_) {
    failed_ = true;
    return;
  }
  thread_ = spawn_thread([this] { run(); });
}

HashBehind::~HashBehind() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void HashBehind::written(size_t size) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    written_ += size;
    // Woken for a block's worth at a time: a wake-up per piece would cost the writer more than
    // the hashing it hands over.
    if (written_ - woken_at_ >= kWakeEvery) {
      // With kWakeEvery at 1048576 and pieces of 16384 bytes, the 64th piece wakes the thread.
      woken_at_ = written_;
      wake = true;
    }
  }
  if (wake) wake_.notify_one();
}

bool HashBehind::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  // The thread exits only when every written byte is hashed, a read fails, or stopping_ is set.
  // After the join, failed_ alone tells the outcome.
  if (thread_.joinable()) thread_.join();
  return !failed_;
}

void HashBehind::run() {
  std::vector<char> buf(kHashBlock * 4);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || closing_ || written_ - hashed_ >= kWakeEvery; });
    // stopping_ ends the thread even with bytes left. closing_ ends it only once hashed_ has
    // caught up with written_.
    if (stopping_ || (written_ == hashed_ && closing_)) return;
    const uint64_t end = written_;
    lock.unlock();
    // Only this thread touches hashed_ and digest_, so they are used unlocked. end is a snapshot,
    // and bytes written meanwhile are picked up on the next pass.
    while (hashed_ < end) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - hashed_));
      const ssize_t n = ::pread(reader_.get(), buf.data(), want, static_cast<off_t>(hashed_));
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes here means the file holds less than written() reported.
      if (n <= 0) {
        lock.lock();
        failed_ = true;
        return;
      }
      digest_.update(buf.data(), static_cast<size_t>(n));
      hashed_ += static_cast<uint64_t>(n);
    }
    lock.lock();
  }
}

DigestValidator::DigestValidator(ExpectedHash expected)
    : expected_(std::move(expected)), digest_(expected_.kind) {}

bool DigestValidator::resume_from(int fd, uint64_t length) {
  // Without an expected digest this succeeds without reading. Otherwise it reads the first length
  // bytes, which must match what the file already holds.
  return !checks() || digest_.update_from(fd, length);
}

void DigestValidator::hash_behind(UniqueFd reader, uint64_t from) {
  // Once behind_ is set, update() ignores pieces, so the digest continues only with bytes read
  // back from the file.
  if (checks()) behind_ = std::make_unique<HashBehind>(digest_, std::move(reader), from);
}

Status DigestValidator::verify(std::string_view file) {
  if (!checks()) return {};
  if (behind_) {
    // The thread must be joined before hex(), since until then it may still be updating digest_.
    const bool read_back = behind_->finish();
    behind_.reset();
    if (!read_back) return fail(LauncherError::io("digest computation failed"));
  }
  std::string actual = TRY(digest_.hex());
  if (!digest_matches(expected_.hex, actual))
    return fail(LauncherError::hash_mismatch(std::string(file)));
  return {};
}

Result<std::string> hash_file(const std::filesystem::path& path, ExpectedHash::Kind kind) {
  TRY(refuse_symlink(path));
  UniqueFd fd = open_regular(path.c_str(), O_RDONLY);
  if (!fd) return fail(LauncherError::from_errno(errno));
  StreamingDigest digest(kind);
  // One block per thread: a check of many small files allocates nothing per file.
  thread_local std::vector<char> buf(kHashBlock);
  if (!feed_file(fd.get(), buf, [&](const char* data, size_t n) { digest.update(data, n); }))
    return fail(LauncherError::from_errno(errno));
  return digest.hex();
}

FileDigestCheck::FileDigestCheck() : ctx_(EVP_MD_CTX_new()), buf_(kHashBlock) {}

FileDigestCheck::~FileDigestCheck() {
  EVP_MD_CTX_free(ctx_);
}

bool FileDigestCheck::matches(const std::string& path, const ExpectedHash& expected) {
  const EVP_MD* md = digest_algorithm(expected.kind);
  if (!ctx_ || !md) return false;
  // A link or anything but a regular file is refused in the same step that opens the file.
  UniqueFd fd = open_regular(path.c_str(), O_RDONLY);
  // Re-initializing the context on each call keeps state left over from a previous file out of
  // this digest.
  if (!fd || EVP_DigestInit_ex2(ctx_, md, nullptr) != 1) return false;
  bool updated = true;
  if (!feed_file(fd.get(), buf_, [&](const char* data, size_t n) {
        // updated stays false after the first failed update. Reading still runs to the end of the
        // file, and the result is then false.
        updated = updated && EVP_DigestUpdate(ctx_, data, n) == 1;
      }))
    return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!updated || EVP_DigestFinal_ex(ctx_, digest, &length) != 1) return false;
  return digest_matches(expected.hex, hex_of(digest, length));
}

}  // namespace zern
