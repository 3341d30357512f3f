#include "manifest/manifest.h"

#include <sodium.h>

#include <array>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/paths.h"
#include "build_config.h"
#include "manifest/canonical_json.h"

namespace zern {

using json = nlohmann::json;

namespace {

const char* type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::number_float:
      return "floating point";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    default:
      return "value";
  }
}

LauncherError wrong_type(std::string_view key, const json& value, std::string_view expected) {
  return LauncherError::json(
      fmt::format("invalid type for `{}`: {}, expected {}", key, type_name(value), expected));
}

// The member of a record object; a missing required key fails.
Result<const json*> member(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(LauncherError::json(fmt::format("missing field `{}`", key)));
  return &*it;
}

Result<std::string> text_member(const json& object, std::string_view key) {
  const json* value = TRY(member(object, key));
  if (!value->is_string()) return fail(wrong_type(key, *value, "a string"));
  return value->get<std::string>();
}

Result<uint64_t> unsigned_member(const json& object, std::string_view key, uint64_t max,
                                 std::string_view expected) {
  const json* value = TRY(member(object, key));
  // A negative integer is out of range; a number written with fraction or exponent (minus zero
  // included) is a float and never an integer, whatever its value.
  if (value->is_number_integer() && !value->is_number_unsigned())
    return fail(LauncherError::json(fmt::format("invalid value for `{}`: integer `{}`, expected {}",
                                                key, value->get<int64_t>(), expected)));
  if (!value->is_number_unsigned()) return fail(wrong_type(key, *value, expected));
  uint64_t n = value->get<uint64_t>();
  if (n > max)
    return fail(LauncherError::json(
        fmt::format("invalid value for `{}`: integer `{}`, expected {}", key, n, expected)));
  return n;
}

Result<Java> java_from_json(const json& value) {
  if (!value.is_object()) return fail(wrong_type("java", value, "struct Java"));
  Java java;
  java.major = static_cast<uint32_t>(
      TRY(unsigned_member(value, "major", std::numeric_limits<uint32_t>::max(), "u32")));
  return java;
}

Result<FileEntry> file_entry_from_json(const json& value) {
  if (!value.is_object()) return fail(wrong_type("files", value, "struct FileEntry"));
  FileEntry entry;
  entry.path = TRY(text_member(value, "path"));
  entry.sha256 = TRY(text_member(value, "sha256"));
  entry.size = TRY(unsigned_member(value, "size", std::numeric_limits<uint64_t>::max(), "u64"));
  entry.url = TRY(text_member(value, "url"));
  entry.side = TRY(text_member(value, "side"));
  if (auto it = value.find("optional"); it != value.end()) {
    if (!it->is_boolean()) return fail(wrong_type("optional", *it, "a boolean"));
    entry.optional = it->get<bool>();
  }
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
  out += fmt::format("{}", entry.size);
  out += ",\"url\":";
  append_json_string(entry.url, out);
  out += ",\"side\":";
  append_json_string(entry.side, out);
  out += ",\"optional\":";
  out += entry.optional ? "true" : "false";
  out += '}';
}

}  // namespace

Result<Manifest> manifest_from_json(const json& value) {
  if (!value.is_object()) return fail(wrong_type("manifest", value, "struct Manifest"));
  Manifest m;
  m.server = TRY(text_member(value, "server"));
  m.version = TRY(text_member(value, "version"));
  m.mc = TRY(text_member(value, "mc"));
  m.loader = TRY(text_member(value, "loader"));
  const json* java = TRY(member(value, "java"));
  m.java = TRY(java_from_json(*java));
  const json* files = TRY(member(value, "files"));
  if (!files->is_array()) return fail(wrong_type("files", *files, "a sequence"));
  m.files.reserve(files->size());
  for (const json& element : *files) m.files.push_back(TRY(file_entry_from_json(element)));
  if (auto it = value.find("forge_installer_sha256"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return fail(wrong_type("forge_installer_sha256", *it, "a string"));
    m.forge_installer_sha256 = it->get<std::string>();
  }
  return m;
}

Result<Manifest> verify_manifest(std::string_view body, std::string_view release_signature) {
  return verify_manifest(body, release_signature, ZERN_PACK_SIGNING_KEY);
}

Result<Manifest> verify_manifest(std::string_view body, std::string_view release_signature,
                                 std::string_view signing_key) {
  json value = TRY(read_json_value(body));

  // The signature never signs itself: a top-level "signature" goes whatever its value.
  std::string embedded;
  if (value.is_object()) {
    if (auto it = value.find("signature"); it != value.end()) {
      if (it->is_string()) embedded = it->get<std::string>();
      value.erase(it);
    }
  }
  std::string_view signature_text = !release_signature.empty() ? release_signature : embedded;

  std::string message;
  canonical_json(value, message);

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
  return manifest_from_json(value);
}

std::string serialize_manifest(const Manifest& m) {
  std::string out;
  out.reserve(256 + m.files.size() * 256);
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
  return write_guarded(instance, instance / kStoredManifestPath, serialize_manifest(manifest));
}

Result<Manifest> read_manifest(const std::filesystem::path& instance) {
  std::string bytes = TRY(read_guarded(instance, instance / kStoredManifestPath));
  json value = TRY(read_json_value(bytes));
  return manifest_from_json(value);
}

std::optional<std::string> manifest_path_key(std::string_view path) {
  if (!is_safe_relative_path(path)) return std::nullopt;
  std::string key;
  key.reserve(path.size());
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (part != ".") {
      if (!key.empty()) key += '/';
      key += part;
    }
    start = slash + 1;
  }
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace zern
