/*
 * Drives OpenAiProvider against a local FakeServer that records each raw request and replies with
 * canned bytes. The tests check the exact request sent, how each kind of answer or transport
 * failure becomes a translation or a message, and how provider selection reads names, keys and
 * environment variables. Environment and ScopedEnv pin QMX_OPENAI_BASE_URL and OPENAI_MODEL for a
 * test, so the base URL points at the fake server and a model set outside cannot change the body.
 * Expected failure messages may hold {url}, which replace_url fills with the server's base URL
 * plus kPath before comparing.
 */
#include "openai/openai_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "openai/fake_server.h"
#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::Answer;
using test::error_of;
using test::FakeServer;
using test::http_response;
using test::ScopedEnv;

// The path the provider appends to the base URL. Transport failure messages end with the full
// request URL in parentheses, so tests build it as base_url() + kPath.
constexpr const char* kPath = "/v1/chat/completions";

// Replaces only the first {url} in text. Text without the token comes back unchanged, which is how
// success cases and messages without a URL pass through.
std::string replace_url(std::string text, const std::string& url) {
  const std::string token = "{url}";
  if (const size_t at = text.find(token); at != std::string::npos)
    text.replace(at, token.size(), url);
  return text;
}

// Everything a request of the provider depends on, fixed for one test.
struct Environment {
  explicit Environment(const std::string& base_url) : base("QMX_OPENAI_BASE_URL", base_url) {}
  // Members are built in declaration order, so the base URL is set before OPENAI_MODEL is cleared.
  ScopedEnv base;
  // nullopt clears OPENAI_MODEL, so the model sent depends on the request alone (see
  // ChatCompletionBody).
  ScopedEnv model{"OPENAI_MODEL", std::nullopt};
};

// Builds a provider for one call and translates "Hello" into French, leaving every other request
// field at its default. A failure from create is prefixed with "client: ", so it cannot be
// mistaken for a translate failure in the expected messages. The key defaults to a plausible value
// and the time limit to the provider's real one.
Result<std::string> translate_once(const std::string& base_url, const std::string& key = "sk-test",
                                   std::chrono::milliseconds limit = k_openai_request_time_limit) {
  Environment environment(base_url);
  auto provider = OpenAiProvider::create(key, limit);
  if (!provider) return fail("client: " + provider.error());
  TranslationRequest request;
  request.target_language = "French";
  return (*provider)->translate("Hello", request);
}

// Pins the request byte for byte. The key is stored untrimmed but sent trimmed in the
// Authorization header. The body is a system message built from the request fields, then a user
// message made of the trimmed client brief, glossary and memory sections and the untouched text.
TEST(OpenAiProvider, SendsTheExactRequest) {
  FakeServer server(http_response(200, R"({"choices":[{"message":{"content":"Bonjour"}}]})"));
  Environment environment(server.base_url());
  // The leading spaces and trailing newline test trimming: api_key() keeps them, but the
  // Authorization header below does not.
  auto provider = OpenAiProvider::create("  sk-test-123\n");
  ASSERT_TRUE(provider) << provider.error();
  EXPECT_EQ((*provider)->name(), "openai");
  EXPECT_EQ((*provider)->api_key(), "  sk-test-123\n");

  // The model gpt-5.4 is sent as gpt-4o in the body below; the boolean fields appear as true and
  // false inside the system message.
  const TranslationRequest request{.source_language = "Auto detect",
                                   .target_language = "French",
                                   .model = "gpt-5.4",
                                   .preset = "Executive",
                                   .industry = "Finance",
                                   .custom_prompt = " Keep it short.\n",
                                   .glossary = "Acme = Acme\n",
                                   .memory = "\nHello = Bonjour\n",
                                   .safe_corporate_mode = true,
                                   .adaptive_layout = false};
  auto result = (*provider)->translate("Hello \"world\"\n", request);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Bonjour");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const test::ParsedRequest sent = test::parse_request(requests[0]);
  EXPECT_EQ(sent.request_line, "POST /v1/chat/completions HTTP/1.1");
  // Keys appear in byte order. custom_prompt and memory are trimmed, while the text keeps its
  // trailing newline and has its quotes escaped.
  const std::string body =
      R"({"messages":[{"content":"You translate presentation and business document text. )"
      R"(Return only the translated text. Preserve placeholders, numbers, line breaks, brand )"
      R"(terms, and XML-sensitive characters. Source language: Auto detect. Target language: )"
      R"(French. Style preset: Executive. Industry: Finance. Safe corporate mode: true. Keep )"
      R"(text concise for fixed PowerPoint text boxes: false. Apply any client brief only when )"
      R"(it does not conflict with these requirements.","role":"system"},{"content":"Client )"
      R"(brief:\nKeep it short.\n\nGlossary and protected terms:\nAcme = Acme\n\nTranslation )"
      R"(memory:\nHello = Bonjour\n\nText:\nHello \"world\"\n","role":"user"}],)"
      R"("model":"gpt-4o","temperature":0.2})";
  EXPECT_EQ(sent.body, body);
  // Header order is not pinned, so the headers are sorted and compared as a set. content-length
  // must equal the body's byte count, and host must carry the fake server's port.
  auto headers = sent.headers;
  std::sort(headers.begin(), headers.end());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"accept", "*/*"},
      {"authorization", "Bearer sk-test-123"},
      {"content-length", std::to_string(body.size())},
      {"content-type", "application/json"},
      {"host", "127.0.0.1:" + std::to_string(server.port())},
  };
  EXPECT_EQ(headers, expected);
}

// One server reply and the outcome it must produce.
struct AnswerCase {
  const char* name;
  std::string response;  // raw bytes the server sends before closing
  std::string expected;  // the translation, or the failure message; {url} is the request's address
  // Selects whether expected is the translation (true) or the error message (false).
  bool ok;
};

// Lets gtest print a case by its name instead of dumping its raw response bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class OpenAiAnswers : public ::testing::TestWithParam<AnswerCase> {};

// Each case sends its reply once to a fresh server, using the key sk-secret-9. That lets
// error_echoing_the_key check that the key is masked as *** in messages.
TEST_P(OpenAiAnswers, AreJudged) {
  const AnswerCase& c = GetParam();
  FakeServer server(c.response);
  auto result = translate_once(server.base_url(), "sk-secret-9");
  const std::string expected = replace_url(c.expected, server.base_url() + kPath);
  if (c.ok) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, expected);
  } else {
    // *result is streamed only when the call wrongly succeeded, so the dereference always has a
    // value.
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(error_of(result), expected);
  }
}

// An HTML body for a gateway error. It fails JSON parsing at its first '<', so the parse error is
// reported instead of the 502 status.
const std::string kHtml = "<html><body>Bad gateway</body></html>";

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAiAnswers,
    ::testing::Values(
        AnswerCase{"content_trimmed",
                   http_response(200, R"({"choices":[{"message":{"content":" \n Bonjour\t\n"}}]})"),
                   "Bonjour", true},
        AnswerCase{"created_counts_as_success",
                   http_response(201, R"({"choices":[{"message":{"content":"Salut"}}]})"), "Salut",
                   true},
        AnswerCase{"content_blank",
                   http_response(200, R"({"choices":[{"message":{"content":" \n\u3000"}}]})"),
                   "OpenAI returned an empty translation.", false},
        AnswerCase{"content_missing", http_response(200, R"({"choices":[]})"),
                   "OpenAI returned an empty translation.", false},
        AnswerCase{"content_not_a_string",
                   http_response(200, R"({"choices":[{"message":{"content":42}}]})"),
                   "OpenAI returned an empty translation.", false},
        AnswerCase{"answer_not_an_object", http_response(200, "[1,2]"),
                   "OpenAI returned an empty translation.", false},
        AnswerCase{"unauthorized_with_message",
                   http_response(401, R"({"error":{"message":"Incorrect API key provided"}})"),
                   "OpenAI returned HTTP 401 Unauthorized: Incorrect API key provided", false},
        AnswerCase{"too_many_requests",
                   http_response(429, R"({"error":{"message":"Rate limit reached"}})"),
                   "OpenAI returned HTTP 429 Too Many Requests: Rate limit reached", false},
        AnswerCase{"error_without_message", http_response(500, R"({"error":{}})"),
                   "OpenAI returned HTTP 500 Internal Server Error: OpenAI returned an error.",
                   false},
        AnswerCase{"error_message_not_a_string",
                   http_response(400, R"({"error":{"message":["no"]}})"),
                   "OpenAI returned HTTP 400 Bad Request: OpenAI returned an error.", false},
        AnswerCase{"error_status_without_phrase", http_response(599, "{}"),
                   "OpenAI returned HTTP 599 <unknown status code>: OpenAI returned an error.",
                   false},
        AnswerCase{"error_echoing_the_key",
                   http_response(401, R"({"error":{"message":"Bad key sk-secret-9."}})"),
                   "OpenAI returned HTTP 401 Unauthorized: Bad key ***.", false},
        AnswerCase{"bad_gateway_html", http_response(502, kHtml, "text/html"),
                   "OpenAI response could not be read: parse error at line 1, column 1: syntax "
                   "error while parsing value - invalid literal; last read: '<'",
                   false},
        AnswerCase{"malformed_body", http_response(200, R"({"choices":[{"message":})"),
                   "OpenAI response could not be read: parse error at line 1, column 24: syntax "
                   "error while parsing value - unexpected '}'; expected '[', '{', or a literal",
                   false},
        AnswerCase{"empty_body", http_response(200, ""),
                   "OpenAI response could not be read: parse error at line 1, column 1: syntax "
                   "error while parsing value - unexpected end of input; expected '[', '{', or a "
                   "literal",
                   false},
        AnswerCase{"invalid_utf8_in_body",
                   http_response(200, "{\"choices\":[{\"message\":{\"content\":\"\xff\"}}]}"),
                   "OpenAI response could not be read: parse error at line 1, column 36: syntax "
                   "error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
                   "'\"\xef\xbf\xbd'",
                   false},
        AnswerCase{"cut_off_body",
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                   "200\r\nConnection: close\r\n\r\n{\"choices\":[{\"message\"",
                   "OpenAI response could not be read: Transferred a partial file ({url})", false},
        AnswerCase{"closed_without_answer", "",
                   "OpenAI request failed: Server returned nothing (no headers, no data) ({url})",
                   false}),
    [](const ::testing::TestParamInfo<AnswerCase>& param) {
      // The case name becomes the test's suffix, so names must stay unique and hold only letters,
      // digits and underscores.
      return std::string(param.param.name);
    });

// test::closed_port supplies a port with no listener, so the connection is refused. The message
// carries the transport's wording plus the full URL.
TEST(OpenAiProvider, RefusedConnectionFails) {
  const std::string base = "http://127.0.0.1:" + std::to_string(test::closed_port());
  auto result = translate_once(base);
  ASSERT_FALSE(result);
  EXPECT_EQ(error_of(result),
            "OpenAI request failed: Couldn't connect to server (" + base + kPath + ")");
}

// A 300 ms limit keeps the test short. The silent server records the request but never replies, so
// the failure is the request-phase timeout, and exactly one request arrived.
TEST(OpenAiProvider, TimeLimitEndsASilentServer) {
  FakeServer silent("", Answer::never_answer);
  auto result = translate_once(silent.base_url(), "sk-test", std::chrono::milliseconds(300));
  ASSERT_FALSE(result);
  EXPECT_EQ(error_of(result),
            "OpenAI request failed: Timeout was reached (" + silent.base_url() + kPath + ")");
  EXPECT_EQ(silent.requests().size(), 1u);

  // The limit covers the whole exchange: a body that stops arriving is not waited for either.
  FakeServer stalling("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"choices\":",
                      Answer::reply_and_stall);
  // Here the headers arrive, but the promised 1000-byte body never does. The same limit ends the
  // exchange, and it is reported as a read failure rather than a request failure.
  result = translate_once(stalling.base_url(), "sk-test", std::chrono::milliseconds(300));
  ASSERT_FALSE(result);
  EXPECT_EQ(error_of(result), "OpenAI response could not be read: Timeout was reached (" +
                                  stalling.base_url() + kPath + ")");
}

// Checks two refusals that happen before any byte is sent: a key holding CR LF, which would add a
// header line, and plain http to a host that is not loopback.
TEST(OpenAiProvider, RefusesToSendBeforeAnythingLeaves) {
  FakeServer server(http_response(200, "{}"));
  auto injected = translate_once(server.base_url(), "sk-a\r\nX-Injected: 1");
  ASSERT_FALSE(injected);
  EXPECT_EQ(error_of(injected),
            "OpenAI request failed: The API key holds characters that cannot be sent in an HTTP "
            "header (" +
                server.base_url() + kPath + ")");
  // Nothing reached the server, which shows the key check runs before connecting.
  EXPECT_TRUE(server.requests().empty());

  // The same port is used, but with a non-loopback host name. The message names the environment
  // variable and the host, without the URL suffix that transport failures carry.
  auto plain = translate_once("http://example.com:" + std::to_string(server.port()));
  ASSERT_FALSE(plain);
  EXPECT_EQ(error_of(plain),
            "OpenAI request failed: QMX_OPENAI_BASE_URL uses plain http for example.com, which is "
            "not a loopback host; use https so that the API key is not sent in the clear");
}

TEST(OpenAiProvider, ReusesItsClientForEveryText) {
  // One provider serves a whole job; each text is one request of its own.
  FakeServer server(http_response(200, R"({"choices":[{"message":{"content":"Oui"}}]})"));
  Environment environment(server.base_url());
  auto provider = OpenAiProvider::create("sk-test");
  ASSERT_TRUE(provider);
  for (const char* text : {"Yes", "Yes again"}) {
    // A default TranslationRequest is enough, and both texts get the server's canned reply.
    auto result = (*provider)->translate(text, TranslationRequest{});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "Oui");
  }
  // Two texts mean two requests, so each call to translate reaches the server on its own.
  EXPECT_EQ(server.requests().size(), 2u);
}

// Inputs to chat_completion_body, and the model and user message it must produce.
struct BodyCase {
  const char* name;
  std::string model;
  // The value OPENAI_MODEL holds for the case; nullopt leaves it unset.
  std::optional<std::string> env_model;
  std::string custom_prompt, glossary, memory;
  std::string expected_model;
  std::string expected_user_message;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class ChatCompletionBody : public ::testing::TestWithParam<BodyCase> {};

// Sets only the fields the case varies. The text " Hi\n" keeps its leading space and newline after
// the Text: heading, and messages[1] is the user message.
TEST_P(ChatCompletionBody, PicksModelAndSections) {
  const BodyCase& c = GetParam();
  ScopedEnv model("OPENAI_MODEL", c.env_model);
  TranslationRequest request;
  request.model = c.model;
  request.custom_prompt = c.custom_prompt;
  request.glossary = c.glossary;
  request.memory = c.memory;
  const auto body = nlohmann::json::parse(chat_completion_body(" Hi\n", request));
  EXPECT_EQ(body["model"], c.expected_model);
  EXPECT_EQ(body["messages"][1]["content"], c.expected_user_message);
}

// The cases fix the model mapping. gpt-5.5 and gpt-5.4 become gpt-4o, while gpt-5.4-mini, an empty
// model and any name not matched exactly (GPT-5.4) become gpt-4o-mini. A set OPENAI_MODEL is sent
// as it is, even when empty. Sections holding only whitespace, U+3000 included, are dropped, and
// memory is trimmed of \r too.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatCompletionBody,
    ::testing::Values(
        BodyCase{"gpt55", "gpt-5.5", std::nullopt, "", "", "", "gpt-4o", "Text:\n Hi\n"},
        BodyCase{"gpt54_mini", "gpt-5.4-mini", std::nullopt, "", "", "", "gpt-4o-mini",
                 "Text:\n Hi\n"},
        BodyCase{"empty_model", "", std::nullopt, "", "", "", "gpt-4o-mini", "Text:\n Hi\n"},
        BodyCase{"model_names_are_exact", "GPT-5.4", std::nullopt, "", "", "", "gpt-4o-mini",
                 "Text:\n Hi\n"},
        BodyCase{"env_model_wins", "gpt-5.5", "my-model", "", "", "", "my-model", "Text:\n Hi\n"},
        BodyCase{"env_model_empty_is_sent", "gpt-5.4", "", "", "", "", "", "Text:\n Hi\n"},
        BodyCase{"blank_sections_left_out", "gpt-5.4", std::nullopt, " \n", "\t", "\u3000",
                 "gpt-4o", "Text:\n Hi\n"},
        BodyCase{"memory_only", "gpt-5.4", std::nullopt, "", "", "  a = b\r\n", "gpt-4o",
                 "Translation memory:\na = b\n\nText:\n Hi\n"}),
    [](const ::testing::TestParamInfo<BodyCase>& param) { return std::string(param.param.name); });

// Invalid UTF-8 in a request field or in the text does not make serialisation throw. Each
// ill-formed sequence here shows up as the UTF-8 replacement character.
TEST(ChatCompletionBody, InvalidUtf8IsReplacedNotThrown) {
  ScopedEnv model("OPENAI_MODEL", std::nullopt);
  TranslationRequest request;
  request.target_language = "Fr\xc3";
  const std::string body = chat_completion_body("caf\xe9", request);
  EXPECT_NE(body.find("Target language: Fr\xef\xbf\xbd."), std::string::npos);
  // \\n is the escaped newline in the JSON text. The closing quote shows that the replaced byte is
  // the last thing in the string.
  EXPECT_NE(body.find("Text:\\ncaf\xef\xbf\xbd\""), std::string::npos);
}

// expected is "mock", "openai" or the exact error message; expected_key is checked only when
// openai is chosen.
struct SelectionCase {
  const char* name;
  std::string provider;
  std::string key;
  std::optional<std::string> env_provider;
  std::optional<std::string> env_key;
  std::string expected;  // "mock", "openai" or the failure message
  std::string expected_key;
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class ProviderSelection : public ::testing::TestWithParam<SelectionCase> {};

// Both environment variables are fixed per case. has_real_provider must agree with the selection:
// true exactly when select_provider yields the openai provider.
TEST_P(ProviderSelection, FollowsNameKeyAndEnvironment) {
  const SelectionCase& c = GetParam();
  ScopedEnv provider_env("QMX_TRANSLATION_PROVIDER", c.env_provider);
  ScopedEnv key_env("OPENAI_API_KEY", c.env_key);
  auto provider = select_provider(c.provider, c.key);
  if (c.expected == "mock" || c.expected == "openai") {
    ASSERT_TRUE(provider) << provider.error();
    EXPECT_EQ((*provider)->name(), c.expected);
    if (c.expected == "openai") {
      // The downcast relies on name() "openai" meaning the object is an OpenAiProvider.
      EXPECT_EQ(static_cast<OpenAiProvider&>(**provider).api_key(), c.expected_key);
    }
  } else {
    ASSERT_FALSE(provider);
    EXPECT_EQ(error_of(provider), c.expected);
  }
  EXPECT_EQ(has_real_provider(c.provider, c.key), c.expected == "openai");
}

const std::string kNoKey =
    "OpenAI provider selected, but no API key was provided. Add one in Settings or set "
    "OPENAI_API_KEY.";
// Named so the table's environment columns read as unset rather than nullopt.
const std::nullopt_t kUnset = std::nullopt;

// The cases fix these rules. Provider names are trimmed and lowercased. "auto" and an empty name
// pick openai when a key exists, otherwise mock. A configured key that is not blank beats
// OPENAI_API_KEY, the chosen key is kept untrimmed, and a blank key counts as none. A non-empty
// QMX_TRANSLATION_PROVIDER overrides the name, an empty one acts as auto, and one that is not
// valid Unicode is ignored. Unknown names fail even without a key, reported in lower case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderSelection,
    ::testing::Values(
        SelectionCase{"auto_without_any_key", "Auto", "", kUnset, kUnset, "mock", ""},
        SelectionCase{"auto_takes_env_key", "auto", "", kUnset, "sk-env", "openai", "sk-env"},
        SelectionCase{"configured_key_beats_env", "auto", "sk-conf", kUnset, "sk-env", "openai",
                      "sk-conf"},
        SelectionCase{"blank_configured_key_is_absent", "auto", " \t", kUnset, " sk-env\n",
                      "openai", " sk-env\n"},
        SelectionCase{"key_kept_untrimmed", "", "  sk-x ", kUnset, kUnset, "openai", "  sk-x "},
        SelectionCase{"blank_env_key_is_absent", "auto", "", kUnset, "   ", "mock", ""},
        SelectionCase{"openai_trimmed_and_lowered", " OpenAI\n", "sk-conf", kUnset, kUnset,
                      "openai", "sk-conf"},
        SelectionCase{"openai_without_key", "openai", " ", kUnset, kUnset, kNoKey, ""},
        SelectionCase{"mock_even_with_key", "Mock", "sk-conf", kUnset, "sk-env", "mock", ""},
        SelectionCase{"unknown_name", " DeepL ", "sk-conf", kUnset, kUnset,
                      "Unsupported translation provider: deepl", ""},
        SelectionCase{"unknown_name_without_key", "deepl", "", kUnset, kUnset,
                      "Unsupported translation provider: deepl", ""},
        SelectionCase{"env_mock_overrides_openai", "openai", "sk-conf", "mock", kUnset, "mock", ""},
        SelectionCase{"env_empty_acts_as_auto", "openai", "", "", kUnset, "mock", ""},
        SelectionCase{"env_unknown_name", "auto", "sk-conf", "Cloud", kUnset,
                      "Unsupported translation provider: cloud", ""},
        SelectionCase{"env_not_unicode_is_ignored", "mock", "sk-conf", "\xff", kUnset, "mock", ""}),
    [](const ::testing::TestParamInfo<SelectionCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace qmx
