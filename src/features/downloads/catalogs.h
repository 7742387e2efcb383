#pragma once
// The three small catalogs of the login reply, kept in the session store until the next
// login: the companion tools the program needs, the "Useful Programs" offered for download,
// and the groups of services that the services page switches off and on.
//
// The server owns their content. Names that later become files (program ids, file names,
// the executable inside an archive, extraction targets) are checked where they are used
// (download_paths.h), not here: a bad entry fails its own download, never the whole list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_entry.h"
#include "tweaks/windows_service_helper.h"

namespace vexil::features {

// One companion tool.
struct ClientToolDefinition {
  std::string Id;  // compared ignoring case: "scewin", "powerPlan"
  std::string DownloadUrl;
  std::string FileName;  // under the downloads root (the archive's name when IsZip)
  bool IsZip = false;
  std::optional<std::string> ExtractTarget;  // what shows the tool is there; none: FileName

  bool operator==(const ClientToolDefinition&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct ClientToolsResponse {
  std::vector<ClientToolDefinition> Tools;

  bool operator==(const ClientToolsResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// One "Useful Programs" entry. The page sees only Id, Name, Blurb and the icon address.
struct ProgramDefinition {
  std::string Id;  // the page's key, the cache folder's name, compared exactly
  std::string Name;
  std::string Blurb;
  std::string IconUrl;  // empty: the page's own glyph
  std::string DownloadUrl;
  std::string FileName;
  bool IsZip = false;
  std::optional<std::string> ZipInnerExecutable;  // relative to the program folder, "/" or "\"
  std::string Version;                            // part of the cache key and the icon address
  std::optional<std::string> Sha256;              // hexadecimal, compared ignoring case
  std::optional<std::string> ExpectedSigner;      // the signer's organisation or common name

  bool operator==(const ProgramDefinition&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct ProgramsResponse {
  std::vector<ProgramDefinition> Programs;

  bool operator==(const ProgramsResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// One service of a section.
struct ServiceEntry {
  std::string Name;  // key name under SYSTEM\CurrentControlSet\Services
  std::optional<std::string> DefaultStartup;  // a start type's name or number; see DefaultStartupOf

  bool operator==(const ServiceEntry&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct ServiceSection {
  std::string Id;  // compared exactly: "restorePoints", "vpn", "wifi", ...
  std::vector<ServiceEntry> Services;
  std::vector<std::string> DisableExclusions;  // never disabled, compared exactly

  bool operator==(const ServiceSection&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct ServicesResponse {
  std::vector<ServiceSection> Sections;

  bool operator==(const ServicesResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The first program whose Id equals `id` exactly, or none.
[[nodiscard]] const ProgramDefinition* FindProgram(const std::vector<ProgramDefinition>& programs, std::string_view id);
// The first section whose Id equals `id` exactly, or none.
[[nodiscard]] const ServiceSection* FindSection(const std::vector<ServiceSection>& sections, std::string_view id);

// A service's start type to restore: its DefaultStartup read as a start type's name or its
// number (0 to 4), ignoring case and surrounding white space; Manual for none or anything
// else ("Auto", "7").
[[nodiscard]] tweaks::ServiceStartupType DefaultStartupOf(const ServiceEntry& entry) noexcept;

// The program's icon address for the page: empty without an icon; otherwise the address
// with "v=" and the percent-encoded version appended after "?" (or "&" when it already has
// a query), so that a new version loads a fresh icon. Without a version (a faulty entry)
// the address stays as it is rather than failing the list.
[[nodiscard]] std::string ProgramIconAddress(const ProgramDefinition& program);

}  // namespace vexil::features

VEXIL_JSON_RECORD(vexil::features::ClientToolDefinition, VEXIL_FIELD(Id), VEXIL_FIELD(DownloadUrl),
                  VEXIL_FIELD(FileName), VEXIL_FIELD(IsZip), VEXIL_FIELD(ExtractTarget))
VEXIL_JSON_RECORD(vexil::features::ClientToolsResponse, VEXIL_FIELD(Tools))
VEXIL_JSON_RECORD(vexil::features::ProgramDefinition, VEXIL_FIELD(Id), VEXIL_FIELD(Name), VEXIL_FIELD(Blurb),
                  VEXIL_FIELD(IconUrl), VEXIL_FIELD(DownloadUrl), VEXIL_FIELD(FileName), VEXIL_FIELD(IsZip),
                  VEXIL_FIELD(ZipInnerExecutable), VEXIL_FIELD(Version), VEXIL_FIELD(Sha256),
                  VEXIL_FIELD(ExpectedSigner))
VEXIL_JSON_RECORD(vexil::features::ProgramsResponse, VEXIL_FIELD(Programs))
VEXIL_JSON_RECORD(vexil::features::ServiceEntry, VEXIL_FIELD(Name), VEXIL_FIELD(DefaultStartup))
VEXIL_JSON_RECORD(vexil::features::ServiceSection, VEXIL_FIELD(Id), VEXIL_FIELD(Services),
                  VEXIL_FIELD(DisableExclusions))
VEXIL_JSON_RECORD(vexil::features::ServicesResponse, VEXIL_FIELD(Sections))
