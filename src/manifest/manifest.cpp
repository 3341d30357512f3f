#include "manifest/manifest.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/paths.h"
#include "base/text_split.h"
#include "build_config.h"
#include "manifest/canonical_json.h"
#include "manifest/json_value_reader.h"

namespace zern {

using json = nlohmann::json;

namespace {

Result<Java> java_from_json(const json& value) {
  RecordReader r(value);
  TRY(r.check_object("struct Java"));
  return Java{TRY(r.number<uint32_t>("major"))};
}

Result<FileEntry> file_entry_from_json(const json& value) {
  RecordReader r(value);
  TRY(r.check_object("struct FileEntry"));
  FileEntry entry;
  entry.path = TRY(r.text("path"));
  entry.sha256 = TRY(r.text("sha256"));
  entry.size = TRY(r.number<uint64_t>("size"));
  entry.url = TRY(r.text("url"));
  entry.side = TRY(r.text("side"));
  // Absent means false; present it must be a boolean, null included.
  if (value.contains("optional")) entry.optional = TRY(r.boolean("optional"));
  return entry;
}

// Standard base64 with canonical padding and zero spare bits, nothing before or after it.
template <size_t N>
Result<std::array<unsigned char, N>> decode_base64_exact(std::string_view text) {
  std::array<unsigned char, N> bytes{};
  size_t decoded = 0;
  // With no end pointer libsodium refuses anything after the padding; with no ignore set it
  // refuses whitespace and line breaks; it checks the padding and the spare bits itself.
  if (text.empty() ||
      sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &decoded,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      decoded != N) {
    return fail(LauncherError::signature());
  }
  return bytes;
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

void append_entry(const FileEntry& entry, std::string& out) {
  out += "{\"path\":";
  append_json_string(entry.path, out);
  out += ",\"sha256\":";
  append_json_string(entry.sha256, out);
  out += ",\"size\":";
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, entry.size).ptr);
  out += ",\"url\":";
  append_json_string(entry.url, out);
  out += ",\"side\":";
  append_json_string(entry.side, out);
  out += ",\"optional\":";
  out += entry.optional ? "true" : "false";
  out += '}';
}

}  // namespace

namespace {

// The pack's files as the reader meets them: each element read into a FileEntry right away
// (the first one that is not a FileEntry is remembered) and, when the signature is to be
// checked, added to the canonical text of the list. So tens of thousands of files are never
// held as one JSON value.
constexpr std::string_view kEntryKeys[] = {"path", "sha256", "size", "url", "side", "optional"};

constexpr std::string_view kShortestEntryText =
    R"({"path":"","sha256":"","size":0,"url":"","side":""})";

class FileList final : public StreamedMember {
 public:
  // `body_size` is the size of the text read: the list's canonical text is about as long, and
  // no entry is written in fewer bytes than its required keys take, so the entries never
  // outgrow the room made for them and are never moved.
  FileList(bool canonical, size_t body_size) : canonical_(canonical) {
    if (canonical_) text_.reserve(body_size);
    entries_.reserve(body_size / kShortestEntryText.size());
  }

  std::string_view key() const override { return "files"; }
  void start(bool array) override {
    streamed_ = array;
    entries_.clear();
    error_.reset();
    text_.clear();
    count_ = 0;
  }
  bool flat_elements() const override { return true; }
  // Most elements are plain FileEntry objects: their canonical text and entry are made from the
  // members as read. Anything else (a repeated key, a member missing or of another type) goes
  // the way of any value, so its text and its error are the same.
  void flat_element(std::span<FlatMember> members) override {
    FlatMember* fields[6] = {};  // path, sha256, size, url, side, optional
    for (size_t i = 0; i < members.size(); ++i) {
      const std::string& key = members[i].key;
      for (size_t j = 0; j < i; ++j) {
        if (members[j].key == key) return element(std::string(), flat_object(members));
      }
      for (size_t f = 0; f < std::size(kEntryKeys); ++f) {
        if (key == kEntryKeys[f]) fields[f] = &members[i];
      }
    }
    using Kind = FlatMember::Kind;
    for (size_t f : {0, 1, 3, 4}) {
      if (!fields[f] || fields[f]->kind != Kind::String)
        return element(std::string(), flat_object(members));
    }
    if (!fields[2] || fields[2]->kind != Kind::Unsigned ||
        (fields[5] && fields[5]->kind != Kind::Boolean))
      return element(std::string(), flat_object(members));

    if (canonical_) {
      text_ += count_ == 0 ? '[' : ',';
      order_.clear();
      for (FlatMember& m : members) order_.push_back(&m);
      std::sort(order_.begin(), order_.end(),
                [](const FlatMember* a, const FlatMember* b) { return a->key < b->key; });
      text_ += '{';
      for (size_t i = 0; i < order_.size(); ++i) {
        if (i > 0) text_ += ',';
        append_json_string(order_[i]->key, text_);
        text_ += ':';
        canonical_json(*order_[i], text_);
      }
      text_ += '}';
    }
    ++count_;
    if (error_) return;
    FileEntry& entry = entries_.emplace_back();
    entry.path = std::move(fields[0]->text);
    entry.sha256 = std::move(fields[1]->text);
    entry.size = fields[2]->unsigned_number;
    entry.url = std::move(fields[3]->text);
    entry.side = std::move(fields[4]->text);
    entry.optional = fields[5] && fields[5]->boolean;
  }
  void element(const std::string&, json&& value) override {
    if (canonical_) {
      text_ += count_ == 0 ? '[' : ',';
      canonical_json(value, text_);
    }
    ++count_;
    if (error_) return;
    auto entry = file_entry_from_json(value);
    if (entry) {
      entries_.push_back(std::move(*entry));
    } else {
      error_ = std::move(entry.error());
    }
  }

  // The member was an array and its elements came here.
  bool streamed() const { return streamed_; }
  // The canonical text of the list; it is made once.
  std::string take_text() {
    if (count_ == 0) return "[]";
    text_ += ']';
    return std::move(text_);
  }
  Result<std::vector<FileEntry>> take() {
    if (error_) return fail(std::move(*error_));
    return std::move(entries_);
  }

 private:
  bool canonical_;
  bool streamed_ = false;
  std::vector<FileEntry> entries_;
  std::optional<LauncherError> error_;
  std::string text_;
  size_t count_ = 0;
  std::vector<FlatMember*> order_;
};

// Reads the Manifest out of `value`, whose files came through `list` when it streamed them.
Result<Manifest> take_manifest(json& value, FileList* list) {
  RecordReader r(value);
  TRY(r.check_object("struct Manifest"));
  Manifest m;
  m.server = TRY(r.text("server"));
  m.version = TRY(r.text("version"));
  m.mc = TRY(r.text("mc"));
  m.loader = TRY(r.text("loader"));
  if (!value.contains("java")) return fail(LauncherError::json("missing field `java`"));
  m.java = TRY(java_from_json(value["java"]));
  if (!value.contains("files")) return fail(LauncherError::json("missing field `files`"));
  json& files = value["files"];
  if (!files.is_array())
    return fail(LauncherError::json(
        fmt::format("invalid type for `files`: {}, expected a sequence", json_type_name(files))));
  if (list && list->streamed()) {
    m.files = TRY(list->take());
  } else {
    m.files.reserve(files.size());
    for (const json& element : files) m.files.push_back(TRY(file_entry_from_json(element)));
  }
  m.forge_installer_sha256 = TRY(r.optional_text("forge_installer_sha256"));
  return m;
}

// Checks the signature of a manifest body and reads the Manifest from it.
Result<Manifest> verify_body(std::string_view body, std::string* owned,
                             std::string_view release_signature, std::string_view signing_key) {
  // The list is nearly all of a large manifest, and its canonical text is no longer than the
  // text it was read from unless that was unusually terse.
  FileList list(true, body.size());
  json value = TRY(read_json_value(body, list));
  // The text is not needed once read.
  if (owned) std::string().swap(*owned);
  // The signature never signs itself: a top-level "signature" goes whatever its value.
  std::string embedded;
  if (value.is_object()) {
    if (auto it = value.find("signature"); it != value.end()) {
      if (it->is_string()) embedded = it->get<std::string>();
      value.erase(it);
    }
  }
  std::string_view signature_text = !release_signature.empty() ? release_signature : embedded;
  {
    std::string message;
    if (list.streamed()) {
      message = canonical_json(value, "files", list.take_text());
    } else {
      canonical_json(value, message);
    }
    if (!sodium_ready()) return fail(LauncherError::signature());
    auto key = TRY(decode_base64_exact<crypto_sign_PUBLICKEYBYTES>(signing_key));
    auto signature = TRY(decode_base64_exact<crypto_sign_BYTES>(signature_text));
    // libsodium's check refuses a non-canonical S, small-order R and small-order or
    // non-canonical keys before it compares the encoding of [S]B - [k]A with R.
    if (crypto_sign_verify_detached(signature.data(),
                                    reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), key.data()) != 0) {
      return fail(LauncherError::signature());
    }
  }
  return take_manifest(value, &list);
}

}  // namespace

Result<Manifest> manifest_from_json(const json& value) {
  json copy = value;
  return take_manifest(copy, nullptr);
}

Result<Manifest> verify_manifest(std::string_view body, std::string_view release_signature) {
  return verify_manifest(body, release_signature, ZERN_PACK_SIGNING_KEY);
}

Result<Manifest> verify_manifest(std::string_view body, std::string_view release_signature,
                                 std::string_view signing_key) {
  return verify_body(body, nullptr, release_signature, signing_key);
}

Result<Manifest> verify_manifest(std::string&& body, std::string_view release_signature,
                                 std::string_view signing_key) {
  return verify_body(body, &body, release_signature, signing_key);
}

std::string serialize_manifest(const Manifest& m) {
  std::string out;
  size_t size = 256;
  for (const FileEntry& entry : m.files)
    size += 100 + entry.path.size() + entry.sha256.size() + entry.url.size() + entry.side.size();
  out.reserve(size);
  out += "{\"server\":";
  append_json_string(m.server, out);
  out += ",\"version\":";
  append_json_string(m.version, out);
  out += ",\"mc\":";
  append_json_string(m.mc, out);
  out += ",\"loader\":";
  append_json_string(m.loader, out);
  out += ",\"java\":{\"major\":";
  out += fmt::format("{}", m.java.major);
  out += "},\"files\":[";
  for (size_t i = 0; i < m.files.size(); ++i) {
    if (i > 0) out += ',';
    append_entry(m.files[i], out);
  }
  out += "],\"forge_installer_sha256\":";
  if (m.forge_installer_sha256) {
    append_json_string(*m.forge_installer_sha256, out);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

Status write_manifest(const std::filesystem::path& instance, const Manifest& manifest) {
  return write_guarded_if_changed(instance, instance / kStoredManifestPath,
                                  serialize_manifest(manifest));
}

Result<Manifest> read_manifest(const std::filesystem::path& instance) {
  // The stored form of a manifest fetched within the 32 MiB a document may have, compact (one
  // of 32,000 files takes some 7 MiB) and never longer than the default ceiling, to which
  // write_manifest keeps too.
  std::string bytes = TRY(read_guarded(instance, instance / kStoredManifestPath));
  FileList list(false, bytes.size());
  json value = TRY(read_json_value(bytes, list));
  std::string().swap(bytes);
  return take_manifest(value, &list);
}

std::optional<std::string> manifest_path_key(std::string_view path) {
  if (!is_safe_relative_path(path)) return std::nullopt;
  std::string key;
  key.reserve(path.size());
  for (std::string_view part : split_text(path, '/')) {
    if (part != ".") {
      if (!key.empty()) key += '/';
      key += part;
    }
  }
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace zern
