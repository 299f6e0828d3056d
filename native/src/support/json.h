#pragma once

// The JSON layer of every record: a strict parse, field readers that apply defaults and produce
// the system's messages, and the two written forms.
//
// Messages: "missing field `{}`", "duplicate field `{}`", and type errors worded
// "invalid type: {found}, expected {what}" (or "invalid value: ..." for a negative count), where
// {found} is, for example, `string "x"`, `integer `5``, `floating point `2.0``, `boolean `true``,
// `null`, `sequence` or `map`, and {what} is "struct ContentBlock", "a string", "u64", ...

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "support/time.h"

namespace qmx {

using Json = nlohmann::ordered_json;

// Parses one JSON text. Rejects a key repeated within one object ("duplicate field `{}`"), bytes
// that are not UTF-8 ("stream did not contain valid UTF-8"), nesting deeper than 128 levels
// ("recursion limit exceeded"), a leading byte-order mark and syntax errors (the parser's
// message, without its prefix).
Result<Json> parse_json(std::string_view text);

// The text of an exception thrown by the JSON library, without the "[json.exception.xxx.nnn] "
// that starts it.
std::string json_library_message(const std::exception& error);

// As parse_json, but the objects at the given JSON pointers (such as "/documents") are maps: a key
// repeated in one of them keeps its last value. Every other object, the records inside those
// maps included, still refuses a repeated key.
Result<Json> parse_json_with_maps(std::string_view text,
                                  std::initializer_list<std::string_view> map_pointers);

// Receives the elements of a streamed collection one by one: the collection's pointer, the
// member's key (empty for a list element) and the element.
using ElementSink =
    std::function<void(std::string_view pointer, std::string&& key, const Json& element)>;

// As parse_json_with_maps, for data files whose large collections would otherwise be held twice
// (as a tree and as records): each element of an object (a map) or array (a list) at one of the
// pointers is handed to `sink` as soon as it is complete and is not kept, so the collection is
// empty in the result. Every check of parse_json_with_maps is made all the same; a map's repeated
// key reaches the sink twice, in order.
Result<Json> parse_json_streaming(std::string_view text,
                                  std::initializer_list<std::string_view> collection_pointers,
                                  const ElementSink& sink);

// The form in which every data file's reader reports a failure: "{message} at line {l} column {c}"
// (both from 1, the column in bytes). A syntax error keeps the parser's own position; any other
// message (a missing field, a wrong type, a repeated key) gets the position of the text's last
// value byte, since a record is judged once the whole object has been read. "stream did not
// contain valid UTF-8" is left as it is.
std::string with_text_position(std::string_view text, const std::string& message);

// Parses a data file's text (see parse_json_with_maps) and reads the value with `read`; every
// failure is positioned by with_text_position.
template <class Reader>
auto read_json_text(std::string_view text, Reader read,
                    std::initializer_list<std::string_view> map_pointers = {})
    -> decltype(read(std::declval<const Json&>())) {
  auto value = parse_json_with_maps(text, map_pointers);
  if (!value) return fail(with_text_position(text, value.error()));
  auto record = read(*value);
  if (!record) return fail(with_text_position(text, record.error()));
  return record;
}

// Pretty form of data files: two blanks per level, "[]"/"{}" when empty, no final line break,
// only the quotation mark, the backslash and control characters escaped.
std::string to_pretty_json(const Json& value);
// Compact form of command answers and events: no blank or line break anywhere.
std::string to_compact_json(const Json& value);
// Appends the text as a JSON string, in the same bytes as both forms above write it. Meant for
// writers that put a large file together member by member without a tree.
void append_json_string(std::string& out, std::string_view text);

// How type errors name a value that was found: `string "x"`, `integer `5``, `map`, ...
std::string describe_json_value(const Json& value);
// "invalid type: {describe_json_value(value)}, expected {expected}".
std::string invalid_type(const Json& value, std::string_view expected);

// Succeeds when `value` is an object; else the type error naming `expected` (such as
// "struct ContentBlock").
Status expect_object(const Json& value, std::string_view expected);

// Value converters ("a string", "u64", "a boolean", "f64", "a sequence").
Result<std::string> json_text(const Json& value);
// A JSON integer from 0 to 2^64 - 1; 2.0 and other floats are refused, and so is -1
// ("invalid value: integer `-1`, expected u64").
Result<uint64_t> json_count(const Json& value);
Result<bool> json_bool(const Json& value);
// Any JSON number.
Result<double> json_number(const Json& value);
// RFC 3339 text read into UTC.
Result<UtcTime> json_time(const Json& value);

// Field readers over an object (check it with expect_object first). A required field that is
// absent fails with "missing field `{key}`"; the overloads with a default return it when the key
// is absent (a null value is still a type error).
Result<std::string> read_text(const Json& object, std::string_view key);
Result<std::string> read_text(const Json& object, std::string_view key, std::string fallback);
Result<uint64_t> read_count(const Json& object, std::string_view key);
Result<uint64_t> read_count(const Json& object, std::string_view key, uint64_t fallback);
Result<bool> read_bool(const Json& object, std::string_view key);
Result<bool> read_bool(const Json& object, std::string_view key, bool fallback);
Result<double> read_number(const Json& object, std::string_view key);
Result<double> read_number(const Json& object, std::string_view key, double fallback);
Result<UtcTime> read_time(const Json& object, std::string_view key);
Result<std::vector<std::string>> read_text_list(const Json& object, std::string_view key);
Result<std::vector<std::string>> read_text_list(const Json& object, std::string_view key,
                                                std::vector<std::string> fallback);

// The value of a field (pointing into `object`), or "missing field `{key}`".
Result<const Json*> read_field(const Json& object, std::string_view key);
// The value of a field, or nullptr when it is absent.
const Json* find_field(const Json& object, std::string_view key);

// Adds a member at the end of an object without looking for an earlier member of that key, as
// the ordered object's operator[] does by searching every key before it (quadratic over a whole
// map). For writers whose keys are distinct by construction, such as the keys of a std::map.
void append_new_member(Json& object, std::string key, Json value);

// A list of records: the field must be an array ("a sequence"); each element is read by
// `read_element`, whose first failure is returned.
template <class T>
Result<std::vector<T>> json_list(const Json& value,
                                 const std::function<Result<T>(const Json&)>& read_element) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<T> items;
  items.reserve(value.size());
  for (const auto& element : value) items.push_back(QMX_TRY(read_element(element)));
  return items;
}

template <class T>
Result<std::vector<T>> read_list(const Json& object, std::string_view key,
                                 const std::function<Result<T>(const Json&)>& read_element) {
  const Json* field = QMX_TRY(read_field(object, key));
  return json_list<T>(*field, read_element);
}

// As read_list, but an absent key gives an empty list.
template <class T>
Result<std::vector<T>> read_list_or_empty(
    const Json& object, std::string_view key,
    const std::function<Result<T>(const Json&)>& read_element) {
  const Json* field = find_field(object, key);
  if (field == nullptr) return std::vector<T>{};
  return json_list<T>(*field, read_element);
}

// A map of records: the value must be an object ("a map"); each member's value is read by
// `read_value`, whose first failure is returned. Keys are kept as they stand.
template <class T>
Result<std::map<std::string, T>> json_map(const Json& value,
                                          const std::function<Result<T>(const Json&)>& read_value) {
  if (!value.is_object()) return fail(invalid_type(value, "a map"));
  std::map<std::string, T> items;
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    auto item = read_value(member);
    if (!item) return fail(std::move(item.error()));
    // Our writers store maps in key order, so the hint makes each insertion constant time.
    items.insert_or_assign(items.end(), key, std::move(*item));
  }
  return items;
}

template <class T>
Result<std::map<std::string, T>> read_map(const Json& object, std::string_view key,
                                          const std::function<Result<T>(const Json&)>& read_value) {
  auto field = read_field(object, key);
  if (!field) return fail(std::move(field.error()));
  return json_map<T>(**field, read_value);
}

}  // namespace qmx
