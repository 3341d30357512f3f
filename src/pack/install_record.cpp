#include "pack/install_record.h"

#include <iterator>
#include <set>
#include <variant>

#include "base/json_fields.h"
#include "base/paths.h"
#include "manifest/canonical_json.h"
#include "manifest/json_value_reader.h"

namespace zern {

using json = nlohmann::json;

namespace {

bool read_files(const json& value, std::map<std::string, std::string>& out) {
  if (!value.is_object()) return false;
  for (const auto& [path, digest] : value.items()) {
    if (!digest.is_string()) return false;
    out.emplace(path, digest.get<std::string>());
  }
  return true;
}

// The members in the order of the keys (and of an array's values).
struct Member {
  std::string_view key;
  std::variant<std::string Installed::*, std::map<std::string, std::string> Installed::*> field;
};

const Member kMembers[] = {
    {"version", &Installed::version},
    {"manifest_sha256", &Installed::manifest_sha256},
    {"forge", &Installed::forge},
    {"files", &Installed::files},
};

bool read_member(const Member& member, const json& value, Installed& record) {
  if (auto* text = std::get_if<std::string Installed::*>(&member.field)) {
    auto read = field_value<std::string>(member.key, value);
    if (read) record.** text = std::move(*read);
    return read.has_value();
  }
  return read_files(
      value, record.*std::get<std::map<std::string, std::string> Installed::*>(member.field));
}

// The files of the object form, taken into the record as they are read: a record of tens of
// thousands of files is never held as one JSON value.
class StreamedFiles final : public StreamedMember {
 public:
  explicit StreamedFiles(std::map<std::string, std::string>& files) : files_(files) {}
  std::string_view key() const override { return "files"; }
  bool object() const override { return true; }
  void start(bool streamed) override {
    streamed_ = streamed;
    not_text_.clear();
    files_.clear();
  }
  // A path given twice keeps its later digest, as a repeated key does.
  void element(const std::string& path, json&& digest) override {
    if (digest.is_string()) {
      files_.insert_or_assign(path, std::move(digest.get_ref<std::string&>()));
      not_text_.erase(path);
    } else {
      files_.erase(path);
      not_text_.insert(path);
    }
  }
  void text_element(std::string&& path, std::string&& digest) override {
    if (!not_text_.empty()) not_text_.erase(path);
    // A record is written in path order: each path mostly goes last.
    files_.insert_or_assign(files_.end(), std::move(path), std::move(digest));
  }
  bool streamed() const { return streamed_; }
  // Every digest is a text.
  bool valid() const { return not_text_.empty(); }

 private:
  std::map<std::string, std::string>& files_;
  std::set<std::string> not_text_;
  bool streamed_ = false;
};

}  // namespace

std::optional<Installed> decode_installed(std::string_view bytes) {
  Installed record;
  StreamedFiles files(record.files);
  auto value = read_json_value(
      bytes, files, {kMembers[0].key, kMembers[1].key, kMembers[2].key, kMembers[3].key});
  if (!value) return std::nullopt;
  if (value->is_object()) {
    for (const Member& member : kMembers) {
      auto it = value->find(member.key);
      if (it == value->end()) return std::nullopt;
      if (member.key == "files" && files.streamed()) {
        if (!files.valid()) return std::nullopt;
        continue;
      }
      if (!read_member(member, *it, record)) return std::nullopt;
    }
    return record;
  }
  if (value->is_array() && value->size() == std::size(kMembers)) {
    for (size_t i = 0; i < std::size(kMembers); ++i) {
      if (!read_member(kMembers[i], (*value)[i], record)) return std::nullopt;
    }
    return record;
  }
  return std::nullopt;
}

Installed read_installed(const std::filesystem::path& instance) {
  // A damaged or half-written record behaves exactly like a missing one, and so does one beyond
  // the default ceiling, which its writer keeps to and which is far larger than any pack's
  // (32,000 files take some 3 MiB).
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
  return write_guarded_if_changed(instance, instance / kInstallRecordPath, bytes);
}

}  // namespace zern
