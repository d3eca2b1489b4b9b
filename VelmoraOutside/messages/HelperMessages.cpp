#include "VelmoraOutside/messages/HelperMessages.h"

#include <simdjson.h>

#include <array>
#include <cmath>
#include <limits>

#include "VelmoraOutside/messages/Base64.h"
#include "VelmoraOutside/messages/JsonWriter.h"
#include "VelmoraOutside/messages/Unicode.h"

namespace velmora {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// ---- Reading -------------------------------------------------------------------------------

bool isDigit(std::uint8_t c) {
  return c >= '0' && c <= '9';
}

// Whether the digits of an integer token hold a value no 64-bit integer has (the parser refuses
// such tokens).
bool isTooLongForAnInteger(std::string_view digits, bool negative) {
  const std::string_view longest = negative ? "9223372036854775808" : "18446744073709551615";
  return digits.size() > longest.size() || (digits.size() == longest.size() && digits > longest);
}

// `json` with ".0" after every integer token too long for 64 bits, outside strings, so that the
// parser takes it as a float (as JSON means it); absent when there is no such token. Nothing else
// changes: a document that was not valid JSON for another reason stays invalid.
std::optional<Bytes> withLongIntegersAsFloats(const Bytes& json) {
  std::vector<std::size_t> ends;  // where ".0" goes
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const std::uint8_t c = json[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' && !isDigit(c)) continue;
    // A number token: a sign, then digits; a fraction or an exponent makes it a float already.
    const bool negative = c == '-';
    std::size_t end = i + (negative ? 1 : 0);
    const std::size_t digitsStart = end;
    while (end < json.size() && isDigit(json[end]))
      ++end;
    const std::string_view digits(reinterpret_cast<const char*>(json.data()) + digitsStart,
                                  end - digitsStart);
    if (end < json.size() && (json[end] == '.' || json[end] == 'e' || json[end] == 'E')) {
      while (end < json.size() && (isDigit(json[end]) || json[end] == '.' || json[end] == 'e' ||
                                   json[end] == 'E' || json[end] == '+' || json[end] == '-')) {
        ++end;
      }
    } else if (isTooLongForAnInteger(digits, negative)) {
      ends.push_back(end);
    }
    i = end - 1;
  }
  if (ends.empty()) return std::nullopt;
  Bytes widened;
  widened.reserve(json.size() + 2 * ends.size() + simdjson::SIMDJSON_PADDING);
  std::size_t copied = 0;
  for (std::size_t end : ends) {
    widened.insert(widened.end(), json.begin() + static_cast<std::ptrdiff_t>(copied),
                   json.begin() + static_cast<std::ptrdiff_t>(end));
    widened.push_back('.');
    widened.push_back('0');
    copied = end;
  }
  widened.insert(widened.end(), json.begin() + static_cast<std::ptrdiff_t>(copied), json.end());
  return widened;
}

// Documents up to this size leave this thread's parser with its buffers for the next message;
// a larger one makes it let them go once the document has been read.
constexpr std::size_t kKeptParserCapacity = 1 << 20;

// The root of `json`, parsed with this thread's parser, while the object lives. On the way out
// it leaves the parser small again when a large document grew it.
class ParsedDocument {
 public:
  explicit ParsedDocument(const Bytes& json) {
    if (json.empty()) return;  // no document at all
    // Parse in place when the buffer has the reader's padding to spare (frames read from the
    // wire do); otherwise the parser copies it.
    const bool padded = json.capacity() - json.size() >= simdjson::SIMDJSON_PADDING;
    element document;
    auto error = parser().parse(json.data(), json.size(), !padded).get(document);
    if (error == simdjson::NUMBER_ERROR) {
      // The parser refuses integers beyond 64 bits, which JSON allows; read them as floats.
      if (auto widened = withLongIntegersAsFloats(json)) {
        error = parser().parse(widened->data(), widened->size(), false).get(document);
      }
    }
    if (error == simdjson::SUCCESS) root = document;
  }

  ~ParsedDocument() {
    if (parser().capacity() > kKeptParserCapacity) parser() = simdjson::dom::parser();
  }

  ParsedDocument(const ParsedDocument&) = delete;
  ParsedDocument& operator=(const ParsedDocument&) = delete;

  std::optional<element> root;

 private:
  static simdjson::dom::parser& parser() {
    thread_local simdjson::dom::parser threadParser;
    return threadParser;
  }
};

// A member's value: absent when the member is missing or null.
std::optional<element> member(const object& o, std::string_view name) {
  element value;
  if (o.at_key(name).get(value) != simdjson::SUCCESS || value.is_null()) return std::nullopt;
  return value;
}

bool read(element e, std::string& out) {
  std::string_view text;
  if (e.get_string().get(text) != simdjson::SUCCESS) return false;
  out.assign(text);
  return true;
}

bool read(element e, bool& out) {
  return e.get_bool().get(out) == simdjson::SUCCESS;
}

bool read(element e, std::int64_t& out) {
  // Only an integer token that fits: a fraction, an exponent or a larger number fails.
  if (e.type() != element_type::INT64) return false;
  out = e.get_int64().value_unsafe();
  return true;
}

bool read(element e, std::int32_t& out) {
  std::int64_t wide = 0;
  if (!read(e, wide) || wide < std::numeric_limits<std::int32_t>::min() ||
      wide > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  out = static_cast<std::int32_t>(wide);
  return true;
}

bool read(element e, double& out) {
  switch (e.type()) {
    case element_type::INT64:
      out = static_cast<double>(e.get_int64().value_unsafe());
      return true;
    case element_type::UINT64:
      out = static_cast<double>(e.get_uint64().value_unsafe());
      return true;
    case element_type::DOUBLE:
      out = e.get_double().value_unsafe();
      return true;
    default:
      return false;
  }
}

bool read(element e, Bytes& out) {
  std::string_view text;
  if (e.get_string().get(text) != simdjson::SUCCESS) return false;
  auto bytes = Base64::decode(text);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

// A list of texts or of numbers, each item read as one value of its kind.
template <typename Item>
bool read(element e, std::vector<Item>& out) {
  simdjson::dom::array array;
  if (e.get_array().get(array) != simdjson::SUCCESS) return false;
  out.clear();
  for (element item : array) {
    if (!read(item, out.emplace_back())) return false;
  }
  return true;
}

bool read(element e, std::map<std::string, std::string>& out) {
  object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return false;
  out.clear();
  for (auto field : o) {
    std::string value;
    if (!read(field.value, value)) return false;
    out.insert_or_assign(std::string(field.key), std::move(value));
  }
  return true;
}

bool read(element e, HelperFileInfo& out);

bool read(element e, std::vector<HelperFileInfo>& out) {
  simdjson::dom::array array;
  if (e.get_array().get(array) != simdjson::SUCCESS) return false;
  out.clear();
  for (element item : array) {
    if (!read(item, out.emplace_back())) return false;
  }
  return true;
}

// A required member: missing, null or mistyped fails.
template <typename T>
bool required(const object& o, std::string_view name, T& out) {
  auto value = member(o, name);
  return value && read(*value, out);
}

// An optional member: missing or null leaves `out` absent; mistyped fails.
template <typename T>
bool optional(const object& o, std::string_view name, std::optional<T>& out) {
  out.reset();
  auto value = member(o, name);
  if (!value) return true;
  T decoded{};
  if (!read(*value, decoded)) return false;
  out = std::move(decoded);
  return true;
}

bool read(element e, HelperFileInfo& out) {
  object o;
  return e.get_object().get(o) == simdjson::SUCCESS && required(o, "name", out.name) &&
         required(o, "isDirectory", out.isDirectory) &&
         required(o, "isExecutable", out.isExecutable) && required(o, "size", out.size) &&
         optional(o, "modified", out.modified);
}

bool read(element e, HelperRun& out) {
  object o;
  return e.get_object().get(o) == simdjson::SUCCESS && required(o, "id", out.id) &&
         required(o, "executable", out.executable) && required(o, "arguments", out.arguments) &&
         optional(o, "directory", out.directory) && optional(o, "environment", out.environment) &&
         optional(o, "input", out.input) && required(o, "timeout", out.timeout) &&
         optional(o, "discardsErrors", out.discardsErrors);
}

bool read(element e, HelperReply& out) {
  object o;
  return e.get_object().get(o) == simdjson::SUCCESS && optional(o, "error", out.error) &&
         optional(o, "version", out.version) && optional(o, "status", out.status) &&
         optional(o, "data", out.data) && optional(o, "entries", out.entries) &&
         optional(o, "info", out.info) && optional(o, "endedBySignal", out.endedBySignal) &&
         optional(o, "stoppedBy", out.stoppedBy) && optional(o, "found", out.found) &&
         optional(o, "tools", out.tools) && optional(o, "continues", out.continues) &&
         optional(o, "errorData", out.errorData) && optional(o, "attached", out.attached);
}

// The member that holds the one unlabeled value of `run`, its HelperRun.
constexpr std::string_view kRunMember = "_0";

// Each alternative's values, read from the object under its name.
bool readValues(const object& o, HelperRequest::Hello& r) {
  return optional(o, "version", r.version);
}
bool readValues(const object& o, HelperRequest::Run& r) {
  auto value = member(o, kRunMember);
  std::optional<bool> more;
  std::optional<bool> separatesErrors;
  std::optional<std::vector<std::int32_t>> attaches;
  if (!value || !read(*value, r.run) || !optional(o, "more", more) ||
      !optional(o, "separatesErrors", separatesErrors) || !optional(o, "attaches", attaches)) {
    return false;
  }
  r.more = more.value_or(false);
  r.separatesErrors = separatesErrors.value_or(false);
  r.attaches = std::move(attaches).value_or(std::vector<std::int32_t>{});
  return true;
}
bool readValues(const object& o, HelperRequest::Cancel& r) {
  return required(o, "id", r.id);
}
bool readValues(const object& o, HelperRequest::Read& r) {
  return required(o, "path", r.path) && required(o, "limit", r.limit) &&
         required(o, "tail", r.tail);
}
bool readValues(const object& o, HelperRequest::List& r) {
  return required(o, "path", r.path);
}
bool readValues(const object& o, HelperRequest::Stat& r) {
  return required(o, "path", r.path);
}
bool readValues(const object&, HelperRequest::Tools&) {
  return true;
}
bool readValues(const object& o, HelperRequest::Signal& r) {
  return required(o, "id", r.id) && required(o, "signal", r.signal);
}

using Alternative = HelperRequest::Alternative;

// Reads the values of the alternative `Kind` from `o` into `out`; `out` is left alone on failure.
template <typename Kind>
bool readAs(const object& o, Alternative& out) {
  Kind alternative;
  if (!readValues(o, alternative)) return false;
  out = std::move(alternative);
  return true;
}

// The alternatives' names and readers, both in the order of Alternative.
template <typename Variant>
struct Kinds;
template <typename... Kind>
struct Kinds<std::variant<Kind...>> {
  static constexpr std::array<std::string_view, sizeof...(Kind)> names{Kind::name...};
  static constexpr std::array<bool (*)(const object&, Alternative&), sizeof...(Kind)> readers{
      &readAs<Kind>...};
};
using RequestKinds = Kinds<Alternative>;

constexpr bool namesAreDistinct() {
  const auto& names = RequestKinds::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}
static_assert(namesAreDistinct(), "two request kinds share a name");

// The index in Alternative of the alternative named `name`, or absent when none is.
std::optional<std::size_t> kindNamed(std::string_view name) {
  for (std::size_t i = 0; i < RequestKinds::names.size(); ++i) {
    if (RequestKinds::names[i] == name) return i;
  }
  return std::nullopt;
}

// ---- Writing -------------------------------------------------------------------------------
// Each `put` writes one value and gives false only for a float that is not finite.

bool put(JsonWriter& w, const std::string& text) {
  w.string(text);
  return true;
}

bool put(JsonWriter& w, bool value) {
  w.boolean(value);
  return true;
}

bool put(JsonWriter& w, std::int64_t value) {
  w.integer(value);
  return true;
}

bool put(JsonWriter& w, std::int32_t value) {
  return put(w, std::int64_t{value});
}

bool put(JsonWriter& w, double value) {
  return w.number(value);
}

bool put(JsonWriter& w, const Bytes& bytes) {
  w.base64(bytes);
  return true;
}

bool put(JsonWriter& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const auto& item : list)
    w.string(item);
  w.endArray();
  return true;
}

bool put(JsonWriter& w, const std::vector<std::int32_t>& list) {
  w.beginArray();
  for (const auto item : list)
    w.integer(item);
  w.endArray();
  return true;
}

bool put(JsonWriter& w, const std::map<std::string, std::string>& map) {
  w.beginObject();
  for (const auto& [name, value] : map) {
    w.key(name);
    w.string(value);
  }
  w.endObject();
  return true;
}

bool put(JsonWriter& w, const HelperFileInfo& info);
bool put(JsonWriter& w, const std::vector<HelperFileInfo>& list);
bool put(JsonWriter& w, const HelperRun& run);

// A member with its value.
template <typename T>
bool member(JsonWriter& w, std::string_view name, const T& value) {
  w.key(name);
  return put(w, value);
}

// An optional member: left out when absent.
template <typename T>
bool member(JsonWriter& w, std::string_view name, const std::optional<T>& value) {
  return !value || member(w, name, *value);
}

bool put(JsonWriter& w, const HelperFileInfo& info) {
  w.beginObject();
  const bool written = member(w, "name", info.name) && member(w, "isDirectory", info.isDirectory) &&
                       member(w, "isExecutable", info.isExecutable) &&
                       member(w, "size", info.size) && member(w, "modified", info.modified);
  w.endObject();
  return written;
}

bool put(JsonWriter& w, const std::vector<HelperFileInfo>& list) {
  w.beginArray();
  for (const auto& item : list) {
    if (!put(w, item)) return false;
  }
  w.endArray();
  return true;
}

bool put(JsonWriter& w, const HelperRun& run) {
  w.beginObject();
  const bool written =
      member(w, "id", run.id) && member(w, "executable", run.executable) &&
      member(w, "arguments", run.arguments) && member(w, "directory", run.directory) &&
      member(w, "environment", run.environment) && member(w, "input", run.input) &&
      member(w, "timeout", run.timeout) && member(w, "discardsErrors", run.discardsErrors);
  w.endObject();
  return written;
}

bool put(JsonWriter& w, const HelperReply& reply) {
  w.beginObject();
  const bool written = member(w, "error", reply.error) && member(w, "version", reply.version) &&
                       member(w, "status", reply.status) && member(w, "data", reply.data) &&
                       member(w, "entries", reply.entries) && member(w, "info", reply.info) &&
                       member(w, "endedBySignal", reply.endedBySignal) &&
                       member(w, "stoppedBy", reply.stoppedBy) && member(w, "found", reply.found) &&
                       member(w, "tools", reply.tools) && member(w, "continues", reply.continues) &&
                       member(w, "errorData", reply.errorData) &&
                       member(w, "attached", reply.attached);
  w.endObject();
  return written;
}

// Each alternative's values, written as the members of the object under its name.
bool putValues(JsonWriter& w, const HelperRequest::Hello& r) {
  return member(w, "version", r.version);
}
bool putValues(JsonWriter& w, const HelperRequest::Run& r) {
  // Written only when set, so that a plain run reads as it always has.
  return member(w, kRunMember, r.run) && (!r.more || member(w, "more", true)) &&
         (!r.separatesErrors || member(w, "separatesErrors", true)) &&
         (r.attaches.empty() || member(w, "attaches", r.attaches));
}
bool putValues(JsonWriter& w, const HelperRequest::Cancel& r) {
  return member(w, "id", r.id);
}
bool putValues(JsonWriter& w, const HelperRequest::Read& r) {
  return member(w, "path", r.path) && member(w, "limit", r.limit) && member(w, "tail", r.tail);
}
bool putValues(JsonWriter& w, const HelperRequest::List& r) {
  return member(w, "path", r.path);
}
bool putValues(JsonWriter& w, const HelperRequest::Stat& r) {
  return member(w, "path", r.path);
}
bool putValues(JsonWriter&, const HelperRequest::Tools&) {
  return true;
}
bool putValues(JsonWriter& w, const HelperRequest::Signal& r) {
  return member(w, "id", r.id) && member(w, "signal", r.signal);
}

// One alternative of a request: its name, then an object of its values.
template <typename Kind>
bool putAlternative(JsonWriter& w, const Kind& alternative) {
  w.key(Kind::name);
  w.beginObject();
  const bool written = putValues(w, alternative);
  w.endObject();
  return written;
}

template <typename Message>
std::optional<Bytes> encodeWith(const Message& message) {
  Bytes out;
  JsonWriter w(out);
  if (!put(w, message)) return std::nullopt;
  return out;
}

// Where a large document's top-level "data" string stands in its text, quotes included, when
// its text is Base64 as replies write it (solidi may be escaped, nothing else is). The parser
// would otherwise first copy the whole text (as large as the document) before it could be
// decoded. Absent when the document is small or has no such member: it must then be read whole.
std::optional<std::string_view> largeData(const Bytes& json) {
  if (json.size() <= kKeptParserCapacity ||
      json.capacity() - json.size() < simdjson::SIMDJSON_PADDING) {
    return std::nullopt;
  }
  // Only the structure is read: strings stay where they are in `json` until asked for.
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document document;
  simdjson::ondemand::object top;
  if (parser.iterate(json.data(), json.size(), json.capacity()).get(document) ||
      document.get_object().get(top)) {
    return std::nullopt;
  }
  std::string_view token;  // the member's value as it stands in the text
  for (auto field : top) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return std::nullopt;
    if (key != "data") continue;
    simdjson::ondemand::value value;
    if (field.value().get(value)) return std::nullopt;
    token = value.raw_json_token();
    break;
  }
  while (!token.empty() && (token.back() == ' ' || token.back() == '\n' || token.back() == '\r' ||
                            token.back() == '\t')) {
    token.remove_suffix(1);
  }
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
  // Any escape other than a solidus's is left to the parser.
  for (std::size_t at = token.find('\\'); at != std::string_view::npos;
       at = token.find('\\', at + 2)) {
    if (token[at + 1] != '/') return std::nullopt;
  }
  return token;
}

// The text of the string `token`, between its quotes.
std::string_view textOf(std::string_view token) {
  return token.substr(1, token.size() - 2);
}

// `json` with its part `token` replaced by an empty string, padded for the parser.
Bytes withEmptyString(const Bytes& json, std::string_view token) {
  const auto before =
      static_cast<std::ptrdiff_t>(token.data() - reinterpret_cast<const char*>(json.data()));
  const auto after = before + static_cast<std::ptrdiff_t>(token.size());
  Bytes rest;
  rest.reserve(json.size() - token.size() + 2 + simdjson::SIMDJSON_PADDING);
  rest.insert(rest.end(), json.begin(), json.begin() + before);
  rest.push_back('"');
  rest.push_back('"');
  rest.insert(rest.end(), json.begin() + after, json.end());
  return rest;
}

template <typename Message>
std::optional<Message> decodeWith(const Bytes& json) {
  ParsedDocument document(json);
  Message message;
  if (!document.root || !read(*document.root, message)) return std::nullopt;
  return message;
}

}  // namespace

// ---- HelperRun, HelperFileInfo ---------------------------------------------------------------

std::optional<Bytes> HelperRun::encode() const {
  Bytes out;
  JsonWriter w(out);
  if (!put(w, *this) || w.replacedIllFormed()) return std::nullopt;
  return out;
}
std::optional<HelperRun> HelperRun::decode(const Bytes& json) {
  return decodeWith<HelperRun>(json);
}

std::optional<std::chrono::system_clock::time_point> HelperFileInfo::modifiedTime() const {
  using Clock = std::chrono::system_clock;
  if (!modified || !std::isfinite(*modified)) return std::nullopt;
  const double since1970 = *modified + static_cast<double>(referenceDateSince1970);
  // Compared as doubles, so that nothing beyond the clock's range is ever converted.
  const double limit = std::chrono::duration<double>(Clock::duration::max()).count();
  if (since1970 >= limit || since1970 <= -limit) return std::nullopt;
  // Whole seconds and the fraction apart, so that the fraction keeps its precision.
  const double whole = std::floor(since1970);
  return Clock::time_point(
      std::chrono::seconds(static_cast<std::int64_t>(whole)) +
      std::chrono::floor<Clock::duration>(std::chrono::duration<double>(since1970 - whole)));
}

bool HelperFileInfo::operator==(const HelperFileInfo& other) const {
  return isDirectory == other.isDirectory && isExecutable == other.isExecutable &&
         size == other.size && modified == other.modified &&
         Unicode::canonicallyEqual(name, other.name);
}

std::optional<Bytes> HelperFileInfo::encode() const {
  return encodeWith(*this);
}
std::optional<HelperFileInfo> HelperFileInfo::decode(const Bytes& json) {
  return decodeWith<HelperFileInfo>(json);
}

// ---- HelperRequest -------------------------------------------------------------------------

std::optional<Bytes> HelperRequest::encode() const {
  Bytes out;
  JsonWriter w(out);
  w.beginObject();
  const bool written =
      std::visit([&](const auto& alternative) { return putAlternative(w, alternative); }, value);
  // A path or name changed on the way would name another file, or another tool or run.
  if (!written || w.replacedIllFormed()) return std::nullopt;
  w.endObject();
  return out;
}

std::optional<HelperRequest> HelperRequest::decode(const Bytes& json, std::string* error) {
  auto fail = [&](std::string_view why) -> std::optional<HelperRequest> {
    if (error != nullptr) error->assign(why);
    return std::nullopt;
  };
  ParsedDocument document(json);
  if (!document.root) return fail("The data is not valid JSON.");
  object top;
  if (document.root->get_object().get(top) != simdjson::SUCCESS) return fail("Expected an object.");
  std::size_t kind = 0;
  element value;
  int counted = 0;
  for (auto field : top) {
    const auto named = kindNamed(field.key);
    if (!named) continue;
    ++counted;
    kind = *named;
    value = field.value;
  }
  if (counted != 1) return fail(kWrongKeyCount);
  object alternative;
  if (value.get_object().get(alternative) != simdjson::SUCCESS) {
    return fail("Expected an object for the request's values.");
  }
  HelperRequest request;
  if (!RequestKinds::readers[kind](alternative, request.value)) {
    return fail("A value is missing or has the wrong type.");
  }
  return request;
}

// ---- HelperReply ---------------------------------------------------------------------------

std::optional<Bytes> HelperReply::encode() const {
  return encodeWith(*this);
}

bool HelperReply::encodeInto(Bytes& out) const {
  out.clear();
  JsonWriter w(out);
  return put(w, *this);
}

std::optional<HelperReply> HelperReply::decode(const Bytes& json) {
  if (const auto token = largeData(json)) {
    auto reply = decodeWith<HelperReply>(withEmptyString(json, *token));
    auto data = Base64::decodeJsonEscaped(textOf(*token));
    // The parser reads the same member as empty data.
    if (!reply || !data || !reply->data || !reply->data->empty()) return std::nullopt;
    reply->data = std::move(data);
    return reply;
  }
  return decodeWith<HelperReply>(json);
}

std::optional<HelperReply> HelperReply::decode(Bytes&& json) {
  if (const auto token = largeData(json)) {
    auto reply = decodeWith<HelperReply>(withEmptyString(json, *token));
    if (!reply || !reply->data || !reply->data->empty()) return std::nullopt;
    // The data takes the document's place, which is already there to be written.
    const auto size = Base64::decodeJsonEscapedTo(textOf(*token), json.data());
    if (!size) return std::nullopt;
    json.resize(*size);
    reply->data = std::move(json);
    return reply;
  }
  return decodeWith<HelperReply>(json);
}

std::size_t HelperReply::dataThatFits(const Bytes& bytes, bool fromEnd) {
  return Base64::longestJsonEscapedFit(bytes.data(), bytes.size(), 67'108'864 - dataReserve,
                                       fromEnd);
}

}  // namespace velmora
