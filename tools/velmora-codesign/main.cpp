// velmora-codesign: signs program files and checks their signatures (doc/code-signature.md).
//
//   velmora-codesign sign --cert CERT.pem --key KEY.pem [--chain CHAIN.pem] FILE
//       Signs FILE in place (a signature it carries is replaced). CERT.pem's first certificate
//       signs; its other certificates and those of CHAIN.pem go into the signature.
//   velmora-codesign verify [--anchor ANCHORS.pem] [-R REQUIREMENT] FILE
//       Exit 0 when FILE's signature matches its bytes and satisfies REQUIREMENT (by default the
//       one the helper asks of its peers), checked against ANCHORS.pem (by default the anchors
//       built into this program); otherwise exit 1 with one line saying why.
//   velmora-codesign display FILE
//       Shows the signer's team, subject, issuer and validity, and the digest of the signed
//       bytes.
//   velmora-codesign identity --team TEAMID --out DIR [--organization NAME] [--days DAYS]
//       Makes a team's own signing identity in DIR (made if missing): a CA, the trust anchor of
//       a release build (ca.pem, ca.key), and a team certificate it issues whose subject's
//       organizational unit is TEAMID (team.pem, team.key). Overwrites nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TeamIdentity.h"
#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/helperside/CodeSignature.h"
#include "VelmoraOutside/helperside/Pem.h"
#include "VelmoraOutside/helperside/SigningIdentity.h"
#include "VelmoraOutside/helperside/SigningRequirement.h"
#include "VelmoraOutside/helperside/TrustAnchors.h"
#include "VelmoraOutside/platform/DescriptorReads.h"
#include "VelmoraOutside/platform/Eintr.h"
#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

namespace {

constexpr std::string_view kUsage =
    "usage: velmora-codesign sign --cert CERT.pem --key KEY.pem [--chain CHAIN.pem] FILE\n"
    "       velmora-codesign verify [--anchor ANCHORS.pem] [-R REQUIREMENT] FILE\n"
    "       velmora-codesign display FILE\n"
    "       velmora-codesign identity --team TEAMID --out DIR [--organization NAME] [--days "
    "DAYS]\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

int fail(const std::string& message) {
  std::cerr << "velmora-codesign: " << message << "\n";
  return 1;
}

// The whole file, or absent with `error` saying why.
std::optional<Bytes> readFile(const std::string& path, std::string& error) {
  UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode)) {
    error = "cannot read " + path + ": not a regular file";
    return std::nullopt;
  }
  auto bytes = DescriptorReads::readToEnd<Bytes>(fd.get());
  if (!bytes) error = "cannot read " + path + ": " + std::strerror(errno);
  return bytes;
}

std::optional<std::string> readText(const std::string& path, std::string& error) {
  auto bytes = readFile(path, error);
  if (!bytes) return std::nullopt;
  return std::string(textOf(*bytes));
}

// Replaces `path` with `bytes` at once (a new file renamed over it, with its permissions), so
// that a program running from the old file keeps running and nobody sees half a file.
bool replaceFile(const std::string& path, const Bytes& bytes, std::string& error) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string temporary = path + ".signing-XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) {
    error = "cannot write beside " + path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t written = 0;
  bool ok = ::fchmod(fd.get(), status.st_mode & 07777) == 0;
  while (ok && written < bytes.size()) {
    const ssize_t n = retryOnEintr(
        [&] { return ::write(fd.get(), bytes.data() + written, bytes.size() - written); });
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd.get()) == 0;
  ok = ::close(fd.release()) == 0 && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
  }
  return ok;
}

// Options of the form "--name value" (or "-R value"), then exactly one file (or none, for a
// command that takes no file).
struct Arguments {
  std::vector<std::pair<std::string, std::string>> options;
  std::string file;

  std::optional<std::string> option(std::string_view name) const {
    for (const auto& [key, value] : options) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

std::optional<Arguments> parseArguments(int argc, char** argv,
                                        const std::vector<std::string_view>& allowed,
                                        bool takesFile = true) {
  Arguments arguments;
  int i = 2;
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    const std::string_view name = argv[i];
    bool known = false;
    for (auto option : allowed)
      known = known || option == name;
    if (!known || i + 1 >= argc || arguments.option(name)) return std::nullopt;
    arguments.options.emplace_back(name, argv[i + 1]);
  }
  if (!takesFile) return i == argc ? std::optional(arguments) : std::nullopt;
  if (i != argc - 1) return std::nullopt;
  arguments.file = argv[i];
  return arguments;
}

int sign(const Arguments& arguments) {
  const auto certificatePath = arguments.option("--cert");
  const auto keyPath = arguments.option("--key");
  if (!certificatePath || !keyPath) return usage();
  std::string error;

  auto certificateText = readText(*certificatePath, error);
  if (!certificateText) return fail(error);
  auto certificates = Pem::certificates(*certificateText);
  if (!certificates) return fail(*certificatePath + ": no readable PEM certificate in it");
  auto keyText = readText(*keyPath, error);
  if (!keyText) return fail(error);
  KeyOwner key = Pem::privateKey(*keyText);
  if (!key) return fail(*keyPath + ": no readable unencrypted PEM private key in it");

  std::vector<X509Owner> chain;
  for (std::size_t i = 1; i < certificates->size(); ++i)
    chain.push_back(std::move((*certificates)[i]));
  if (auto chainPath = arguments.option("--chain")) {
    auto chainText = readText(*chainPath, error);
    if (!chainText) return fail(error);
    auto more = Pem::certificates(*chainText);
    if (!more) return fail(*chainPath + ": no readable PEM certificate in it");
    for (auto& certificate : *more)
      chain.push_back(std::move(certificate));
  }
  auto identity =
      SigningIdentity::make(std::move(certificates->front()), std::move(key), std::move(chain));
  if (!identity) {
    return fail("the key in " + *keyPath + " does not belong to the certificate in " +
                *certificatePath);
  }

  auto file = readFile(arguments.file, error);
  if (!file) return fail(error);
  auto signedFile = CodeSignature::sign(*file, *identity);
  if (!signedFile) return fail(arguments.file + ": could not be signed");
  if (!replaceFile(arguments.file, *signedFile, error)) return fail(error);
  return 0;
}

// A signed file read whole, cut at its signature; `parts` points into `bytes`, whose buffer a
// move keeps in place.
struct SignedFile {
  Bytes bytes;
  CodeSignature::Parts parts;
  CodeSignature::Envelope envelope;
};

// The signed file at `path`, or absent with `error` saying why.
std::optional<SignedFile> readSigned(const std::string& path, std::string& error) {
  auto bytes = readFile(path, error);
  if (!bytes) return std::nullopt;
  auto parts = CodeSignature::split(*bytes);
  if (!parts) {
    error = path + ": not signed";
    return std::nullopt;
  }
  auto envelope = CodeSignature::Envelope::decode(parts->signature);
  if (!envelope) {
    error = path + ": its signature cannot be read";
    return std::nullopt;
  }
  return SignedFile{std::move(*bytes), *parts, std::move(*envelope)};
}

std::string joined(const std::vector<std::string>& values) {
  std::string text;
  for (const auto& value : values)
    text += (text.empty() ? "" : ", ") + value;
  return text.empty() ? "(none)" : text;
}

int verify(const Arguments& arguments) {
  std::string error;
  std::optional<TrustAnchors> anchors = TrustAnchors::embedded();
  if (auto anchorPath = arguments.option("--anchor")) {
    auto anchorText = readText(*anchorPath, error);
    if (!anchorText) return fail(error);
    anchors = TrustAnchors::fromPem(*anchorText);
    if (!anchors) return fail(*anchorPath + ": no readable PEM certificate in it");
  }
  if (!anchors) return fail("the trust anchors built into this program cannot be read");
  const std::string requirementText =
      arguments.option("-R").value_or(SigningRequirement::forTeam(VelmoraBuild::teamID));
  auto requirement = SigningRequirement::parse(requirementText);
  if (!requirement) return fail("the requirement cannot be parsed: " + requirementText);

  auto file = readSigned(arguments.file, error);
  if (!file) return fail(error);
  const std::string& name = arguments.file;
  const auto* parts = &file->parts;
  auto* envelope = &file->envelope;
  if (!envelope->signs(parts->content)) {
    return fail(name + ": its signature does not match its contents");
  }
  CodeSignature::SignedCode code{envelope->signer()};
  if (auto until = envelope->chainReaches(*anchors)) {
    code.anchored = true;
    code.anchoredUntil = *until;
  }
  if (!requirement->isSatisfiedBy(code)) {
    return fail(name + ": does not satisfy the requirement " + requirementText + " (" +
                (code.anchored ? "" : "the signer's certificate does not lead to the anchor; ") +
                "signer's organizational units: " + joined(code.signer.organizationalUnits) + ")");
  }
  std::cout << name << ": valid and satisfies " << requirementText << "\n";
  return 0;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xf];
  }
  return text;
}

int display(const Arguments& arguments) {
  std::string error;
  auto file = readSigned(arguments.file, error);
  if (!file) return fail(error);
  const std::string& name = arguments.file;
  const auto* parts = &file->parts;
  auto* envelope = &file->envelope;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  if (EVP_Digest(parts->content.data(), parts->content.size(), digest, &digestSize, EVP_sha256(),
                 nullptr) != 1) {
    return fail(name + ": cannot compute its digest");
  }
  const auto& signer = envelope->signer();
  std::cout << "Executable: " << name << "\n"
            << "Team:       " << joined(signer.organizationalUnits) << "\n"
            << "Subject:    " << signer.subject << "\n"
            << "Issuer:     " << signer.issuer << "\n"
            << "Valid:      " << signer.notBefore << " to " << signer.notAfter << "\n"
            << "Digest:     sha256 " << hex(digest, digestSize) << " (" << parts->content.size()
            << " signed bytes)\n"
            << "Signature:  " << parts->signature.size() << " bytes, "
            << (envelope->signs(parts->content) ? "matches the signed bytes"
                                                : "does NOT match the signed bytes")
            << "\n";
  return 0;
}

// Writes `text` to the new file `path` with `mode`: a file there already is left alone (false).
// The text is written beside it first, so that `path` appears whole or not at all.
bool writeNewFile(const std::string& path, const std::string& text, mode_t mode,
                  std::string& error) {
  std::string temporary = path + ".new-XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) {
    error = "cannot write beside " + path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t written = 0;
  bool ok = ::fchmod(fd.get(), mode) == 0;
  while (ok && written < text.size()) {
    const ssize_t n = retryOnEintr(
        [&] { return ::write(fd.get(), text.data() + written, text.size() - written); });
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd.get()) == 0;
  ok = ::close(fd.release()) == 0 && ok;
  // link() fails rather than replace a file that is there.
  ok = ok && ::link(temporary.c_str(), path.c_str()) == 0;
  if (!ok) error = "cannot write " + path + ": " + std::strerror(errno);
  ::unlink(temporary.c_str());
  return ok;
}

int identity(const Arguments& arguments) {
  const auto team = arguments.option("--team");
  const auto out = arguments.option("--out");
  if (!team || !out || out->empty()) return usage();
  const std::string organization = arguments.option("--organization").value_or("Team " + *team);
  int days = 3650;
  if (auto text = arguments.option("--days")) {
    std::size_t end = 0;
    try {
      days = std::stoi(*text, &end);
    } catch (const std::exception&) {
      end = 0;
    }
    if (end == 0 || end != text->size() || days < 1 || days > 36500) {
      return fail("--days: a number of days from 1 to 36500, got " + *text);
    }
  }
  if (!TeamIdentity::isTeamID(*team)) {
    return fail("--team: a team ID is ten upper-case letters or digits, got " + *team);
  }
  if (!TeamIdentity::isOrganization(organization)) {
    return fail("--organization: 1 to 50 bytes of UTF-8 without control characters");
  }

  std::error_code status;
  const std::filesystem::path folder = std::filesystem::absolute(*out, status);
  if (status) return fail("cannot use " + *out + ": " + status.message());
  const std::string names[] = {"ca.pem", "ca.key", "team.pem", "team.key"};
  for (const auto& name : names) {
    if (std::filesystem::symlink_status(folder / name, status).type() !=
        std::filesystem::file_type::not_found) {
      return fail((folder / name).string() + " is there already; nothing was written");
    }
  }
  // The folder holds private keys: only its owner may enter it when it is made here.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot make " + folder.string() + ": " + std::strerror(errno));
  }

  auto made = TeamIdentity::make(*team, organization, days);
  if (!made) return fail("the certificates could not be made");
  const std::pair<const std::string*, mode_t> contents[] = {{&made->authorityPem, 0644},
                                                            {&made->authorityKeyPem, 0600},
                                                            {&made->teamPem, 0644},
                                                            {&made->teamKeyPem, 0600}};
  std::string error;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (!writeNewFile((folder / names[i]).string(), *contents[i].first, contents[i].second,
                      error)) {
      // All four or none: those written already go again.
      for (std::size_t j = 0; j < i; ++j)
        ::unlink((folder / names[j]).c_str());
      return fail(error);
    }
  }
  const std::string dir = folder.string();
  std::cout
      << "Made a signing identity for team " << *team << " in " << dir << ":\n"
      << "  ca.pem    the CA certificate: the trust anchor your helper is built with (public)\n"
      << "  ca.key    the CA's private key: it can issue certificates for any team; keep it "
         "offline\n"
      << "  team.pem  the team's signing certificate (subject OU " << *team << ")\n"
      << "  team.key  its private key: whoever has it signs as your team; keep it secret\n"
      << "Configure a release build with:\n"
      << "  -DVELMORA_TEAM_ID=" << *team << " -DVELMORA_TRUST_ANCHOR=" << dir
      << "/ca.pem -DVELMORA_SIGNING_CERT=" << dir << "/team.pem -DVELMORA_SIGNING_KEY=" << dir
      << "/team.key\n";
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "--help" || command == "-h") {
    std::cout << kUsage;
    return 0;
  }
  std::optional<Arguments> arguments;
  if (command == "sign") {
    arguments = parseArguments(argc, argv, {"--cert", "--key", "--chain"});
    return arguments ? sign(*arguments) : usage();
  }
  if (command == "verify") {
    arguments = parseArguments(argc, argv, {"--anchor", "-R"});
    return arguments ? verify(*arguments) : usage();
  }
  if (command == "display") {
    arguments = parseArguments(argc, argv, {});
    return arguments ? display(*arguments) : usage();
  }
  if (command == "identity") {
    arguments = parseArguments(argc, argv, {"--team", "--out", "--organization", "--days"}, false);
    return arguments ? identity(*arguments) : usage();
  }
  return usage();
}

}  // namespace velmora

int main(int argc, char** argv) {
  return velmora::run(argc, argv);
}
