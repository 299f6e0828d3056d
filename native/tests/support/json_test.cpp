/*
 * Tests the JSON layer: a strict parse that refuses duplicate keys and over-deep nesting, typed
 * field readers that apply defaults, error messages in a fixed wording, writers in pretty and
 * compact form, and two parse variants. parse_json_with_maps treats chosen objects as maps that
 * keep the last value of a repeated key. parse_json_streaming hands chosen collections to a sink
 * element by element. read_sample is the pattern the tests share: check for an object first, then
 * read each field, returning the first failure unchanged. read_json_text wraps a reader and adds a
 * line and column to its message.
 */
#include "support/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;

// A small record read the way every record of the system is read.
struct Sample {
  std::string name;
  uint64_t count = 0;
  bool flag = false;
  std::vector<std::string> tags;
};

// Fields are read in the order name, count, flag, tags, and the first failing read decides the
// message. The Sample is filled only after all four reads succeed.
Result<Sample> read_sample(const Json& value) {
  // The object check comes first, so a string, array or null record is reported against "struct
  // Sample" and not against a field.
  if (auto object = expect_object(value, "struct Sample"); !object) return fail(object.error());
  Sample sample;
  auto name = read_text(value, "name");
  if (!name) return fail(name.error());
  // 7, true and the empty list are the values used when the key is absent. A present key with the
  // wrong type still fails.
  auto count = read_count(value, "count", 7);
  if (!count) return fail(count.error());
  auto flag = read_bool(value, "flag", true);
  if (!flag) return fail(flag.error());
  auto tags = read_text_list(value, "tags", {});
  if (!tags) return fail(tags.error());
  sample.name = *name;
  sample.count = *count;
  sample.flag = *flag;
  sample.tags = *tags;
  return sample;
}

// A parse error is passed through as is, before any field is read.
Result<Sample> parse_sample(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return fail(json.error());
  return read_sample(*json);
}

TEST(Json, ReaderAppliesDefaultsAndReadsEveryField) {
  auto minimal = parse_sample(R"({"name":"a"})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->count, 7u);
  EXPECT_TRUE(minimal->flag);
  EXPECT_TRUE(minimal->tags.empty());

  // Keys in any order; unknown keys are ignored.
  auto full = parse_sample(
      R"({"tags":["x","y"],"extra":{"deep":[1,2]},"note":null,"flag":false,"count":18446744073709551615,"name":"b"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->name, "b");
  EXPECT_EQ(full->count, UINT64_MAX);
  EXPECT_FALSE(full->flag);
  EXPECT_EQ(full->tags, (std::vector<std::string>{"x", "y"}));

  // Negative zero is taken as the count 0 and not refused as a negative integer.
  auto zero = parse_sample(R"({"name":"c","count":-0})");
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(zero->count, 0u);
}

struct ErrorCase {
  const char* name;
  const char* json;
  const char* message;
};

class JsonErrors : public ::testing::TestWithParam<ErrorCase> {};

// Each case expects the parse or read to fail with exactly the listed message.
TEST_P(JsonErrors, GiveTheReaderMessage) {
  auto sample = parse_sample(GetParam().json);
  ASSERT_FALSE(sample);
  EXPECT_EQ(error_of(sample), GetParam().message);
}

// The lambda names each instantiation after its case. HugeCount shows that an integer past u64 is
// read as floating point and reported in shortest form. EscapedText fails on name before the
// "note" object matters. InvalidUtf8 is refused before any syntax message.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonErrors,
    ::testing::Values(
        ErrorCase{"Missing", R"({"count":1})", "missing field `name`"},
        ErrorCase{"Duplicate", R"({"name":"a","count":1,"name":"b"})", "duplicate field `name`"},
        // A repeated key deep inside an ignored value is refused as well.
        ErrorCase{"NestedDuplicate", R"({"name":"a","x":[{"k":1,"k":2}]})", "duplicate field `k`"},
        ErrorCase{"NotAnObject", R"("x")", "invalid type: string \"x\", expected struct Sample"},
        ErrorCase{"ArrayRecord", R"([1])", "invalid type: sequence, expected struct Sample"},
        ErrorCase{"NullRecord", "null", "invalid type: null, expected struct Sample"},
        ErrorCase{"FloatCount", R"({"name":"a","count":2.0})",
                  "invalid type: floating point `2.0`, expected u64"},
        ErrorCase{"NegativeCount", R"({"name":"a","count":-1})",
                  "invalid value: integer `-1`, expected u64"},
        ErrorCase{"HugeCount", R"({"name":"a","count":18446744073709551616})",
                  "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        ErrorCase{"SmallFloat", R"({"name":"a","count":0.00001})",
                  "invalid type: floating point `0.00001`, expected u64"},
        ErrorCase{"StringCount", R"({"name":"a","count":"5"})",
                  "invalid type: string \"5\", expected u64"},
        ErrorCase{"NumberText", R"({"name":5})", "invalid type: integer `5`, expected a string"},
        ErrorCase{"NullText", R"({"name":null})", "invalid type: null, expected a string"},
        ErrorCase{"EscapedText", R"({"name":true,"note":{"a":1}})",
                  "invalid type: boolean `true`, expected a string"},
        ErrorCase{"MapText", R"({"name":{}})", "invalid type: map, expected a string"},
        ErrorCase{"BoolFlag", R"({"name":"a","flag":"yes"})",
                  "invalid type: string \"yes\", expected a boolean"},
        ErrorCase{"TagsNotList", R"({"name":"a","tags":"x"})",
                  "invalid type: string \"x\", expected a sequence"},
        ErrorCase{"TagElement", R"({"name":"a","tags":["x",1]})",
                  "invalid type: integer `1`, expected a string"},
        ErrorCase{"QuotedInMessage", R"({"name":"a","count":"a\"b\n"})",
                  "invalid type: string \"a\\\"b\\n\", expected u64"},
        ErrorCase{"InvalidUtf8", "{\"name\":\"\xC3\"}", "stream did not contain valid UTF-8"},
        ErrorCase{"ByteOrderMark", "\xEF\xBB\xBF{\"name\":\"a\"}",
                  "parse error at line 1, column 1: syntax error while parsing value - "
                  "unexpected byte-order mark; expected '[', '{', or a literal"},
        ErrorCase{"Syntax", R"({"name":"a",})",
                  "parse error at line 1, column 13: syntax error while parsing object key - "
                  "unexpected '}'; expected string literal"},
        ErrorCase{"Trailing", R"({"name":"a"} x)",
                  "parse error at line 1, column 14: syntax error while parsing value - invalid "
                  "literal; last read: '\"a\"} x'; expected end of input"}),
    [](const ::testing::TestParamInfo<ErrorCase>& param) { return param.param.name; });

TEST(Json, DeepNestingIsRefused) {
  // 128 levels of nesting parse and 129 fail, so the limit sits exactly between them.
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_json(ok));
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  auto parsed = parse_json(deep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(error_of(parsed), "recursion limit exceeded");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse_json(std::string(100000, '[')));
}

TEST(Json, PrettyAndCompactForms) {
  Json value = Json::object();
  value["text"] = "quote \" backslash \\ tab \t nul " + std::string(1, '\0') + " \x7f / é 😀";
  value["empty_list"] = Json::array();
  value["empty_map"] = Json::object();
  value["list"] = Json::array({1, 2.5, false, nullptr});
  value["nested"] = Json::object({{"a", "b"}});
  EXPECT_EQ(to_pretty_json(value),
            "{\n"
            "  \"text\": \"quote \\\" backslash \\\\ tab \\t nul \\u0000 \x7f / é 😀\",\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    false,\n"
            "    null\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"a\": \"b\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_compact_json(value),
            "{\"text\":\"quote \\\" backslash \\\\ tab \\t nul \\u0000 \x7f / é 😀\","
            "\"empty_list\":[],\"empty_map\":{},\"list\":[1,2.5,false,null],"
            "\"nested\":{\"a\":\"b\"}}");
  // An empty array prints as "[]" even in the pretty form.
  EXPECT_EQ(to_pretty_json(Json::array()), "[]");
}

// A lead byte with no continuation is written as U+FFFD in its UTF-8 form, with the bytes around
// it kept and no exception thrown.
TEST(Json, WritersReplaceInvalidUtf8InsteadOfThrowing) {
  Json value = Json::object();
  value["bad"] = std::string("a\xC3z");
  EXPECT_EQ(to_compact_json(value), "{\"bad\":\"a\xEF\xBF\xBDz\"}");
}

// The plain-text shortcut against the writer itself: each byte that needs the writer's care (or
// marks the edge of what does not) at every offset of a text.
TEST(Json, AppendedStringsAreTheWritersBytes) {
  // Each piece is put at every offset 0 to 21 of the 21-byte base, which gives 22 texts per piece,
  // so the piece falls at the start, middle and end.
  const std::vector<std::string> interesting = {
      "\"",
      "\\",
      "\n",
      "\t",
      std::string(1, '\0'),
      "\x01",
      "\x1f",
      " ",
      "~",
      "\x7f",
      "\xC3",  // a lead byte with no continuation: invalid UTF-8
      "\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      "\x80"};
  const std::string base = "block/slide-12.xml#p3";
  for (const std::string& piece : interesting) {
    for (size_t at = 0; at <= base.size(); ++at) {
      const std::string text = base.substr(0, at) + piece + base.substr(at);
      std::string out = "x";
      append_json_string(out, text);
      // append_json_string must add exactly what the compact writer gives for the same string,
      // after whatever the buffer held.
      EXPECT_EQ(out, "x" + to_compact_json(Json(text))) << "byte at " << at;
      // For a lone string the pretty form adds no white space, so it equals the appended bytes
      // too.
      EXPECT_EQ(out.substr(1), to_pretty_json(Json(text)));
    }
  }
  std::string empty;
  // An empty text still gives a pair of quotes.
  append_json_string(empty, "");
  EXPECT_EQ(empty, "\"\"");
}

TEST(Json, ConvertersOfOtherTypes) {
  // json_number accepts an integer and gives it as a double, but refuses a string with the f64
  // message.
  EXPECT_EQ(json_number(Json(3)).value(), 3.0);
  EXPECT_EQ(error_of(json_number(Json("3"))), "invalid type: string \"3\", expected f64");
  // Doubles are described in their shortest round-trip form, using an exponent only where the
  // cases show one.
  EXPECT_EQ(describe_json_value(Json(1e20)), "floating point `1e20`");
  EXPECT_EQ(describe_json_value(Json(-1.5e-7)), "floating point `-1.5e-7`");
  EXPECT_EQ(describe_json_value(Json(123456.75)), "floating point `123456.75`");
  EXPECT_EQ(error_of(json_time(Json(5))),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
  EXPECT_EQ(error_of(read_time(Json::object(), "at")), "missing field `at`");
}

TEST(Json, MapsKeepTheLastValueOfARepeatedKey) {
  // Only the objects named by the pointers are maps; records inside them stay strict.
  const std::string text =
      R"({"m": {"a": 1, "b": 2, "a": 3}, "x/y": {"k": 1, "k": 2}, "list": [{"m": {}}]})";
  // "/x~1y" is the JSON Pointer for key "x/y", since ~1 stands for "/". The "m" inside "list" has
  // the path /list/0/m, so it stays strict.
  auto parsed = parse_json_with_maps(text, {"/m", "/x~1y"});
  ASSERT_TRUE(parsed) << parsed.error();
  // Within a map a repeated key keeps its first position and takes the last value: "a" stays
  // before "b" with 3.
  EXPECT_EQ(to_compact_json(*parsed), R"({"m":{"a":3,"b":2},"x/y":{"k":2},"list":[{"m":{}}]})");

  // Objects inside a map's values are records again, so a repeat there still fails. So does a
  // repeat of the map's own key in its parent, or a repeat in an object at a pointer not listed.
  EXPECT_EQ(error_of(parse_json_with_maps(R"({"m": {"a": {"k": 1, "k": 2}}})", {"/m"})),
            "duplicate field `k`");
  EXPECT_EQ(error_of(parse_json_with_maps(R"({"m": {}, "m": {}})", {"/m"})), "duplicate field `m`");
  EXPECT_EQ(error_of(parse_json_with_maps(R"({"n": {"a": 1, "a": 2}})", {"/m"})),
            "duplicate field `a`");
  EXPECT_EQ(error_of(parse_json_with_maps(R"([{"m": {"a": 1, "a": 2}}])", {"/m"})),
            "duplicate field `a`");

  // read_map takes a std::function, so json_count is wrapped once here and reused below.
  const std::function<Result<uint64_t>(const Json&)> count = json_count;
  auto map = read_map<uint64_t>(*parsed, "m", count);
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ(*map, (std::map<std::string, uint64_t>{{"a", 3}, {"b", 2}}));
  EXPECT_EQ(error_of(read_map<uint64_t>(*parsed, "list", count)),
            "invalid type: sequence, expected a map");
  EXPECT_EQ(error_of(read_map<uint64_t>(*parsed, "none", count)), "missing field `none`");
  EXPECT_EQ(error_of(read_map<uint64_t>(parse_json(R"({"m": {"a": -1}})").value(), "m", count)),
            "invalid value: integer `-1`, expected u64");
}

// Large objects find a repeated key through an index of their keys rather than by comparing
// with every key before it; the repeat is caught at every position, before and past the size at
// which the index is made, and a map keeps the last value in the first one's place.
TEST(Json, LargeObjectsFindARepeatedKeyAnywhere) {
  // Builds keys k0 up to k(keys-1) with value i, then repeats k{repeated} with value 1000 +
  // repeat_at. For keys = 2 and repeated = 1 that is {"k0": 0,"k1": 1,"k1": 1002}.
  const auto object = [](size_t keys, size_t repeat_at, size_t repeated) {
    std::string text = "{";
    for (size_t i = 0; i < keys; ++i) text += fmt::format("{}\"k{}\": {}", i == 0 ? "" : ",", i, i);
    return text + fmt::format(",\"k{}\": {}", repeated, 1000 + repeat_at) + "}";
  };
  // The sizes sit on both sides of the point where the key index is made, and every key in turn is
  // repeated.
  for (const size_t keys : {1, 15, 16, 17, 40}) {
    for (size_t repeated = 0; repeated < keys; ++repeated) {
      const std::string text = object(keys, keys, repeated);
      EXPECT_EQ(error_of(parse_json(text)), fmt::format("duplicate field `k{}`", repeated)) << text;
      // "{{" and "}}" are fmt's escaped braces, so the object becomes the value of "m", which is
      // then read as a map.
      auto map = parse_json_with_maps(fmt::format(R"({{"m": {}}})", text), {"/m"});
      ASSERT_TRUE(map) << map.error();
      const Json& members = map->at("m");
      // The repeat adds no member, k0 is still first, and the repeated key holds the later value,
      // 1000 + keys.
      ASSERT_EQ(members.size(), keys);
      EXPECT_EQ(members.begin().key(), "k0");
      EXPECT_EQ(members.at(fmt::format("k{}", repeated)), 1000 + keys);
    }
  }
  // Distinct keys that share a hash bucket or a prefix are not taken for repeats.
  std::string many = "{";
  // 5000 keys written as plain numbers give many keys with shared prefixes, such as "1", "10" and
  // "100". None of them may be taken for a repeat.
  for (size_t i = 0; i < 5000; ++i) many += fmt::format("{}\"{}\": {}", i == 0 ? "" : ",", i, i);
  many += "}";
  auto parsed = parse_json(many);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->size(), 5000u);
  EXPECT_EQ(to_compact_json(*parsed).substr(0, 13), R"({"0":0,"1":1,)");
}

// Streamed collections reach the sink element by element, in order, and stay empty in the tree;
// every other check of the strict parse still holds inside and around them.
TEST(Json, StreamedCollectionsReachTheSinkInOrder) {
  std::vector<std::string> seen;
  // The sink gets the pointer of the streamed collection, the member key (empty for array
  // elements) and the element. It copies them into text at once.
  const ElementSink sink = [&](std::string_view pointer, std::string&& key, const Json& element) {
    seen.push_back(fmt::format("{} {} {}", pointer, key, to_compact_json(element)));
  };
  auto parsed = parse_json_streaming(
      R"({"m": {"a": {"x": [1, {"y": 2}]}, "b": 3, "a": []}, "l": [true, {"k": "v"}], "o": {"m": 1}})",
      {"/m", "/l"}, sink);
  ASSERT_TRUE(parsed) << parsed.error();
  // Streamed collections are left empty in the returned tree. "o" keeps its inner "m", because its
  // path is /o/m and not /m.
  EXPECT_EQ(to_compact_json(*parsed), R"({"m":{},"l":[],"o":{"m":1}})");
  // The repeated "a" inside the streamed map is not refused: both values reach the sink in
  // document order.
  EXPECT_EQ(seen, (std::vector<std::string>{"/m a {\"x\":[1,{\"y\":2}]}", "/m b 3", "/m a []",
                                            "/l  true", "/l  {\"k\":\"v\"}"}));
  // Elements handed to the sink are still parsed strictly. A repeat of the streamed key itself and
  // a syntax error inside the stream fail as in the plain parse.
  EXPECT_EQ(error_of(parse_json_streaming(R"({"l": [{"k": 1, "k": 2}]})", {"/l"}, sink)),
            "duplicate field `k`");
  EXPECT_EQ(error_of(parse_json_streaming(R"({"l": [], "l": []})", {"/l"}, sink)),
            "duplicate field `l`");
  EXPECT_EQ(error_of(parse_json_streaming(R"({"l": [1,]})", {"/l"}, sink)).substr(0, 30),
            "parse error at line 1, column ");
}

// The map writer appends members without a search and keeps their order.
TEST(Json, AppendedMembersKeepTheirOrder) {
  Json object = Json::object();
  // append_new_member does no search for an existing key, so the caller must not pass one already
  // present. Members stay in the order appended.
  append_new_member(object, "b", 1);
  append_new_member(object, "a", Json::array({2}));
  EXPECT_EQ(to_compact_json(object), R"({"b":1,"a":[2]})");
  EXPECT_EQ(*find_field(object, "a"), Json::array({2}));
  // find_field returns a pointer into the object, or nullptr when the key is absent.
  EXPECT_EQ(find_field(object, "c"), nullptr);
}

TEST(Json, DataFileMessagesCarryAPosition) {
  const auto read_sample_text = [](std::string_view text) {
    // read_json_text runs the reader on the parsed value and adds " at line L column C" to the
    // message.
    return error_of(read_json_text(text, read_sample));
  };
  EXPECT_EQ(read_sample_text("{\n  \"count\": 1\n}\n\n"),
            "missing field `name` at line 3 column 1");
  EXPECT_EQ(read_sample_text("{\"name\": 5}"),
            "invalid type: integer `5`, expected a string at line 1 column 11");
  EXPECT_EQ(read_sample_text("{\n  \"name\": \"a\",\n  \"name\": \"b\"}"),
            "duplicate field `name` at line 3 column 14");
  EXPECT_EQ(read_sample_text("{\n  \"name\" \"a\"}"),
            "syntax error while parsing object separator - unexpected string literal; expected "
            "':' at line 2 column 12");
  // The UTF-8 failure is the only message here that carries no position.
  EXPECT_EQ(read_sample_text("{\"name\": \"\xff\"}"), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_sample_text(""),
            "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
            "literal at line 1 column 1");
}

}  // namespace
}  // namespace qmx
