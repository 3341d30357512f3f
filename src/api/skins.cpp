/*
 * Fetches player skins as PNG data URLs through a small time-limited cache. fetch_skin normalises
 * the UUID and answers from the SkinCache while an entry is fresh. Otherwise it asks the API,
 * checks the body and stores the answer, a 404 included as none; failures are not stored.
 */
#include "api/skins.h"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"

namespace zern {

namespace {

constexpr auto kFresh = std::chrono::seconds(300);
constexpr size_t kMaxEntries = 200;

bool is_uuid_text(std::string_view text) {
  return text.size() == 36 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                  c == '-';
         });
}

}  // namespace

std::optional<SkinCache::Value> SkinCache::lookup(const std::string& uuid) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(uuid);
  // An entry is stale once its age reaches 300 seconds: fetched at t, it answers at t+299 s but
  // not at t+300 s. The time is read before the lock is taken.
  if (it == entries_.end() || now - it->second.fetched >= kFresh) return std::nullopt;
  return it->second.value;
}

void SkinCache::store(const std::string& uuid, Value value) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  // The map is emptied whole rather than evicted: at 200 entries a store still adds a 201st, and
  // the next store empties the map first, leaving one.
  if (entries_.size() > kMaxEntries) entries_.clear();
  entries_.insert_or_assign(uuid, Entry{now, std::move(value)});
}

size_t SkinCache::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

SkinCache& process_skin_cache() {
  static SkinCache cache;
  return cache;
}

std::string png_data_url(std::string_view bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // EVP_EncodeBlock returns the encoded length without line breaks; for 5 bytes the buffer holds 8
  // characters and n is 8.
  encoded.resize(static_cast<size_t>(n));
  return "data:image/png;base64," + encoded;
}

Result<std::optional<std::string>> fetch_skin(const ApiClient& api, SkinCache& cache,
                                              std::string_view uuid) {
  // Lowercasing first makes both cases of one UUID share a cache entry; the check counts 36
  // characters of hex digits and dashes, not where the dashes sit.
  std::string id = ascii_lower(uuid);
  if (!is_uuid_text(id)) return fail(LauncherError::message("Неверный UUID"));
  if (auto cached = cache.lookup(id)) return std::move(*cached);

  ApiRequest request;
  request.url = api.url(fmt::format("/api/v1/skins/{}.png", id));
  // A body past the limit is refused anyway, so the transfer stops there.
  ApiReply reply = TRY(api_exchange(api, request, kMaxSkinBytes));
  std::optional<std::string> value;
  if (reply.status == 404) {
    value = std::nullopt;
  } else if (reply.status >= 200 && reply.status <= 299) {
    static constexpr unsigned char kSignature[] = {0x89, 0x50, 0x4E, 0x47};
    const std::string& body = reply.body;
    // A truncated body means the reply passed kMaxSkinBytes; it is refused like a body whose first
    // four bytes differ from kSignature.
    if (reply.body_truncated || body.size() < 4 ||
        !std::equal(std::begin(kSignature), std::end(kSignature), body.begin(),
                    [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }))
      return fail(LauncherError::api("Скин не PNG"));
    value = png_data_url(body);
  } else {
    return fail(LauncherError::api(fmt::format("Сервер ответил {}", status_line(reply.status))));
  }
  cache.store(id, value);
  return value;
}

}  // namespace zern
