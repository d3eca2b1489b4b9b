/*
 * Turns file facts into text, either aligned lines for a person or JSON for programs. Both forms
 * shift the modification time from the 2001 epoch to the 1970 one, and both JSON overloads share
 * writeItem, so a single item and an array element look the same.
 */
#include "FileFacts.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "VelmoraOutside/messages/JsonWriter.h"

namespace velmora {

namespace FileFacts {
namespace {

// Seconds from 1970-01-01 to 2001-01-01, both 00:00:00 UTC: the messages count from the latter.
constexpr double kSecondsBefore2001 = 978307200;

std::string localTime(const std::optional<double>& modified) {
  // Padded to the width of a formatted date, so that the names after it stay in one column.
  if (!modified) return "-               ";
  const auto seconds = static_cast<std::time_t>(*modified + kSecondsBefore2001);
  std::tm parts{};
  char text[32];
  if (::localtime_r(&seconds, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts) == 0) {
    return "-               ";
  }
  return text;
}

void writeItem(JsonWriter& writer, const HelperFileInfo& item) {
  writer.beginObject();
  writer.key("name");
  writer.string(item.name);
  writer.key("isDirectory");
  writer.boolean(item.isDirectory);
  writer.key("isExecutable");
  writer.boolean(item.isExecutable);
  writer.key("size");
  writer.integer(item.size);
  // JSON has no notation for infinity or NaN, so such a time is left out like an unknown one.
  if (item.modified && std::isfinite(*item.modified)) {
    writer.key("modified");
    // For example, 736260690.5 is written as 1714567890.5.
    writer.number(*item.modified + kSecondsBefore2001);
  }
  writer.endObject();
}

}  // namespace

std::string lines(const std::vector<HelperFileInfo>& items) {
  // The widest size sets the column: with sizes 5 and 1200 the width is 4, and 5 gets three spaces
  // before it. No size is longer than the width, so the unsigned subtraction below cannot wrap.
  std::size_t width = 1;
  for (const auto& item : items)
    width = std::max(width, std::to_string(item.size).size());
  std::string out;
  for (const auto& item : items) {
    const std::string size = std::to_string(item.size);
    out += std::string(width - size.size(), ' ') + size + ' ' + localTime(item.modified) + ' ' +
           item.name;
    if (item.isDirectory) {
      out += '/';
    } else if (item.isExecutable) {
      out += '*';
    }
    out += '\n';
  }
  return out;
}

std::string json(const HelperFileInfo& item) {
  Bytes out;
  JsonWriter writer(out);
  writeItem(writer, item);
  return std::string(textOf(out));
}

std::string json(const std::vector<HelperFileInfo>& items) {
  Bytes out;
  JsonWriter writer(out);
  writer.beginArray();
  for (const auto& item : items)
    writeItem(writer, item);
  writer.endArray();
  return std::string(textOf(out));
}

}  // namespace FileFacts

}  // namespace velmora
