#include "support/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <utility>

#include "support/text.h"

namespace qmx {

namespace {

// Deeper documents are refused rather than risking the stack of the code that walks them.
constexpr size_t k_max_depth = 128;

// Thrown from inside the parser callback to stop the parse at the first rejected key; caught in
// parse_json, never seen outside it.
struct Rejected {
  std::string message;
};

// Shortest text that reads back as the same double, written with a decimal point or an
// exponent the way type errors show floating-point values ("2.0", "0.1", "1e20", "1.5e-7").
std::string float_text(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  if (e == std::string_view::npos) return out + std::string(sci);  // inf or nan
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // The value is digits x 10^k; kk is the position of the decimal point after the first digit.
  const int k = exponent - length + 1;
  const int kk = length + k;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// A string as a debugging view shows it: quoted, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", b);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Objects with up to this many keys are searched key by key for a repeated key, which for the
// small records of our files is faster than any index; a larger object (a map of records keyed
// by path) gets a hash index of its keys, so that reading it stays linear in its size.
constexpr size_t k_unindexed_keys = 16;

// Builds the value, refusing a key that repeats within one object and nesting beyond the limit.
// A SAX handler is used rather than a parse callback: the callback parser rescans the parent
// container after every child, which is quadratic in the length of long lists. The tree is built
// here rather than by the library's builder because that one adds every key through the ordered
// object's operator[], a search of all the keys before it, which is quadratic in the size of a
// map; here a key already known to be new is appended without a search.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictBuilder(Json& result, std::initializer_list<std::string_view> map_pointers,
                const ElementSink* sink = nullptr)
      : m_root(result), m_map_pointers(map_pointers), m_sink(sink) {
    // Frames never move, so the pointers into the tree that they hold stay valid.
    m_open.reserve(k_max_depth);
  }

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(number_integer_t value) { return put(value); }
  bool number_unsigned(number_unsigned_t value) { return put(value); }
  bool number_float(number_float_t value, const string_t& /*text*/) { return put(value); }
  bool string(string_t& value) { return put(std::move(value)); }
  bool binary(binary_t& value) { return put(std::move(value)); }

  bool start_object(std::size_t /*size*/) {
    enter(Frame::Object, Json::object());
    return true;
  }
  bool key(string_t& name) {
    Frame& frame = m_open.back();
    if (frame.is_streamed) {
      // A member of a streamed map is built on its own and handed on once complete.
      m_element_key = std::move(name);
      m_member = &m_element;
      return true;
    }
    auto& members = static_cast<Members&>(frame.value->get_ref<Json::object_t&>());
    if (frame.is_tracked) frame.last_key = name;
    if (const std::optional<size_t> found = find_key(frame, members, name)) {
      // In a map a repeated key's value replaces the earlier one, in the earlier one's place.
      if (!frame.is_map) throw Rejected{fmt::format("duplicate field `{}`", name)};
      m_member = &members[*found].second;
      return true;
    }
    members.emplace_back(std::move(name), nullptr);
    if (!frame.index.empty() || members.size() > k_unindexed_keys) add_to_index(frame, members);
    m_member = &members.back().second;
    return true;
  }
  bool end_object() {
    m_open.pop_back();
    hand_on_if_streamed();
    return true;
  }
  bool start_array(std::size_t /*size*/) {
    enter(Frame::Array, Json::array());
    return true;
  }
  bool end_array() {
    m_open.pop_back();
    hand_on_if_streamed();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Exception& error) {
    throw error;
  }

 private:
  // The ordered object's storage, appended to directly.
  using Members = Json::object_t::Container;

  // One open object or array. The pointer and the last key are kept only for containers that
  // lie on the way to one of the maps asked for.
  struct Frame {
    enum Kind : uint8_t { Object, Array } kind = Object;
    Json* value = nullptr;
    // Positions of the keys of a large object by the hash of the key; empty while it is small.
    std::unordered_multimap<size_t, size_t> index;
    std::string pointer;
    std::string last_key;
    bool is_tracked = false;
    bool is_map = false;
    // A map or list whose elements go to the sink one by one instead of into the tree.
    bool is_streamed = false;
  };

  // Hands the element just completed to the sink when the innermost container is streamed.
  void hand_on_if_streamed() {
    if (m_open.empty() || !m_open.back().is_streamed) return;
    (*m_sink)(m_open.back().pointer, std::move(m_element_key), m_element);
    m_element = Json();
    m_element_key.clear();
  }

  static std::optional<size_t> find_key(const Frame& frame, const Members& members,
                                        const std::string& name) {
    if (frame.index.empty()) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == name) return i;
      }
      return std::nullopt;
    }
    const auto [first, last] = frame.index.equal_range(std::hash<std::string>{}(name));
    for (auto it = first; it != last; ++it) {
      if (members[it->second].first == name) return it->second;
    }
    return std::nullopt;
  }

  // Indexes the last key, or every key when the object has just grown past the small size.
  static void add_to_index(Frame& frame, const Members& members) {
    const size_t from = frame.index.empty() ? 0 : members.size() - 1;
    for (size_t i = from; i < members.size(); ++i) {
      frame.index.emplace(std::hash<std::string>{}(members[i].first), i);
    }
  }

  // Places a value where the parse stands: the root, the next element of an array, or the
  // member whose key was just read.
  template <class Value>
  Json* place(Value&& value) {
    if (m_open.empty()) {
      m_root = Json(std::forward<Value>(value));
      return &m_root;
    }
    Frame& parent = m_open.back();
    if (parent.kind == Frame::Array && parent.is_streamed) {
      m_element = Json(std::forward<Value>(value));
      return &m_element;
    }
    if (parent.kind == Frame::Array) {
      auto& elements = parent.value->get_ref<Json::array_t&>();
      elements.emplace_back(std::forward<Value>(value));
      return &elements.back();
    }
    *m_member = Json(std::forward<Value>(value));
    return m_member;
  }

  template <class Value>
  bool put(Value&& value) {
    place(std::forward<Value>(value));
    hand_on_if_streamed();
    return true;
  }

  void enter(Frame::Kind kind, Json empty) {
    if (m_open.size() >= k_max_depth) throw Rejected{"recursion limit exceeded"};
    Frame frame;
    frame.kind = kind;
    if (!m_map_pointers.empty() && (m_open.empty() || m_open.back().is_tracked)) {
      frame.pointer = child_pointer();
      for (std::string_view pointer : m_map_pointers) {
        if (frame.pointer == pointer) {
          frame.is_map = kind == Frame::Object;
          frame.is_streamed = m_sink != nullptr;
        }
        // Only containers on the way to a map need their pointer; inside a map none does.
        if (pointer.size() > frame.pointer.size() && pointer.starts_with(frame.pointer) &&
            pointer[frame.pointer.size()] == '/') {
          frame.is_tracked = true;
        }
      }
    }
    frame.value = place(std::move(empty));
    m_open.push_back(std::move(frame));
  }

  // The JSON pointer of the container being opened. Array elements are not told apart ("-"):
  // maps are named by object keys only.
  std::string child_pointer() const {
    if (m_open.empty()) return "";
    const Frame& parent = m_open.back();
    if (parent.kind == Frame::Array) return parent.pointer + "/-";
    std::string pointer = parent.pointer + "/";
    for (char c : parent.last_key) {
      if (c == '~') {
        pointer += "~0";
      } else if (c == '/') {
        pointer += "~1";
      } else {
        pointer += c;
      }
    }
    return pointer;
  }

  Json& m_root;
  std::vector<std::string_view> m_map_pointers;
  std::vector<Frame> m_open;  // outermost first
  Json* m_member = nullptr;   // the member of the innermost object whose key was read last
  const ElementSink* m_sink;
  // The element of the streamed collection being built, and its key in a map. Streamed
  // collections never nest (nothing inside one is tracked), so one place serves.
  Json m_element;
  std::string m_element_key;
};

}  // namespace

Result<Json> parse_json(std::string_view text) { return parse_json_with_maps(text, {}); }

namespace {

// Checks the text, then builds its tree through `builder`, which writes into `result`.
Result<Json> parse_strictly(std::string_view text, Json& result, StrictBuilder& builder) {
  if (!is_valid_utf8(text)) return fail(std::string(k_invalid_utf8));
  // Our data files never begin with a byte-order mark, and a file that does is refused; the
  // library would silently skip one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail(
        "parse error at line 1, column 1: syntax error while parsing value - unexpected "
        "byte-order mark; expected '[', '{', or a literal");
  }
  try {
    Json::sax_parse(text.begin(), text.end(), &builder);
    return std::move(result);
  } catch (const Rejected& rejected) {
    return fail(rejected.message);
  } catch (const Json::exception& e) {
    return fail(json_library_message(e));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

Result<Json> parse_json_with_maps(std::string_view text,
                                  std::initializer_list<std::string_view> map_pointers) {
  Json result;
  StrictBuilder builder(result, map_pointers);
  return parse_strictly(text, result, builder);
}

Result<Json> parse_json_streaming(std::string_view text,
                                  std::initializer_list<std::string_view> collection_pointers,
                                  const ElementSink& sink) {
  Json result;
  StrictBuilder builder(result, collection_pointers, &sink);
  return parse_strictly(text, result, builder);
}

std::string json_library_message(const std::exception& error) {
  std::string_view message = error.what();
  if (starts_with(message, "[")) {
    if (const size_t end = message.find("] "); end != std::string_view::npos) {
      message.remove_prefix(end + 2);
    }
  }
  return std::string(message);
}

std::string with_text_position(std::string_view text, const std::string& message) {
  if (message == k_invalid_utf8) return message;
  constexpr std::string_view k_parser_prefix = "parse error at line ";
  if (message.starts_with(k_parser_prefix)) {
    unsigned line = 0;
    unsigned column = 0;
    int consumed = 0;
    if (std::sscanf(message.c_str() + k_parser_prefix.size(), "%u, column %u: %n", &line, &column,
                    &consumed) == 2 &&
        consumed > 0) {
      return fmt::format("{} at line {} column {}",
                         message.substr(k_parser_prefix.size() + static_cast<size_t>(consumed)),
                         line, column);
    }
  }
  const size_t last = text.find_last_not_of(" \t\n\r");
  const size_t offset = last == std::string_view::npos ? 0 : last;
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string to_pretty_json(const Json& value) {
  // Our texts are UTF-8 by construction; should an invalid byte slip through, it is written as
  // U+FFFD rather than letting the writer throw.
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
  // Printable ASCII other than the quotation mark and the backslash stands as it is; any other
  // text takes the writer's own escaping and its handling of invalid UTF-8.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += to_compact_json(Json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unit value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

Status expect_object(const Json& value, std::string_view expected) {
  if (!value.is_object()) return fail(invalid_type(value, expected));
  return {};
}

Result<std::string> json_text(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get_ref<const std::string&>();
}

Result<uint64_t> json_count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<int64_t>();
    if (signed_value >= 0) return static_cast<uint64_t>(signed_value);
    return fail(fmt::format("invalid value: integer `{}`, expected u64", signed_value));
  }
  return fail(invalid_type(value, "u64"));
}

Result<bool> json_bool(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<double> json_number(const Json& value) {
  if (!value.is_number()) return fail(invalid_type(value, "f64"));
  return value.get<double>();
}

Result<UtcTime> json_time(const Json& value) {
  if (!value.is_string()) {
    return fail(invalid_type(value, "an RFC 3339 formatted date and time string"));
  }
  return parse_rfc3339(value.get_ref<const std::string&>());
}

const Json* find_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // A plain walk over the members: the library's find would first copy the key into a string.
  for (const auto& [name, value] : object.get_ref<const Json::object_t&>()) {
    if (name == key) return &value;
  }
  return nullptr;
}

void append_new_member(Json& object, std::string key, Json value) {
  auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  members.emplace_back(std::move(key), std::move(value));
}

Result<const Json*> read_field(const Json& object, std::string_view key) {
  const Json* field = find_field(object, key);
  if (field == nullptr) return fail(fmt::format("missing field `{}`", key));
  return field;
}

namespace {

template <class T>
Result<T> required(const Json& object, std::string_view key, Result<T> (*convert)(const Json&)) {
  const Json* field = find_field(object, key);
  if (field == nullptr) return fail(fmt::format("missing field `{}`", key));
  return convert(*field);
}

template <class T>
Result<T> defaulted(const Json& object, std::string_view key, T fallback,
                    Result<T> (*convert)(const Json&)) {
  const Json* field = find_field(object, key);
  if (field == nullptr) return fallback;
  return convert(*field);
}

Result<std::vector<std::string>> text_list(const Json& value) {
  return json_list<std::string>(value, json_text);
}

}  // namespace

Result<std::string> read_text(const Json& object, std::string_view key) {
  return required(object, key, json_text);
}
Result<std::string> read_text(const Json& object, std::string_view key, std::string fallback) {
  return defaulted(object, key, std::move(fallback), json_text);
}
Result<uint64_t> read_count(const Json& object, std::string_view key) {
  return required(object, key, json_count);
}
Result<uint64_t> read_count(const Json& object, std::string_view key, uint64_t fallback) {
  return defaulted(object, key, fallback, json_count);
}
Result<bool> read_bool(const Json& object, std::string_view key) {
  return required(object, key, json_bool);
}
Result<bool> read_bool(const Json& object, std::string_view key, bool fallback) {
  return defaulted(object, key, fallback, json_bool);
}
Result<double> read_number(const Json& object, std::string_view key) {
  return required(object, key, json_number);
}
Result<double> read_number(const Json& object, std::string_view key, double fallback) {
  return defaulted(object, key, fallback, json_number);
}
Result<UtcTime> read_time(const Json& object, std::string_view key) {
  return required(object, key, json_time);
}
Result<std::vector<std::string>> read_text_list(const Json& object, std::string_view key) {
  return required(object, key, text_list);
}
Result<std::vector<std::string>> read_text_list(const Json& object, std::string_view key,
                                                std::vector<std::string> fallback) {
  return defaulted(object, key, std::move(fallback), text_list);
}

}  // namespace qmx
