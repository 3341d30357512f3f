#include "manifest/json_value_reader.h"

#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "manifest/json_scan.h"

namespace zern {

using json = nlohmann::json;

namespace {

// Builds the value in one pass so that nesting is bounded before anything deep is allocated,
// and so that minus zero and non-finite numbers are seen where the text gives them.
class ValueBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit ValueBuilder(std::initializer_list<std::string_view> unique_keys,
                        StreamedMember* streamed = nullptr)
      : unique_keys_(unique_keys), streamed_(streamed) {}

  bool null() {
    if (flat_open_) {
      flat(FlatMember::Kind::Null);
      return true;
    }
    return put(json(nullptr));
  }
  bool boolean(bool value) {
    if (flat_open_) {
      flat(FlatMember::Kind::Boolean).boolean = value;
      return true;
    }
    return put(json(value));
  }
  bool number_integer(number_integer_t value) {
    // The reader gives a signed integer only for text with a leading minus, so a zero here
    // was written "-0", which is minus zero, a double.
    if (flat_open_) {
      if (value == 0) {
        flat(FlatMember::Kind::Float).float_number = -0.0;
      } else {
        flat(FlatMember::Kind::Integer).integer = value;
      }
      return true;
    }
    if (value == 0) return put(json(-0.0));
    return put(json(value));
  }
  bool number_unsigned(number_unsigned_t value) {
    if (flat_open_) {
      flat(FlatMember::Kind::Unsigned).unsigned_number = value;
      return true;
    }
    return put(json(value));
  }
  bool number_float(number_float_t value, const string_t& raw) {
    if (!std::isfinite(value)) return stop(fmt::format("number out of range: {}", raw));
    if (flat_open_) {
      flat(FlatMember::Kind::Float).float_number = value;
      return true;
    }
    return put(json(value));
  }
  // Texts and keys are copied out of the reader's buffer rather than taken: taken, the buffer
  // would grow again from nothing for every text, several allocations each.
  bool string(string_t& value) {
    if (flat_open_) {
      flat(FlatMember::Kind::String).text.assign(value);
      return true;
    }
    if (streaming_ && stack_.back() == streaming_) {
      streamed_->text_element(streamed_->object() ? std::move(key_) : std::string(),
                              std::string(value));
      return true;
    }
    return put(json(value));
  }
  bool binary(binary_t&) { return stop("unexpected binary value"); }

  bool start_object(std::size_t) {
    if (flat_open_) unflatten();
    if (stack_.size() >= kMaxJsonDepth) return stop("recursion limit exceeded");
    if (streaming_ && stack_.back() == streaming_ && streamed_->flat_elements()) {
      // An element object: its members are kept apart while none of them is a container.
      flat_open_ = true;
      flat_count_ = 0;
      return true;
    }
    return open(json::object());
  }
  bool key(string_t& key) {
    if (stack_.size() == 1) {
      for (std::string_view unique : unique_keys_) {
        if (key == unique && !top_keys_seen_.back().insert(key).second)
          return stop(fmt::format("duplicate field `{}`", key));
      }
    }
    key_.assign(key);
    return true;
  }
  bool end_object() {
    if (flat_open_) {
      flat_open_ = false;
      streamed_->flat_element(std::span<FlatMember>(flat_.data(), flat_count_));
      return true;
    }
    return end_container();
  }
  bool start_array(std::size_t) {
    if (flat_open_) unflatten();
    if (stack_.size() >= kMaxJsonDepth) return stop("recursion limit exceeded");
    return open(json::array());
  }
  bool end_array() { return end_container(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // The next member of the element object being kept apart, under the key read last.
  FlatMember& flat(FlatMember::Kind kind) {
    if (flat_count_ == flat_.size()) flat_.emplace_back();
    FlatMember& m = flat_[flat_count_++];
    m.key.swap(key_);
    m.kind = kind;
    return m;
  }
  // The element object turns out to hold a container: it is built as a value after all, as
  // if it had been from its start.
  void unflatten() {
    flat_open_ = false;
    json object = flat_object(std::span<const FlatMember>(flat_.data(), flat_count_));
    // The key read last is the member the container belongs to.
    open(std::move(object));
  }
  bool stop(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool put(json value) {
    if (json* slot = place(std::move(value)); !slot)
      streamed_->element(element_key(), std::move(value));
    return true;
  }
  // The key an element of the streamed member goes out with: its member name in an object;
  // none in an array, where `key_` is whatever key was read last.
  const std::string& element_key() const {
    static const std::string none;
    return streamed_->object() ? key_ : none;
  }
  // Opens an array or object where the next value goes.
  bool open(json container) {
    const bool streams = streamed_ && stack_.size() == 1 && stack_[0]->is_object() &&
                         key_ == streamed_->key() && container.is_object() == streamed_->object();
    json* slot = place(std::move(container));
    if (!slot) {
      // An element of the streamed member: built apart until it is complete.
      element_ = std::move(container);
      element_key_ = element_key();
      element_open_ = true;
      slot = &element_;
    }
    if (streams) {
      streamed_->start(true);
      streaming_ = slot;
    }
    stack_.push_back(slot);
    top_keys_seen_.emplace_back();
    return true;
  }
  bool end_container() {
    if (stack_.back() == streaming_) streaming_ = nullptr;
    stack_.pop_back();
    top_keys_seen_.pop_back();
    // An element of the streamed member is complete: it goes out, and is not kept.
    if (!stack_.empty() && stack_.back() == streaming_ && element_open_) {
      element_open_ = false;
      streamed_->element(element_key_, std::move(element_));
      element_ = json();
    }
    return true;
  }
  // Stores a value in the open container (or as the root) and returns where it now lives; null
  // for an element of the streamed array, which the caller hands over instead (`value` is then
  // left as it was). Pointers into an array stay valid: an array grows only while none of its
  // children is open.
  json* place(json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (streaming_ && stack_.back() == streaming_) return nullptr;
    if (streamed_ && stack_.size() == 1 && stack_[0]->is_object() && key_ == streamed_->key() &&
        !(value.is_object() == streamed_->object() && (value.is_array() || value.is_object())))
      streamed_->start(false);
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    // A repeated key replaces the earlier member.
    json& slot = top[key_];
    slot = std::move(value);
    return &slot;
  }

  std::vector<FlatMember> flat_;  // the element object kept apart, `flat_count_` members
  size_t flat_count_ = 0;
  bool flat_open_ = false;
  std::vector<std::string_view> unique_keys_;
  StreamedMember* streamed_ = nullptr;
  json* streaming_ = nullptr;  // the streamed array while it is open
  json element_;               // the streamed member's container element being built
  std::string element_key_;
  bool element_open_ = false;
  json root_;
  std::vector<json*> stack_;
  std::vector<std::set<std::string>> top_keys_seen_;
  std::string key_;
  std::string error_;
};

}  // namespace

namespace {

Result<json> read_with(std::string_view text, ValueBuilder& builder, bool scan = true) {
  // The JSON library would skip a byte order mark; the record format has none.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail(LauncherError::json("expected value at line 1 column 1"));
  bool ok = scan && json_scan_sure(text)
                ? json_scan_emit(text, builder)
                : json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    return fail(LauncherError::json(builder.error().empty() ? "invalid JSON" : builder.error()));
  }
  return builder.take();
}

}  // namespace

Result<json> read_json_value(std::string_view text,
                             std::initializer_list<std::string_view> unique_keys) {
  ValueBuilder builder(unique_keys);
  return read_with(text, builder);
}

Result<json> read_json_value(std::string_view text, StreamedMember& streamed,
                             std::initializer_list<std::string_view> unique_keys) {
  ValueBuilder builder(unique_keys, &streamed);
  return read_with(text, builder);
}

Result<json> read_json_value_lexed(std::string_view text, StreamedMember* streamed,
                                   std::initializer_list<std::string_view> unique_keys) {
  ValueBuilder builder(unique_keys, streamed);
  return read_with(text, builder, /*scan=*/false);
}

json FlatMember::value() const {
  switch (kind) {
    case Kind::Null:
      return json(nullptr);
    case Kind::Boolean:
      return json(boolean);
    case Kind::Unsigned:
      return json(unsigned_number);
    case Kind::Integer:
      return json(integer);
    case Kind::Float:
      return json(float_number);
    case Kind::String:
      return json(text);
  }
  return json(nullptr);
}

json flat_object(std::span<const FlatMember> members) {
  json object = json::object();
  for (const FlatMember& m : members) object[m.key] = m.value();
  return object;
}

void StreamedMember::text_element(std::string&& key, std::string&& text) {
  element(key, json(std::move(text)));
}

void StreamedMember::flat_element(std::span<FlatMember> members) {
  element(std::string(), flat_object(members));
}

}  // namespace zern
