#pragma once

// The remote application configuration of this run, as the shared state holds it. Its parser and
// serialiser live in runtime_config/record.hpp.

#include <cstdint>
#include <map>
#include <string>

namespace taloma::state {

struct SingboxBinaryEntry {
  std::string url;     // https, normalised
  std::string sha256;  // trimmed, as the document spells it
  std::uint64_t sizeBytes = 0;
  bool operator==(const SingboxBinaryEntry&) const = default;
};

struct SingboxTemplateEntry {
  std::string url;
  std::string sha256;
  bool operator==(const SingboxTemplateEntry&) const = default;
};

// Fields in the order the parser checks them; each JSON key is the field's name.
struct RemoteAppConfig {
  std::string homePageUrl;
  std::string apiBaseUrl;
  std::string apiPath;
  std::string apiUserAgent;
  std::string logUpUrl;
  std::string resetPasswordUrl;
  std::string affiliatesUrlPrefix;
  std::map<std::string, SingboxBinaryEntry> singboxBinaries;     // never empty once parsed
  std::map<std::string, SingboxTemplateEntry> singboxTemplates;  // never empty once parsed
  std::string tagPictureDownloadPrefix;
  std::string avatarDownloadPrefix;
  std::string latencyTestUrl;
  std::string checkerJsonPrefix;
  std::string checkerIpLookupUrlPrefix;
  std::string checkerIpv6LookupUrl;
  std::string publicIpLookupUrl;
  std::string discordApplicationId;  // may be empty
  bool operator==(const RemoteAppConfig&) const = default;
};

}  // namespace taloma::state
