#include "minecraft/asset_index.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/paths.h"

namespace zern {

namespace {

using nlohmann::json;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One entry of `objects` as the index gives it, named by a slice of the reader's name text.
struct Entry {
  size_t name_at = 0;
  size_t name_length = 0;
  std::array<char, 40> hash{};
  uint64_t size = 0;
  bool has_hash = false;
  bool has_size = false;
};

// Follows the parser through the document and keeps only the entries of the top level's
// `objects` member. Depth 1 is inside the top-level value, 2 inside `objects`, 3 inside one
// entry.
class IndexReader {
 public:
  explicit IndexReader(const std::function<void(const AssetObject&)>& seen) : seen_(seen) {}

  bool null() { return other_value(); }
  bool boolean(bool) { return other_value(); }
  bool number_integer(json::number_integer_t) { return other_value(); }
  bool number_float(json::number_float_t, const std::string&) { return other_value(); }
  bool binary(json::binary_t&) { return other_value(); }
  bool number_unsigned(json::number_unsigned_t value) {
    if (member_ != Member::Size) return other_value();
    entries_.back().size = value;
    entries_.back().has_size = true;
    member_ = Member::None;
    return true;
  }
  bool string(std::string& value) {
    if (member_ != Member::Hash) return other_value();
    Entry& entry = entries_.back();
    entry.has_hash =
        value.size() == entry.hash.size() && std::all_of(value.begin(), value.end(), is_hex);
    if (entry.has_hash) std::copy(value.begin(), value.end(), entry.hash.begin());
    member_ = Member::None;
    return true;
  }
  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    if (depth_ == 1) {
      expect_objects_ = name == "objects";
      // A later `objects` replaces an earlier one.
      if (expect_objects_) {
        entries_.clear();
        names_.clear();
        sorted_ = true;
      }
    } else if (depth_ == 2 && in_objects_) {
      name_ = name;
    } else if (depth_ == 3 && in_objects_) {
      member_ = name == "hash" ? Member::Hash : name == "size" ? Member::Size : Member::None;
    }
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::vector<AssetObject> objects() {
    // The index lists its names in order as a rule; otherwise they are put in order here, and
    // of a name given twice the last entry counts.
    std::vector<size_t> order(entries_.size());
    std::iota(order.begin(), order.end(), 0);
    if (!sorted_) {
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return name(a) < name(b); });
      std::vector<size_t> last;
      for (size_t i = 0; i < order.size(); ++i)
        if (i + 1 == order.size() || name(order[i]) != name(order[i + 1])) last.push_back(order[i]);
      order = std::move(last);
    }
    std::vector<AssetObject> objects;
    objects.reserve(order.size());
    std::unordered_set<std::string_view> taken;
    taken.reserve(order.size());
    for (size_t i : order) {
      const Entry& entry = entries_[i];
      if (!entry.has_hash || !entry.has_size) continue;
      if (!taken.insert(std::string_view(entry.hash.data(), entry.hash.size())).second) continue;
      objects.push_back(AssetObject{entry.hash, entry.size});
    }
    return objects;
  }

 private:
  enum class Member { None, Hash, Size };

  std::string_view name(size_t entry) const {
    return std::string_view(names_).substr(entries_[entry].name_at, entries_[entry].name_length);
  }

  // A value begins: a scalar, or a container about to be entered.
  void value_begins(bool is_object) {
    if (depth_ == 1 && expect_objects_) {
      in_objects_ = is_object;
      expect_objects_ = false;
    } else if (depth_ == 2 && in_objects_) {
      // Every name counts, also one whose entry is no object: it still replaces an earlier
      // entry of that name.
      Entry entry;
      entry.name_at = names_.size();
      entry.name_length = name_.size();
      if (sorted_ && !entries_.empty() && !(name(entries_.size() - 1) < name_)) sorted_ = false;
      names_ += name_;
      entries_.push_back(entry);
    } else if (depth_ == 3 && in_objects_ && member_ != Member::None) {
      // A hash or size of the wrong type: the entry has none.
      (member_ == Member::Hash ? entries_.back().has_hash : entries_.back().has_size) = false;
      member_ = Member::None;
    }
  }
  bool other_value() {
    value_begins(false);
    return true;
  }
  bool open(bool is_object) {
    value_begins(is_object);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) in_objects_ = false;
    if (depth_ == 2 && in_objects_ && seen_) {
      const Entry& entry = entries_.back();
      if (entry.has_hash && entry.has_size) seen_(AssetObject{entry.hash, entry.size});
    }
    return true;
  }

  const std::function<void(const AssetObject&)>& seen_;
  int depth_ = 0;
  bool expect_objects_ = false;
  bool in_objects_ = false;
  Member member_ = Member::None;
  std::string name_;
  std::string names_;  // every entry's name, one after the other
  std::vector<Entry> entries_;
  bool sorted_ = true;  // names strictly ascending so far
};

}  // namespace

Result<std::vector<AssetObject>> read_asset_objects(
    std::string_view bytes, const std::filesystem::path& path,
    const std::function<void(const AssetObject&)>& seen) {
  IndexReader reader(seen);
  if (!json::sax_parse(bytes, &reader))
    return fail(LauncherError::json(fmt::format("{}: invalid JSON", path_display(path))));
  return reader.objects();
}

}  // namespace zern
