#include "pack/install_record.h"

#include <array>

#include "base/paths.h"
#include "manifest/canonical_json.h"

namespace zern {

using json = nlohmann::json;

namespace {

constexpr std::array<std::string_view, 4> kKeys = {"version", "manifest_sha256", "forge", "files"};

bool read_text(const json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool read_files(const json& value, std::map<std::string, std::string>& out) {
  if (!value.is_object()) return false;
  for (const auto& [path, digest] : value.items()) {
    if (!digest.is_string()) return false;
    out.emplace(path, digest.get<std::string>());
  }
  return true;
}

bool read_member(const json& value, size_t index, Installed& record) {
  switch (index) {
    case 0:
      return read_text(value, record.version);
    case 1:
      return read_text(value, record.manifest_sha256);
    case 2:
      return read_text(value, record.forge);
    default:
      return read_files(value, record.files);
  }
}

}  // namespace

std::optional<Installed> decode_installed(std::string_view bytes) {
  auto value = read_json_value(bytes, {kKeys[0], kKeys[1], kKeys[2], kKeys[3]});
  if (!value) return std::nullopt;
  Installed record;
  if (value->is_object()) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
      auto it = value->find(kKeys[i]);
      if (it == value->end() || !read_member(*it, i, record)) return std::nullopt;
    }
    return record;
  }
  if (value->is_array() && value->size() == kKeys.size()) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
      if (!read_member((*value)[i], i, record)) return std::nullopt;
    }
    return record;
  }
  return std::nullopt;
}

Installed read_installed(const std::filesystem::path& instance) {
  // A damaged or half-written record behaves exactly like a missing one.
  auto bytes = read_guarded(instance, instance / kInstallRecordPath);
  if (!bytes) return {};
  return decode_installed(*bytes).value_or(Installed{});
}

std::string serialize_installed(const Installed& record) {
  std::string out;
  out.reserve(128 + record.files.size() * 128);
  out += "{\n  \"version\": ";
  append_json_string(record.version, out);
  out += ",\n  \"manifest_sha256\": ";
  append_json_string(record.manifest_sha256, out);
  out += ",\n  \"forge\": ";
  append_json_string(record.forge, out);
  out += ",\n  \"files\": ";
  if (record.files.empty()) {
    out += "{}";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [path, digest] : record.files) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      append_json_string(path, out);
      out += ": ";
      append_json_string(digest, out);
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

Status write_installed(const std::filesystem::path& instance, std::string_view bytes) {
  return write_guarded(instance, instance / kInstallRecordPath, bytes);
}

}  // namespace zern
