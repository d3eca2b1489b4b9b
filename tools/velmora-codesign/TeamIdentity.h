// TeamIdentity: a team's own signing identity, made from nothing: a certificate authority (the
// trust anchor a release build embeds) and a code-signing certificate it issues whose subject's
// organizational unit is the team ID, each with its new private key (EC P-256).
//
//   auto identity = TeamIdentity::make("ABCDE12345", "Example Ltd", 3650);
//   if (!identity) ...;  // a team ID or organization that cannot be, or OpenSSL failed
//   write(identity->authorityPem) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

namespace TeamIdentity {

// The four parts, each as PEM text; the keys are not encrypted.
struct Made {
  std::string authorityPem;     // the CA certificate (self-signed): the trust anchor
  std::string authorityKeyPem;  // its private key: it can issue certificates for any team
  std::string teamPem;          // the team's code-signing certificate, issued by the CA
  std::string teamKeyPem;       // its private key: what signs programs
};

// Whether `teamID` is a team ID: ten upper-case letters or digits.
bool isTeamID(std::string_view teamID);

// Whether `organization` can name the team in its certificates: 1 to 50 bytes of UTF-8, no
// control characters.
bool isOrganization(std::string_view organization);

// A new CA ("O=<organization>, CN=<organization> CA") and a team certificate issued by it
// ("O=<organization>, OU=<teamID>, CN=<organization>: <teamID>"; key usage digital signature,
// extended key usage code signing), both valid from now for `days` days. Absent when `teamID`
// or `organization` cannot be, `days` is not 1 to 36,500, or OpenSSL fails.
std::optional<Made> make(std::string_view teamID, std::string_view organization, int days);

}  // namespace TeamIdentity

}  // namespace velmora
