// JsonWriter: writes compact JSON into a byte buffer in the form the protocol uses: no
// insignificant white space, non-ASCII text as raw UTF-8, "/" written as "\/", integral floats
// without a fraction ("120", not "120.0") but negative zero as "-0.0" and those beyond the
// 64-bit integers with an exponent ("1e+20"), other floats in their shortest round-trip form.
//
//   Bytes out;
//   JsonWriter w(out);
//   w.beginObject();
//   w.key("version"); w.string("1.0");
//   w.endObject();                       // out holds {"version":"1.0"}
//
// Text that is not well-formed UTF-8 is written with each ill-formed sequence replaced by
// U+FFFD, so the document is always valid JSON; replacedIllFormed() then tells a writer whose
// text must travel exactly that it did not.
#pragma once

#include <cstdint>
#include <string_view>

#include "VelmoraOutside/platform/Bytes.h"

namespace velmora {

class JsonWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit JsonWriter(Bytes& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // Writes a member name; the next call writes its value.
  void key(std::string_view name);

  void string(std::string_view text);
  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  // False, with nothing written, when `value` is not finite.
  bool number(double value);
  // Writes `bytes` as a JSON string holding their Base64 text.
  void base64(const Bytes& bytes);

  // Whether some text written so far was not well-formed UTF-8 (and so was written changed).
  bool replacedIllFormed() const { return replacedIllFormed_; }

 private:
  void separate();
  void put(char c) { out_.push_back(static_cast<std::uint8_t>(c)); }
  void put(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

  Bytes& out_;
  bool needsComma_ = false;
  bool replacedIllFormed_ = false;
};

}  // namespace velmora
