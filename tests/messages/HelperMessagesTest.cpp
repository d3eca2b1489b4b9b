/*
 * Pins how helper requests, runs, replies and file entries travel as JSON, by feeding documents to
 * decode and comparing the text that encode gives. Tables pair each document with whether it must
 * decode, and round trips then send values through encode and back through decode. Exact texts are
 * compared, so member order, escaped solidi and the spelling of numbers are part of what the tests
 * hold fixed. Later tests turn to size: how much data fits one frame, and whether a reply of
 * megabytes decodes alike from each kind of buffer. The tests share two small helpers and no
 * state, so they run in any order.
 */
#include "VelmoraOutside/messages/Base64.h"
#include "VelmoraOutside/messages/HelperMessages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

namespace velmora {

namespace {

// Lets a test hand over a JSON literal where decode wants bytes. The outcome is an empty optional
// on failure, and a caller that also wants the reason passes a string for it.
std::optional<HelperRequest> decodeRequest(std::string_view json, std::string* error = nullptr) {
  return HelperRequest::decode(bytesOf(json), error);
}

// A failed encode is recorded as a test failure and then read as an empty string, so the caller's
// comparison still runs without touching an empty optional. The returned string owns its
// characters, which lets callers pass the temporary that encode returns.
std::string encoded(const std::optional<Bytes>& bytes) {
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(textOf(*bytes)) : std::string();
}

// ---- Requests --------------------------------------------------------------------------------

struct RequestCase {
  const char* json;
  bool decodes;
  // Left null for a row that fails for another reason; the loop then demands that the message is
  // not the key-count one.
  const char* error = nullptr;  // the exact error text when it must be the key-count one
};

TEST(HelperRequestTest, DecodesOrFailsAsAWhole) {
  // Spelled out here instead of taken from HelperRequest::kWrongKeyCount, so that a change to the
  // constant's wording makes this test fail.
  constexpr const char* kKeys = "Invalid number of keys found, expected one.";
  // The key count covers known names only, and case matters: "extra" beside "hello" is ignored,
  // "Hello" alone counts as zero, and "hello" with "stat" counts as two. A known name with a bad
  // value, such as {"hello":null}, passes the count and fails on its type. The two long limits
  // mark the edge of a signed 64-bit integer: 9223372036854775808 is one past the largest and
  // fails, while -9223372036854775808 is the smallest and decodes.
  const RequestCase cases[] = {
      {R"({"hello":{}})", true},
      {R"({"hello":{},"extra":1})", true},
      {R"({"hello":{"x":1}})", true},
      {" {\n \"hello\" : { } } ", true},
      {R"({})", false, kKeys},
      {R"({"hello":{},"stat":{"path":"/a"}})", false, kKeys},
      {R"({"Hello":{}})", false, kKeys},
      {R"({"extra":{}})", false, kKeys},
      {R"({"hello":null})", false},
      {R"({"hello":[]})", false},
      {R"({"hello":"x"})", false},
      {R"({"hello":1})", false},
      {R"({"cancel":{}})", false},
      {R"({"cancel":{"id":null}})", false},
      {R"({"cancel":{"id":7}})", false},
      {R"({"read":{"path":"/a","limit":10}})", false},
      {R"({"read":{"path":"/a","limit":10,"tail":1}})", false},
      {R"({"read":{"path":"/a","limit":1.5,"tail":false}})", false},
      {R"({"read":{"path":"/a","limit":"10","tail":false}})", false},
      {R"({"read":{"path":"/a","limit":9223372036854775808,"tail":false}})", false},
      {R"({"read":{"path":"/a","limit":-9223372036854775808,"tail":false}})", true},
      {R"({"list":{}})", false},
      {R"({"stat":{"path":["/a"]}})", false},
      {R"({"run":{}})", false},
      {R"({"run":{"_0":{"id":"a","executable":"/b","arguments":[],"timeout":"5"}}})", false},
      {R"({"run":{"_0":{"id":"a","executable":"/b","arguments":[1],"timeout":5}}})", false},
      {R"({"run":{"_0":{"id":"a","executable":"/b","arguments":[],"timeout":5,"input":"!!!!"}}})",
       false},
      {R"({"run":{"_0":{"id":"a","executable":"/b","arguments":[],"timeout":5,"environment":{"A":1}}}})",
       false},
      {R"({"run":{"_0":{"id":"a","executable":"/b","arguments":[],"timeout":5,"discardsErrors":0}}})",
       false},
      {R"([{"hello":{}}])", false},
      {R"("hello")", false},
      {R"({"hello":{})", false},
      {"", false},
      {"{\"stat\":{\"path\":\"\xff\"}}", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    std::string error;
    auto request = decodeRequest(c.json, &error);
    EXPECT_EQ(request.has_value(), c.decodes) << c.json;
    // Three kinds of row meet here. One with a text must give exactly that text, one that fails
    // without a text must give some other one, and one that decodes has its error string left
    // unchecked.
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error) << c.json;
    } else if (!c.decodes) {
      EXPECT_NE(error, kKeys) << c.json;
    }
  }
}

// A run needs only its id, executable, arguments and timeout. The second document writes the other
// four members as null, which must read the same as leaving them out, and its 5.0 must read the
// same as 5.
TEST(HelperRequestTest, RunWithOnlyRequiredFieldsHasOptionalsAbsent) {
  for (
      const char* json : {
          R"({"run":{"_0":{"id":"a","executable":"/b","arguments":[],"timeout":5}}})",
          R"({"run":{"_0":{"id":"a","executable":"/b","arguments":[],"timeout":5.0,"directory":null,"environment":null,"input":null,"discardsErrors":null}}})",
      }) {
    auto request = decodeRequest(json);
    // Stops the test on a failed decode, since the next line reaches into the optional and keeps a
    // reference into the request it holds.
    ASSERT_TRUE(request) << json;
    const auto& run = std::get<HelperRequest::Run>(request->value).run;
    EXPECT_EQ(run.id, "a");
    EXPECT_EQ(run.executable, "/b");
    EXPECT_TRUE(run.arguments.empty());
    EXPECT_FALSE(run.directory);
    EXPECT_FALSE(run.environment);
    EXPECT_FALSE(run.input);
    EXPECT_FALSE(run.discardsErrors);
    EXPECT_EQ(run.timeout, 5.0);
  }
}

TEST(HelperRequestTest, WorkedExampleDecodesToItsValues) {
  auto request = decodeRequest(
      R"({"run":{"_0":{"id":"job-1","executable":"/usr/local/bin/codex","arguments":["--version"],"directory":"/Users/me/Projects","environment":{"HOME":"/Users/me","PATH":"/usr/bin:/bin"},"input":"YWJj","timeout":120,"discardsErrors":true}}})");
  ASSERT_TRUE(request);
  const auto& run = std::get<HelperRequest::Run>(request->value).run;
  EXPECT_EQ(run.id, "job-1");
  EXPECT_EQ(run.executable, "/usr/local/bin/codex");
  EXPECT_EQ(run.arguments, std::vector<std::string>{"--version"});
  EXPECT_EQ(run.directory, "/Users/me/Projects");
  const std::map<std::string, std::string> environment = {{"HOME", "/Users/me"},
                                                          {"PATH", "/usr/bin:/bin"}};
  EXPECT_EQ(run.environment, environment);
  // "YWJj" is the Base64 of the three bytes "abc": the input is compared after decoding, not as
  // the text in the document.
  EXPECT_EQ(run.input, bytesOf("abc"));
  EXPECT_EQ(run.timeout, 120.0);
  EXPECT_EQ(run.discardsErrors, true);

  // Solidi arrive here as "\/", the form the encoder writes, while the run above has them bare.
  // JSON gives both the same meaning, so the path must come out without backslashes.
  auto read =
      decodeRequest(R"({"read":{"path":"\/Users\/me\/notes.txt","limit":4096,"tail":true}})");
  ASSERT_TRUE(read);
  const auto& r = std::get<HelperRequest::Read>(read->value);
  EXPECT_EQ(r.path, "/Users/me/notes.txt");
  EXPECT_EQ(r.limit, 4096);
  EXPECT_TRUE(r.tail);
}

// A name no alternative has is not counted, whatever values its object holds: such a
// document never decodes as another kind (the one whose values it happens to carry).
TEST(HelperRequestTest, UnknownNameNeverDecodesAsAnotherKind) {
  // Each name is close to a real one or takes its members: another case, a trailing blank, a
  // longer word, the run's inner "_0". None may match, so the count is zero and the error is the
  // key-count one.
  for (const char* json :
       {R"({"status":{"path":"/a"}})", R"({"Stat":{"path":"/a"}})", R"({"":{"path":"/a"}})",
        R"({"_0":{"id":"a"}})", R"({"stat ":{"path":"/a"}})", R"({"cancelled":{"id":"a"}})",
        R"({"reads":{"path":"/a","limit":1,"tail":false}})"}) {
    std::string error;
    EXPECT_FALSE(decodeRequest(json, &error)) << json;
    EXPECT_EQ(error, HelperRequest::kWrongKeyCount) << json;
  }
  // Beside one known name, an unknown one is ignored: the request is of the known kind.
  auto request = decodeRequest(R"({"status":{"path":"/a"},"list":{"path":"/b"}})");
  ASSERT_TRUE(request);
  const auto* list = std::get_if<HelperRequest::List>(&request->value);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->path, "/b");
}

// The caller's version in a hello is optional: helpers that do not know it read the hello as
// before, and a hello without it reads as one without a version.
TEST(HelperRequestTest, AHelloMayNameItsSendersVersion) {
  HelperRequest::Hello named;
  named.version = "1.10";
  EXPECT_EQ(encoded(HelperRequest{named}.encode()), R"({"hello":{"version":"1.10"}})");
  // A null version reads as an absent one, but a number is not turned into text: it fails the
  // whole request.
  const struct {
    const char* json;
    bool decodes;
    std::optional<std::string> version;
  } cases[] = {
      {R"({"hello":{"version":"1.10"}})", true, "1.10"},
      {R"({"hello":{}})", true, std::nullopt},
      {R"({"hello":{"version":null}})", true, std::nullopt},
      {R"({"hello":{"version":2}})", false, std::nullopt},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.json);
    const auto request = decodeRequest(each.json);
    ASSERT_EQ(request.has_value(), each.decodes);
    // A rejected document has no hello to look at; the assertion above has already checked that
    // the rejection was expected.
    if (!request) continue;
    const auto* hello = std::get_if<HelperRequest::Hello>(&request->value);
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(hello->version, each.version);
  }
}

TEST(HelperRequestTest, EncodesInTheWireForm) {
  EXPECT_EQ(encoded(HelperRequest{HelperRequest::Hello{}}.encode()), R"({"hello":{}})");
  EXPECT_EQ(encoded(HelperRequest{HelperRequest::Cancel{"job-1"}}.encode()),
            R"({"cancel":{"id":"job-1"}})");
  // The encoder writes every solidus as "\/", which JSON allows but does not require. The members
  // come in a fixed order, so the texts can be compared whole.
  EXPECT_EQ(encoded(HelperRequest{HelperRequest::Read{"/a/b", 4096, true}}.encode()),
            R"({"read":{"path":"\/a\/b","limit":4096,"tail":true}})");
  EXPECT_EQ(encoded(HelperRequest{HelperRequest::Stat{"\"q\"\\\n\x01é"}}.encode()),
            "{\"stat\":{\"path\":\"\\\"q\\\"\\\\\\n\\u0001é\"}}");

  HelperRun run;
  run.id = "job-1";
  run.executable = "/usr/local/bin/codex";
  run.timeout = 120;
  // Present but empty, which is not the same as absent: it must be written as "input":"". The
  // directory, environment and discardsErrors left unset are omitted, whereas the empty arguments
  // are still written as [] because decoding requires them.
  run.input = Bytes{};
  EXPECT_EQ(
      encoded(HelperRequest{HelperRequest::Run{run}}.encode()),
      R"({"run":{"_0":{"id":"job-1","executable":"\/usr\/local\/bin\/codex","arguments":[],"input":"","timeout":120}}})");
}

// A streaming run adds its two flags beside "_0" only when they are set, so that a plain run
// stays byte for byte what it was, and a helper that knows neither still reads it as a run.
TEST(HelperRequestTest, AStreamingRunCarriesItsFlagsBesideTheRun) {
  const HelperRun run{.id = "a", .executable = "/b", .timeout = 5};
  const std::string plain =
      R"({"run":{"_0":{"id":"a","executable":"\/b","arguments":[],"timeout":5}}})";
  EXPECT_EQ(encoded(HelperRequest{HelperRequest::Run{run}}.encode()), plain);
  HelperRequest::Run streaming{run};
  streaming.more = true;
  streaming.separatesErrors = true;
  const auto json = HelperRequest{streaming}.encode();
  EXPECT_EQ(
      encoded(json),
      R"({"run":{"_0":{"id":"a","executable":"\/b","arguments":[],"timeout":5},"more":true,"separatesErrors":true}})");
  const auto back = HelperRequest::decode(*json);
  ASSERT_TRUE(back);
  const auto& decoded = std::get<HelperRequest::Run>(back->value);
  EXPECT_TRUE(decoded.more);
  EXPECT_TRUE(decoded.separatesErrors);
  // A document without the flags must read as both being false, which is what a plain run means.
  const auto plainBack = HelperRequest::decode(bytesOf(plain));
  ASSERT_TRUE(plainBack);
  EXPECT_FALSE(std::get<HelperRequest::Run>(plainBack->value).more);
  EXPECT_FALSE(std::get<HelperRequest::Run>(plainBack->value).separatesErrors);

  // False and null are both accepted for a flag. Numbers and strings are not taken as truth
  // values, and one of them fails the whole request.
  const std::pair<const char*, bool> flags[] = {
      {R"("more":false)", true},
      {R"("more":null)", true},
      {R"("more":1)", false},
      {R"("separatesErrors":"yes")", false},
  };
  for (const auto& [flag, decodes] : flags) {
    // The prefix closes the "_0" object but leaves "run" open after a comma, so the flag lands
    // beside "_0" and the final "}}" closes the run and the document.
    const std::string document =
        std::string(R"({"run":{"_0":{"id":"a","executable":"/b","arguments":[],"timeout":5},)") +
        flag + "}}";
    EXPECT_EQ(HelperRequest::decode(bytesOf(document)).has_value(), decodes) << document;
  }
}

// An attached run names the tool's descriptors its passed descriptors become, beside its other
// flags, and only when there are any: a streaming run without them is unchanged.
TEST(HelperRequestTest, AnAttachedRunNamesItsDescriptorsBesideTheRun) {
  const HelperRun run{.id = "a", .executable = "/b", .timeout = 5};
  HelperRequest::Run attached{run};
  attached.more = true;
  // Deliberately not in ascending order: the list must come back as 2, 0, which a decoder that
  // sorted it or kept it as a set would not give.
  attached.attaches = {2, 0};
  const auto json = HelperRequest{attached}.encode();
  EXPECT_EQ(
      encoded(json),
      R"({"run":{"_0":{"id":"a","executable":"\/b","arguments":[],"timeout":5},"more":true,"attaches":[2,0]}})");
  const auto back = HelperRequest::decode(*json);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<HelperRequest::Run>(back->value).attaches, (std::vector<int>{2, 0}));

  // With the list empty the member is left out altogether, not written as "attaches":[], though a
  // document that does carry an empty list still decodes.
  HelperRequest::Run streaming{run};
  streaming.more = true;
  EXPECT_EQ(
      encoded(HelperRequest{streaming}.encode()),
      R"({"run":{"_0":{"id":"a","executable":"\/b","arguments":[],"timeout":5},"more":true}})");

  // Values travel unchanged (the helper judges them); only their JSON types are checked.
  const std::pair<const char*, bool> members[] = {
      {R"("attaches":[])", true},           {R"("attaches":null)", true},
      {R"("attaches":[0,1,2,7,-1])", true}, {R"("attaches":[0,0])", true},
      {R"("attaches":0)", false},           {R"("attaches":["0"])", false},
      {R"("attaches":[0.5])", false},       {R"("attaches":[4294967296])", false},
  };
  // The elements land in a vector of int, so 4294967296, which is 2 to the 32nd, is refused
  // although it is an integer token. Duplicates and -1 are fine at this level.
  for (const auto& [member, decodes] : members) {
    const std::string document =
        std::string(R"({"run":{"_0":{"id":"a","executable":"/b","arguments":[],"timeout":5},)") +
        member + "}}";
    EXPECT_EQ(HelperRequest::decode(bytesOf(document)).has_value(), decodes) << document;
  }
}

// The signal travels as a name, not a number, so the value 2 is a type error. Both members are
// required, and a document that also holds a cancel has two known kinds and fails the key count.
TEST(HelperRequestTest, ASignalNamesItsRunAndItsSignal) {
  const HelperRequest request{HelperRequest::Signal{"job-1", "SIGINT"}};
  EXPECT_EQ(encoded(request.encode()), R"({"signal":{"id":"job-1","signal":"SIGINT"}})");
  const std::pair<const char*, bool> documents[] = {
      {R"({"signal":{"id":"j","signal":"SIGUSR1"}})", true},
      {R"({"signal":{"id":"j","signal":"NOT-A-SIGNAL"}})", true},  // the helper refuses it
      {R"({"signal":{"id":"j"}})", false},
      {R"({"signal":{"signal":"SIGINT"}})", false},
      {R"({"signal":{"id":"j","signal":2}})", false},
      {R"({"signal":{"id":"j","signal":"SIGINT"},"cancel":{"id":"j"}})", false},
  };
  for (const auto& [document, decodes] : documents) {
    const auto decoded = decodeRequest(document);
    EXPECT_EQ(decoded.has_value(), decodes) << document;
  }
}

// JSON has no number for infinity or NaN, so encode gives nothing instead of a document no reader
// could parse. The failure of the inner run must also carry outward to the request that wraps it.
TEST(HelperRequestTest, NonFiniteTimeoutCannotBeEncoded) {
  for (double timeout :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    HelperRun run{.id = "a", .executable = "/b", .timeout = timeout};
    EXPECT_FALSE(run.encode());
    EXPECT_FALSE((HelperRequest{HelperRequest::Run{run}}.encode()));
  }
}

TEST(HelperRequestTest, EveryAlternativeRoundTrips) {
  // The timeout is left at its default here, which therefore has to be a finite number, or this
  // request could not be encoded at all.
  HelperRequest::Run attached{HelperRun{.id = "k", .executable = "/x/yt-dlp"}};
  attached.more = true;
  attached.separatesErrors = true;
  attached.attaches = {0, 1, 2};
  // Sets every member of the run to something that could get lost or altered: an empty argument,
  // text beyond ASCII, a tab and a solidus in the environment, raw bytes including 0 and 255, and
  // 0.1, which has no exact binary form. Designated initializers must follow the order in which
  // the members are declared.
  HelperRun full{.id = "j",
                 .executable = "/x/claude",
                 .arguments = {"-p", "ünï/cøde", ""},
                 .directory = "/tmp/w",
                 .environment = std::map<std::string, std::string>{{"A", "1"}, {"B/C", "\t"}},
                 .input = Bytes{0, 1, 2, 255, '/', '?'},
                 .timeout = 0.1,
                 .discardsErrors = false};
  const HelperRequest requests[] = {
      {HelperRequest::Hello{}},
      {HelperRequest::Run{full}},
      {HelperRequest::Cancel{"ä"}},
      {HelperRequest::Read{"/r", -3, false}},
      {HelperRequest::List{"/l/"}},
      {HelperRequest::Stat{""}},
      {HelperRequest::Tools{}},
      {HelperRequest::Signal{"j", "SIGHUP"}},
      {attached},
  };
  for (const auto& request : requests) {
    auto json = request.encode();
    ASSERT_TRUE(json);
    auto back = HelperRequest::decode(*json);
    ASSERT_TRUE(back) << textOf(*json);
    // Checks the kind first, by its place in the variant. The cases hold different types, so the
    // field comparison is left to the re-encoding below.
    ASSERT_EQ(back->value.index(), request.value.index());
    // The document's one member is the alternative's own name.
    const std::string_view name =
        std::visit([](const auto& alternative) { return alternative.name; }, request.value);
    EXPECT_TRUE(textOf(*json).starts_with("{\"" + std::string(name) + "\":{")) << textOf(*json);
    // Re-encoding the decoded value gives the same document: every field survived.
    EXPECT_EQ(back->encode(), json);
  }
}

// A number is read as its field's type wants it: a float field takes any valid JSON number (an
// integer too long for 64 bits reads as the nearest double, as its exponent form does), an
// integer field only an integer token that fits, and a member that is not read may hold any.
TEST(HelperRequestTest, NumbersTooLongForSixtyFourBitsOnlyFailWhereAnIntegerIsDue) {
  // Ends right where the timeout's value belongs. Adding a number and "}}}" closes the "_0"
  // object, the run and the document.
  const std::string run = R"({"run":{"_0":{"id":"a","executable":"\/b","arguments":[],"timeout":)";
  // These sit around the limits of 64-bit integers. 18446744073709551616 is 2 to the 64th, one
  // more than an unsigned integer holds, and 18446744073709551615 fits one but has no exact double
  // and rounds to that same power. Exact comparison is right, since the expected literals round to
  // the nearest double in the same way.
  const std::pair<std::string, double> floats[] = {
      {"100000000000000000000", 1e20},
      {"-100000000000000000000", -1e20},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"18446744073709551615", 18446744073709551615.0},
      {"-9223372036854775808", -9223372036854775808.0},
  };
  for (const auto& [number, value] : floats) {
    auto request = decodeRequest(run + number + "}}}");
    ASSERT_TRUE(request) << number;
    EXPECT_EQ(std::get<HelperRequest::Run>(request->value).run.timeout, value) << number;
  }
  // The same rule in a reply: "modified" is a float field too, so a long negative integer reads as
  // -1e20.
  auto reply = HelperReply::decode(bytesOf(
      R"({"info":{"name":"n","isDirectory":false,"isExecutable":false,"size":1,"modified":-100000000000000000000}})"));
  ASSERT_TRUE(reply && reply->info);
  EXPECT_EQ(reply->info->modified, -1e20);

  const std::pair<std::string, bool> documents[] = {
      // Members that are not read may hold any number.
      {R"({"hello":{},"x":100000000000000000000})", true},
      {R"({"hello":{"y":[-100000000000000000000,1]}})", true},
      {R"({"hello":{},"x":[0.100000000000000000000,100000000000000000000,1e-10000000000000000000]})",
       true},
      // Integer fields stay strict.
      {R"({"read":{"path":"\/a","limit":100000000000000000000,"tail":false}})", false},
      {R"({"read":{"path":"\/a","limit":-9223372036854775809,"tail":false}})", false},
      // Invalid JSON stays invalid, whatever its long numbers.
      {R"({"hello":{},"x":0100000000000000000000})", false},
      {R"({"hello":{},"x":100000000000000000000x})", false},
      {R"({"hello":{},"x":100000000000000000000)", false},
      {R"({"hello":{},"x":--100000000000000000000})", false},
      {R"({"hello":{},"x":1e400})", false},
  };
  // An unread member still has to be valid JSON with a number a double can hold. A leading zero, a
  // doubled minus or a stray letter spoils the document, and so does 1e400, which is beyond the
  // largest double.
  for (const auto& [json, decodes] : documents) {
    EXPECT_EQ(decodeRequest(json).has_value(), decodes) << json;
  }

  // Digits inside text are text, never numbers.
  auto cancel =
      decodeRequest(R"({"cancel":{"id":"\"100000000000000000000 \\"},"x":100000000000000000000})");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(std::get<HelperRequest::Cancel>(cancel->value).id, "\"100000000000000000000 \\");
}

// ---- HelperRun -------------------------------------------------------------------------------

TEST(HelperRunTest, EmptyInputStaysPresent) {
  // Encodes a run by itself, without the request around it: this is the object that otherwise sits
  // under "_0".
  HelperRun run{.id = "a", .executable = "/b", .input = Bytes{}, .timeout = 5};
  auto back = HelperRun::decode(*run.encode());
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->input.has_value());
  EXPECT_TRUE(back->input->empty());
  // With the input reset the member is not written, and decoding must report it as absent.
  // Together with the lines above this keeps "empty input" and "no input" apart across the wire.
  run.input.reset();
  EXPECT_FALSE(HelperRun::decode(*run.encode())->input.has_value());
}

TEST(HelperRunTest, TimeoutsKeepTheirValue) {
  // Zero, both signs, very large and very small values, and fractions with no exact binary form:
  // the digits written must be enough to read back the identical double.
  for (double timeout : {5.0, 0.0, -0.0, -1.0, 0.1, 1e-7, 1e22, 123456.789, 2.5e-300}) {
    HelperRun run{.id = "a", .executable = "/b", .timeout = timeout};
    auto back = HelperRun::decode(*run.encode());
    ASSERT_TRUE(back) << timeout;
    EXPECT_EQ(back->timeout, timeout);
    // Needed beside the equality above, because -0.0 == 0.0 holds and a lost sign would pass
    // unnoticed.
    EXPECT_EQ(std::signbit(back->timeout), std::signbit(timeout)) << timeout;
  }
  // A whole number is written without a fraction, as 120 and not 120.0.
  EXPECT_EQ(encoded(HelperRun{.id = "a", .executable = "/b", .timeout = 120}.encode()),
            R"({"id":"a","executable":"\/b","arguments":[],"timeout":120})");
}

// ---- HelperReply -----------------------------------------------------------------------------

TEST(HelperReplyTest, EmptyReplyIsAnEmptyObject) {
  EXPECT_EQ(encoded(HelperReply{}.encode()), "{}");
  auto reply = HelperReply::decode(bytesOf("{}"));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->error || reply->version || reply->status || reply->data || reply->entries ||
               reply->info || reply->endedBySignal || reply->stoppedBy || reply->found ||
               reply->tools);
}

TEST(HelperReplyTest, DecodesOrFailsAsAWhole) {
  // One bad member fails the whole reply. Status must be an integer token within 32 signed bits,
  // so 2147483647 decodes while 2147483648 and 1.0 do not. Base64 is read strictly: no missing or
  // misplaced padding, no newline, and no leftover bits. "YR==" would give the byte for "a", but R
  // is 17, binary 010001, and its last four bits should be zero as in "YQ==". Null counts as
  // absent, and unknown members are ignored.
  const std::pair<const char*, bool> cases[] = {
      {R"({"status":2147483647})", true},
      {R"({"status":-2147483648})", true},
      {R"({"status":2147483648})", false},
      {R"({"status":-2147483649})", false},
      {R"({"status":1.0})", false},
      {R"({"status":true})", false},
      {R"({"data":"YWJj"})", true},
      {R"({"data":""})", true},
      {R"({"data":"YWJ"})", false},
      {R"({"data":"YW=j"})", false},
      {R"({"data":"YWJj\n"})", false},
      {R"({"data":"YR=="})", false},
      {R"({"data":null,"error":null})", true},
      {R"({"error":1})", false},
      {R"({"entries":[]})", true},
      {R"({"entries":[{"name":"a","isDirectory":false,"isExecutable":false}]})", false},
      {R"({"entries":[{"name":"a","isDirectory":0,"isExecutable":false,"size":1}]})", false},
      {R"({"entries":{}})", false},
      {R"({"info":{"name":"a","isDirectory":true,"isExecutable":true,"size":9223372036854775807}})",
       true},
      {R"({"info":{"name":"a","isDirectory":true,"isExecutable":true,"size":9223372036854775808}})",
       false},
      {R"({"info":{"name":"a","isDirectory":true,"isExecutable":true,"size":1,"modified":"x"}})",
       false},
      {R"({"unknown":[1,2,3]})", true},
      {R"([])", false},
      // The members added later are optional and typed like the others.
      {R"({"status":15,"endedBySignal":true,"stoppedBy":"timeLimit"})", true},
      {R"({"endedBySignal":1})", false},
      {R"({"stoppedBy":false})", false},
      {R"({"found":false})", true},
      {R"({"found":"yes"})", false},
      {R"({"tools":{"codex":"\/home\/me\/.local\/bin\/codex"}})", true},
      {R"({"tools":{}})", true},
      {R"({"tools":{"codex":1}})", false},
      {R"({"tools":["codex"]})", false},
  };
  for (const auto& [json, decodes] : cases) {
    EXPECT_EQ(HelperReply::decode(bytesOf(json)).has_value(), decodes) << json;
  }
}

TEST(HelperReplyTest, WorkedExamplesDecodeToTheirValues) {
  auto run = HelperReply::decode(bytesOf(R"({"status":0,"data":"YWJj"})"));
  ASSERT_TRUE(run);
  // The optional is compared with a plain value, which is false for an empty one, so this checks
  // presence as well as the value.
  EXPECT_EQ(run->status, 0);
  EXPECT_EQ(run->data, bytesOf("abc"));

  auto list = HelperReply::decode(bytesOf(
      R"({"entries":[{"name":"notes.txt","isDirectory":false,"isExecutable":false,"size":1234,"modified":725760000.25},{"name":"src","isDirectory":true,"isExecutable":true,"size":128}]})"));
  ASSERT_TRUE(list && list->entries);
  ASSERT_EQ(list->entries->size(), 2u);
  // The fields stand in the order name, directory, executable, size, modified. The .25 has an
  // exact binary form, so the time can be compared for equality. The second entry has no
  // "modified" and must give an empty optional, not zero.
  EXPECT_EQ((*list->entries)[0], (HelperFileInfo{"notes.txt", false, false, 1234, 725760000.25}));
  EXPECT_EQ((*list->entries)[1], (HelperFileInfo{"src", true, true, 128, std::nullopt}));

  auto failed = HelperReply::decode(bytesOf(R"({"error":"not run"})"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "not run");
  EXPECT_FALSE(failed->status);
}

TEST(HelperReplyTest, RoundTripsEveryField) {
  // Holds each byte value once, so that the Base64 step is tried on all of them, zero and those
  // above 127 included.
  Bytes all(256);
  for (int i = 0; i < 256; ++i)
    all[i] = static_cast<std::uint8_t>(i);
  // Sets every member that is compared below. A member added to the reply needs a value here and a
  // line in the comparisons, or its loss would not show.
  HelperReply reply{.error = "not read",
                    .version = "1.2.3",
                    .status = -15,
                    .data = all,
                    .entries = std::vector<HelperFileInfo>{{"a", false, true, 0, -0.5},
                                                           {"b/c", true, false, 1, std::nullopt}},
                    .info = HelperFileInfo{"é", false, false, INT64_MAX, 725760000.25},
                    .endedBySignal = true,
                    .stoppedBy = std::string(HelperReply::kCancel),
                    .found = false,
                    .tools = std::map<std::string, std::string>{{"yt-dlp", "/usr/bin/yt-dlp"}},
                    .continues = false,
                    .errorData = Bytes{'/', 0},
                    .attached = true};
  auto back = HelperReply::decode(*reply.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->error, reply.error);
  EXPECT_EQ(back->version, reply.version);
  EXPECT_EQ(back->status, reply.status);
  EXPECT_EQ(back->data, reply.data);
  EXPECT_EQ(back->entries, reply.entries);
  EXPECT_EQ(back->info, reply.info);
  EXPECT_EQ(back->endedBySignal, reply.endedBySignal);
  EXPECT_EQ(back->stoppedBy, reply.stoppedBy);
  EXPECT_EQ(back->found, reply.found);
  EXPECT_EQ(back->tools, reply.tools);
  EXPECT_EQ(back->continues, reply.continues);
  EXPECT_EQ(back->errorData, reply.errorData);
  EXPECT_EQ(back->attached, reply.attached);
}

TEST(HelperReplyTest, StreamingFramesTakeTheirOwnMembers) {
  // "hi" is "aGk=" in Base64 and "e" is "ZQ==". Data comes before "continues" and "errorData"
  // after it, so the expected texts depend on that order.
  HelperReply frame{.data = bytesOf("hi"), .continues = true};
  EXPECT_EQ(encoded(frame.encode()), R"({"data":"aGk=","continues":true})");
  EXPECT_EQ(encoded(HelperReply{.continues = true, .errorData = bytesOf("e")}.encode()),
            R"({"continues":true,"errorData":"ZQ=="})");
  EXPECT_FALSE(HelperReply::decode(bytesOf(R"({"continues":1})")));
  EXPECT_FALSE(HelperReply::decode(bytesOf(R"({"errorData":"*"})")));
  EXPECT_EQ(encoded(HelperReply{.continues = true, .attached = true}.encode()),
            R"({"continues":true,"attached":true})");
  EXPECT_FALSE(HelperReply::decode(bytesOf(R"({"attached":"yes"})")));
}

// A negative zero keeps its sign: it is the one float written with a fraction, "-0.0", since
// "-0" is an integer token that readers take as plain zero.
TEST(HelperReplyTest, NegativeZeroKeepsItsSign) {
  HelperReply reply{.info = HelperFileInfo{"n", false, false, 1, -0.0}};
  const std::string json = encoded(reply.encode());
  // The closing brace is part of the search, so the number has to end right after "-0.0" and
  // cannot merely begin that way.
  EXPECT_NE(json.find(R"("modified":-0.0})"), std::string::npos) << json;
  auto back = HelperReply::decode(bytesOf(json));
  ASSERT_TRUE(back && back->info && back->info->modified);
  // Equality treats both zeros alike; only the sign bit on the next line tells them apart.
  EXPECT_EQ(*back->info->modified, 0.0);
  EXPECT_TRUE(std::signbit(*back->info->modified));
  EXPECT_EQ(encoded(HelperRun{.id = "a", .executable = "/b", .timeout = -0.0}.encode()),
            R"({"id":"a","executable":"\/b","arguments":[],"timeout":-0.0})");
}

TEST(HelperReplyTest, ModificationTimeKeepsItsFraction) {
  HelperReply reply{.info = HelperFileInfo{"n", false, false, 1, 725760000.25}};
  EXPECT_EQ(
      encoded(reply.encode()),
      R"({"info":{"name":"n","isDirectory":false,"isExecutable":false,"size":1,"modified":725760000.25}})");
  // Without a fraction the value is written as a bare integer. The brace in the search makes sure
  // that neither ".0" nor an exponent follows it.
  reply.info->modified = 725760000.0;
  EXPECT_NE(encoded(reply.encode()).find(R"("modified":725760000})"), std::string::npos);
}

// The decoder refuses a document that is not UTF-8, so a file name with stray bytes must not be
// written as it is: one such name would make the whole reply unreadable. The name changes on the
// way, but the reply arrives.
TEST(HelperReplyTest, IllFormedTextIsWrittenAsReplacementCharacters) {
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  // The byte FF and the cut-off sequence E2 82 are the two ill-formed parts.
  HelperReply reply{.info = HelperFileInfo{"a\xff"
                                           "b\xe2\x82",
                                           false, false, 0, std::nullopt}};
  auto json = reply.encode();
  ASSERT_TRUE(json);
  auto back = HelperReply::decode(*json);
  ASSERT_TRUE(back);
  // One replacement character, EF BF BD in UTF-8, stands for each ill-formed part: one for FF, and
  // a single one for the two bytes E2 82.
  EXPECT_EQ(back->info->name,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

// ---- HelperFileInfo --------------------------------------------------------------------------

TEST(HelperFileInfoTest, Equality) {
  const HelperFileInfo base{"caf\xC3\xA9", false, true, 10, std::nullopt};
  HelperFileInfo decomposed = base;
  // The same visible name with é as "e" plus the combining accent U+0301 instead of the single
  // character U+00E9. The bytes differ, yet the entries must be equal, so names cannot be compared
  // byte by byte.
  decomposed.name = "cafe\xCC\x81";
  EXPECT_EQ(base, decomposed);
  HelperFileInfo dated = base;
  dated.modified = 1.0;
  EXPECT_NE(base, dated);
  HelperFileInfo other = base;
  // The accented letter in upper case, along with the rest of the name: equality ignores how an
  // accent is composed but not the case.
  other.name = "CAF\xC3\x89";
  EXPECT_NE(base, other);
  other = base;
  other.size = 11;
  EXPECT_NE(base, other);
  auto decoded = HelperFileInfo::decode(
      bytesOf(R"({"name":"café","isDirectory":false,"isExecutable":true,"size":10})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, base);
}

}  // namespace

// A reply's data is cut so that the whole reply fits one frame, even when every Base64
// character is a solidus and so written twice.
TEST(HelperReplyTest, DataThatFitsKeepsTheReplyWithinOneFrame) {
  // 67,108,864 is 2 to the 26th, or 64 MiB. It is written out here so that the test does not
  // depend on the code's own idea of the limit.
  constexpr std::size_t frameLimit = 67'108'864;
  struct Case {
    const char* name;
    std::uint8_t fill;
    bool fromEnd;
  };
  // The two fills are the cheapest and the dearest data. Three zero bytes become "AAAA", four
  // characters, while three bytes of FF become "////", which takes eight once each solidus is
  // escaped.
  for (const Case& c :
       {Case{"zeros, first bytes", 0x00, false}, Case{"zeros, last bytes", 0x00, true},
        Case{"solidus-only Base64, first bytes", 0xFF, false},
        Case{"solidus-only Base64, last bytes", 0xFF, true}}) {
    SCOPED_TRACE(c.name);
    // Ten bytes more than can ever be kept, so each case has to be cut and the result is strictly
    // smaller than the input.
    const Bytes bytes(HelperReply::maxDataBytes + 10, c.fill);
    const std::size_t n = HelperReply::dataThatFits(bytes, c.fromEnd);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, bytes.size());
    HelperReply reply;
    // The lowest 32-bit integer has the longest text a status can take, 11 characters. With the
    // error text it uses some of the room that dataReserve keeps free for members other than the
    // data.
    reply.status = std::numeric_limits<std::int32_t>::min();
    reply.error = "not read";
    // Copying from the front serves both directions, because every byte is the same and the last n
    // bytes equal the first n.
    reply.data = Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    const auto json = reply.encode();
    ASSERT_TRUE(json);
    EXPECT_LE(json->size(), frameLimit);
    // Nothing is given away for nothing: three more bytes would no longer fit the budget.
    EXPECT_GT(Base64::jsonEscapedLength(bytes.data(), n + 3),
              frameLimit - HelperReply::dataReserve);
  }
  // Data below the limit is kept whole, whichever end is asked for.
  const Bytes small = bytesOf("short enough");
  EXPECT_EQ(HelperReply::dataThatFits(small, false), small.size());
  EXPECT_EQ(HelperReply::dataThatFits(small, true), small.size());
}

TEST(Base64Test, JsonEscapedLengthCountsEverySolidusTwice) {
  const Bytes slashes{0xFF, 0xFF, 0xFF};  // "////"
  EXPECT_EQ(Base64::jsonEscapedLength(slashes.data(), 3), 8u);
  EXPECT_EQ(Base64::jsonEscapedLength(slashes.data(), 1), 5u);  // "/w==" as "\/w=="
  const Bytes none = bytesOf("abc");
  EXPECT_EQ(Base64::jsonEscapedLength(none.data(), 3), 4u);
  Bytes out;
  // Two bytes of FF give "//8=", which takes six characters once escaped. The counted length and
  // the text really written must agree, since the cut above relies on the count alone.
  Base64::appendJsonEscaped(slashes.data(), 2, out);
  EXPECT_EQ(out.size(), Base64::jsonEscapedLength(slashes.data(), 2));
}

TEST(Base64Test, JsonEscapedTextDecodesAsItsUnescapedText) {
  const std::pair<const char*, std::optional<Bytes>> cases[] = {
      {"", Bytes{}},
      {"YWJj", bytesOf("abc")},
      {R"(\/w==)", Bytes{0xFF}},
      {R"(\/\/\/\/)", Bytes{0xFF, 0xFF, 0xFF}},
      {R"(YW\/j\/\/8=)", Base64::decode("YW/j//8=")},
      // Escapes the decoder never writes, even of alphabet characters, and broken ones.
      {R"(\u0041AAA)", std::nullopt},
      {R"(AAAA\\)", std::nullopt},
      {R"(AAAA\)", std::nullopt},
      {R"(AAA\)", std::nullopt},
      {R"(\/)", std::nullopt},
      {R"(\/w=\=)", std::nullopt},
      {"YWJ", std::nullopt},
      {"YW=j", std::nullopt},
      {"YR==", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(Base64::decodeJsonEscaped(text), bytes) << text;
  }
}

// A large reply's data is decoded straight from the document's text; whatever the document, the
// outcome is the one of reading it whole (which a buffer without the parser's padding gets).
TEST(HelperReplyTest, LargeRepliesDecodeAsWholeDocumentsDo) {
  // 3 << 19 is 1,572,864 bytes. The size divides by three, so the text is exactly 2,097,152
  // characters without padding, before any solidus is escaped.
  Bytes data(3u << 19);  // 1.5 MiB, its text 2 MiB
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
  HelperReply reply;
  reply.status = 3;
  reply.error = "kept";
  reply.data = data;
  const std::string json = std::string(textOf(*reply.encode()));
  ASSERT_NE(json.find(R"(\/)"), std::string::npos);  // solidi are escaped in it
  // Eight is the length of the searched text, quotes and colon included, so dataAt is the first
  // character of the data itself. Base64 has no quote in its alphabet, so the next one ends the
  // data.
  const std::size_t dataAt = json.find(R"("data":")") + 8;
  const std::string text = json.substr(dataAt, json.find('"', dataAt) - dataAt);
  // Two MiB of "A" is valid Base64 as its length is a multiple of four; it decodes to zero bytes
  // only.
  const std::string big(2u << 20, 'A');

  struct Case {
    const char* name;
    std::string json;
    bool decodes;
  };
  const Case cases[] = {
      {"as written", json, true},
      {"blanks around the data", R"({ "data" :  ")" + text + R"("  , "status" : 3 })", true},
      {"a character escaped otherwise",
       json.substr(0, dataAt) + R"(\u0041)" + json.substr(dataAt + 1), true},
      {"data that is no Base64", json.substr(0, dataAt) + "*" + json.substr(dataAt + 1), false},
      {"data twice", R"({"data":")" + big + R"(","data":"YWJj"})", true},
      {"data null, a large error", R"({"data":null,"error":")" + big + R"("})", true},
      {"data of another kind", R"({"data":[")" + big + R"("]})", false},
      {"a bad member after the data", R"({"data":")" + big + R"(","status":"x"})", false},
      {"broken after the data", R"({"data":")" + big + R"(",)", false},
      {"no object", R"([")" + big + R"("])", false},
  };
  // The document as frames come from the wire: with room for the parser to spare.
  const auto padded = [](const std::string& document) {
    Bytes bytes;
    // Reserving first means that the insert fills the same allocation, with at least 64 bytes of
    // capacity left past the end. Returning the local vector keeps that capacity, while a copy of
    // it need not.
    bytes.reserve(document.size() + 64);
    bytes.insert(bytes.end(), document.begin(), document.end());
    return bytes;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes whole = bytesOf(c.json);
    // Shrinking is only a request to the library, so the next line checks that it happened. With
    // any spare capacity this buffer would no longer stand for the one without padding.
    whole.shrink_to_fit();
    ASSERT_EQ(whole.capacity(), whole.size());
    const auto read = HelperReply::decode(whole);
    const auto lifted = HelperReply::decode(padded(c.json));  // taken: decoded in its place
    // Held as const, so decode may read the buffer but not take it over.
    const Bytes kept = padded(c.json);
    const auto copied = HelperReply::decode(kept);
    ASSERT_EQ(read.has_value(), c.decodes);
    ASSERT_EQ(lifted.has_value(), c.decodes);
    ASSERT_EQ(copied.has_value(), c.decodes);
    // The bytes must be the same afterwards: decoding a buffer that the caller keeps may not leave
    // unescaped or decoded data in it.
    EXPECT_EQ(textOf(kept), c.json);
    if (!c.decodes) continue;
    // The buffer without padding gives the reference, and the other two results are held against
    // it field by field.
    for (const auto* other : {&*lifted, &*copied}) {
      EXPECT_EQ(other->data, read->data);
      EXPECT_EQ(other->status, read->status);
      EXPECT_EQ(other->error, read->error);
    }
  }
  // The loop only shows that the ways of reading agree with one another. This compares with the
  // bytes the reply was built from, so a mistake common to all of them would show.
  const auto decoded = HelperReply::decode(padded(json));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->data, data);
  EXPECT_EQ(decoded->status, 3);
  EXPECT_EQ(decoded->error, "kept");
}

// The wire counts from 2001; the accessor gives the system clock's point, which counts from 1970.
TEST(HelperFileInfoTest, ModifiedTimeIsThePointOfTheSystemClock) {
  using Clock = std::chrono::system_clock;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::optional<double> modified;
    std::optional<Clock::time_point> expected;
  };
  const double infinity = std::numeric_limits<double>::infinity();
  // 978,307,200 is the number of seconds from 1970 to 2001, added to each value: 787,000,000.25
  // gives 1,765,307,200.25 seconds, or 1,765,307,200,250 milliseconds. Fractions must survive
  // before 1970 too, where -978,307,200.5 is half a second before the epoch. NaN, the infinities
  // and 1e300 have no point on the clock and give an empty result; converting such a double to an
  // integer count would be undefined.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {0.0, Clock::time_point(seconds(978'307'200))},                        // 2001-01-01
      {-978'307'200.0, Clock::time_point(seconds(0))},                       // 1970-01-01
      {787'000'000.25, Clock::time_point(milliseconds(1'765'307'200'250))},  // late 2025
      {-978'307'200.5, Clock::time_point(milliseconds(-500))},               // before 1970
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {infinity, std::nullopt},
      {-infinity, std::nullopt},
      {1e300, std::nullopt},
      {-1e300, std::nullopt},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.modified ? std::to_string(*each.modified) : "absent");
    HelperFileInfo info;
    info.modified = each.modified;
    // Both sides are optionals, and two empty ones are equal, so the rows without a point need no
    // branch of their own.
    EXPECT_EQ(info.modifiedTime(), each.expected);
  }
}

}  // namespace velmora
