/*
 * Remembers anchored code signatures by the identity of the program file, so that a later start of
 * the same helper can reuse them. open() loads one JSON file into a map, recall() answers from the
 * map alone, and keep() changes the map and rewrites the whole file. Expiry is checked both on
 * loading and on recall, since an entry can run out while the helper is running. keep() takes the
 * writers' lock before the map's; recall() needs only the latter.
 */
#include "VelmoraOutside/helperside/KeptVerifications.h"

#include <simdjson.h>

#include <cstdint>
#include <ctime>
#include <mutex>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/messages/JsonWriter.h"
#include "VelmoraOutside/platform/Path.h"
#include "VelmoraOutside/platform/PrivateFolder.h"

namespace velmora {

namespace {

using Kept = std::map<FileSystem::FileIdentity, CodeSignature::SignedCode>;
using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// Far more than `capacity` entries take.
constexpr std::size_t kMaxFileSize = 256 * 1024;

// Serializes the writers of every folder, so that the last file written holds the last state.
std::mutex writing;

// Writes the identity as seven bare numbers, so their order must match the one read() assigns them
// in. Device and file number are unsigned and pass through a signed value: the largest 64-bit
// number is written as -1 and cast back to itself on reading.
void write(JsonWriter& json, const FileSystem::FileIdentity& identity) {
  json.beginArray();
  for (const std::int64_t number :
       {static_cast<std::int64_t>(identity.device), static_cast<std::int64_t>(identity.number),
        identity.size, identity.modifiedSeconds, identity.modifiedNanoseconds,
        identity.changedSeconds, identity.changedNanoseconds}) {
    json.integer(number);
  }
  json.endArray();
}

void write(JsonWriter& json, std::string_view name, std::string_view text) {
  json.key(name);
  json.string(text);
}

// The file's text; absent when a signer's text is not well-formed UTF-8, which JSON would not
// give back as it was.
std::optional<Bytes> encode(const FileSystem::FileIdentity& helper, const Kept& kept) {
  Bytes text;
  JsonWriter json(text);
  json.beginObject();
  // The whole file is tied to the helper's own identity, which decode() compares before it looks
  // at a program.
  json.key("helper");
  write(json, helper);
  json.key("programs");
  json.beginArray();
  for (const auto& [program, code] : kept) {
    json.beginObject();
    json.key("file");
    write(json, program);
    json.key("until");
    json.integer(code.anchoredUntil);
    write(json, "subject", code.signer.subject);
    write(json, "issuer", code.signer.issuer);
    json.key("units");
    json.beginArray();
    for (const auto& unit : code.signer.organizationalUnits)
      json.string(unit);
    json.endArray();
    write(json, "notBefore", code.signer.notBefore);
    write(json, "notAfter", code.signer.notAfter);
    json.endObject();
  }
  json.endArray();
  json.endObject();
  if (json.replacedIllFormed()) return std::nullopt;
  return text;
}

bool read(element value, FileSystem::FileIdentity& identity) {
  array numbers;
  // The count must be exactly seven before the loop runs, because the loop stores into n without
  // checking the index again.
  if (value.get_array().get(numbers) != simdjson::SUCCESS || numbers.size() != 7) return false;
  std::int64_t n[7] = {};
  std::size_t at = 0;
  for (element number : numbers) {
    if (number.get_int64().get(n[at++]) != simdjson::SUCCESS) return false;
  }
  identity = {.device = static_cast<std::uint64_t>(n[0]),
              .number = static_cast<std::uint64_t>(n[1]),
              .size = n[2],
              .modifiedSeconds = n[3],
              .modifiedNanoseconds = n[4],
              .changedSeconds = n[5],
              .changedNanoseconds = n[6]};
  return true;
}

bool read(const object& entry, std::string_view name, std::string& text) {
  std::string_view value;
  if (entry[name].get_string().get(value) != simdjson::SUCCESS) return false;
  // The view points into the parser's memory, which ends with decode(), so the text is copied.
  text.assign(value);
  return true;
}

// May leave `code` partly filled when it returns false; decode() then drops it with everything
// else.
bool read(const object& entry, CodeSignature::SignedCode& code) {
  std::int64_t until = 0;
  array units;
  if (entry["until"].get_int64().get(until) != simdjson::SUCCESS ||
      !read(entry, "subject", code.signer.subject) || !read(entry, "issuer", code.signer.issuer) ||
      entry["units"].get_array().get(units) != simdjson::SUCCESS ||
      !read(entry, "notBefore", code.signer.notBefore) ||
      !read(entry, "notAfter", code.signer.notAfter)) {
    return false;
  }
  for (element unit : units) {
    std::string_view text;
    if (unit.get_string().get(text) != simdjson::SUCCESS) return false;
    code.signer.organizationalUnits.emplace_back(text);
  }
  // The file does not store this flag: keep() accepts only anchored code, so each entry written
  // had it set.
  code.anchored = true;
  code.anchoredUntil = static_cast<std::time_t>(until);
  return true;
}

// What `text` keeps for `helper` and is still valid; nothing when it is not wholly a file of
// ours or was kept by another helper program.
Kept decode(const Bytes& text, const FileSystem::FileIdentity& helper) {
  if (text.empty()) return {};
  simdjson::dom::parser parser;
  object root;
  array programs;
  element keptByValue;
  FileSystem::FileIdentity keptBy;
  // The conditions run left to right, each using what the one before it filled in. A helper whose
  // file was replaced or modified has another identity, so nothing kept by its predecessor is
  // taken over.
  if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS ||
      root["helper"].get(keptByValue) != simdjson::SUCCESS || !read(keptByValue, keptBy) ||
      keptBy != helper || root["programs"].get_array().get(programs) != simdjson::SUCCESS) {
    return {};
  }
  Kept kept;
  const std::time_t now = std::time(nullptr);
  for (element value : programs) {
    object entry;
    element file;
    FileSystem::FileIdentity program;
    CodeSignature::SignedCode code;
    if (value.get_object().get(entry) != simdjson::SUCCESS ||
        entry["file"].get(file) != simdjson::SUCCESS || !read(file, program) ||
        !read(entry, code)) {
      // One malformed entry discards the entries already read as well, so a damaged file counts as
      // no file.
      return {};
    }
    // Expired entries and those beyond the capacity are skipped without rejecting the file. Of two
    // entries for the same program, the later one wins while there is room.
    if (now < code.anchoredUntil && kept.size() < KeptVerifications::capacity) {
      kept.insert_or_assign(program, code);
    }
  }
  return kept;
}

}  // namespace

std::string KeptVerifications::folderIn(const std::string& runtimeFolder) {
  return Path::joined(runtimeFolder, VelmoraBuild::helperBundleID);
}

std::unique_ptr<KeptVerifications> KeptVerifications::open(const std::string& folderPath,
                                                           const FileSystem::FileIdentity& helper) {
  UniqueFd folder = PrivateFolder::open(folderPath);
  if (!folder) return nullptr;
  // Only a folder that cannot be opened makes open() fail; without readable text the map starts
  // empty. The read must come before the folder is moved into the new object.
  const auto text = PrivateFolder::read(folder.get(), fileName, kMaxFileSize);
  return std::make_unique<KeptVerifications>(std::move(folder), helper,
                                             text ? decode(*text, helper) : Kept{});
}

std::optional<CodeSignature::SignedCode> KeptVerifications::recall(
    const FileSystem::FileIdentity& program) {
  // Gives back a copy, since another thread may erase or replace the entry once the map's lock is
  // released.
  return kept_.with([&](Kept& kept) -> std::optional<CodeSignature::SignedCode> {
    const auto found = kept.find(program);
    if (found == kept.end()) return std::nullopt;
    if (std::time(nullptr) < found->second.anchoredUntil) return found->second;
    // An entry whose time equals the present second is already expired. It leaves the map here but
    // stays in the file until keep() next writes it.
    kept.erase(found);
    return std::nullopt;
  });
}

bool KeptVerifications::empty() {
  return kept_.with([](const Kept& kept) { return kept.empty(); });
}

void KeptVerifications::keep(const FileSystem::FileIdentity& program,
                             const CodeSignature::SignedCode& code) {
  if (!code.anchored) return;
  // Held from the change to the map until the file is replaced. Otherwise one thread could encode
  // the map with program A, a second add B and write both, and the first then write its older
  // text, losing B. The map's lock is released before the writing, so recall() does not wait for
  // the disk.
  std::lock_guard turn(writing);
  const auto text = kept_.with([&](Kept& kept) -> std::optional<Bytes> {
    // Replacing an entry for a known program does not grow the map, so a full map makes room only
    // for a new one.
    if (kept.size() >= capacity && !kept.contains(program)) {
      const std::time_t now = std::time(nullptr);
      std::erase_if(kept, [&](const auto& entry) { return entry.second.anchoredUntil <= now; });
      // If no entry has expired, all are dropped, which costs their programs a new verification
      // but keeps the map within its capacity.
      if (kept.size() >= capacity) kept.clear();
    }
    kept.insert_or_assign(program, code);
    auto encoded = encode(helper_, kept);
    // Only the new entry can be the cause: the others were parsed from the file or passed this
    // same check when they were added. Left in, it would make every later encoding fail too.
    if (!encoded) kept.erase(program);  // kept by no start rather than given back changed
    return encoded;
  });
  // Without text the file stays as last written.
  if (text) PrivateFolder::replace(folder_.get(), fileName, *text);
}

}  // namespace velmora
