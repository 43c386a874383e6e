/*
 * Reads the registry rule file and turns it into key items. LoadRuleDocument parses the text and
 * decodes its references in place, FindChildNode finds each of the three sections below the root
 * element, and the readers turn entries into SystemConfiguration, RegAction and RegRule values.
 * ReconfigureRegistry runs them in order: configurations are matched first, and when none fits the
 * guest nothing else is read. Then actions and rules are read, and each rule whose configuration
 * matched and whose trigger file exists in the guest appends its action's changes to the list.
 * Reader errors are thrown as engine::EngineError and caught only in ReconfigureRegistry.
 */
#include "apps/kivapp/reconfig/ruleFile.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "apps/kivapp/kivUtils/kivUtils.h"
#include "os/backupStream.h"

namespace kiv {

namespace {

// Source name given to every error RuleThrow raises.
constexpr const char *kRuleSource = "modReconfigureReg";
constexpr const char *kDataFileName = "Registry Reconfiguration data file";

// Every reader's error goes through here, so each one surfaces as an invalid-argument
// engine::EngineError that ReconfigureRegistry catches.
[[noreturn]] void RuleThrow(const std::string &description) {
  throw engine::EngineError(engine::kEngineErrInvalidArgument, kRuleSource, description);
}

// Compares only the part after the last colon, ignoring case, so a prefixed name such as
// ns:Actions matches "actions".
bool RuleNameIs(const pugi::xml_node &node, const std::string &name) {
  const char *full = node.name();
  const char *colon = strrchr(full, ':');
  return strcasecmp(colon != nullptr ? colon + 1 : full, name.c_str()) == 0;
}

// The entries of a section: its child elements only (text and comments
// between them are not entries), at most kRuleListLimit, at least one.
std::vector<pugi::xml_node> RuleEntries(const pugi::xml_node &section, const char *what) {
  std::vector<pugi::xml_node> entries;
  for (pugi::xml_node child : section.children()) {
    if (child.type() != pugi::node_element) continue;
    // The check comes before the push, so exactly kRuleListLimit entries are allowed and the error
    // is raised on the entry after the last allowed one.
    if (entries.size() == kRuleListLimit)
      RuleThrow(std::string(what) + " holds more than " + std::to_string(kRuleListLimit) + " entries");
    entries.push_back(child);
  }
  if (entries.empty()) RuleThrow(std::string(what) + " holds no entries");
  return entries;
}

std::string RuleAttribute(const pugi::xml_node &entry, const char *name) {
  pugi::xml_attribute a = entry.attribute(name);
  if (!a) RuleThrow(std::string("An entry <") + entry.name() + "> has no attribute " + name);
  return a.value();
}

// A code point as UTF-8, through the platform's one converter.
void RuleAppendUtf8(std::string &out, uint32_t c) {
  // Builds the UTF-16LE bytes, low byte first. A code point above 0xFFFF becomes a surrogate pair:
  // U+1F600 minus 0x10000 is 0xF600, giving 0xD800+0x3D and 0xDC00+0x200. Callers pass only code
  // points that RuleDecode has checked.
  std::string utf16;
  const auto unit = [&](uint32_t u) {
    utf16 += static_cast<char>(u & 0xFF);
    utf16 += static_cast<char>(u >> 8);
  };
  if (c < 0x10000) {
    unit(c);
  } else {
    unit(0xD800 + ((c - 0x10000) >> 10));
    unit(0xDC00 + ((c - 0x10000) & 0x3FF));
  }
  std::string utf8;
  plat::Utf16LeToUtf8(utf16, &utf8);
  out += utf8;
}

// Decodes the predefined and character references of raw text; false for
// any other reference (an entity the file would have to declare) or a bare '&'.
bool RuleDecode(const char *raw, std::string *out) {
  out->clear();
  for (const char *p = raw; *p != '\0'; ++p) {
    if (*p != '&') {
      *out += *p;
      continue;
    }
    const char *semi = p + 1;
    while (*semi != '\0' && *semi != ';' && semi - p < 12) ++semi;
    if (*semi != ';') return false;
    std::string_view ref(p + 1, static_cast<size_t>(semi - p - 1));
    if (ref == "amp") *out += '&';
    else if (ref == "lt") *out += '<';
    else if (ref == "gt") *out += '>';
    else if (ref == "quot") *out += '"';
    else if (ref == "apos") *out += '\'';
    else if (ref.size() >= 2 && ref[0] == '#') {
      // Only a lower-case x marks hex. In "&#X41;" the digits are "X41", which fail the decimal
      // check.
      const bool hex = ref[1] == 'x';
      std::string digits(ref.substr(hex ? 2 : 1));
      if (digits.empty() || digits.size() > 8 ||
          digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return false;
      unsigned long c = strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
      // Zero, surrogate code points and values past U+10FFFF are refused. The eight-digit cap
      // keeps strtoul well inside its range.
      if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return false;
      RuleAppendUtf8(*out, static_cast<uint32_t>(c));
    } else {
      return false;
    }
    // Moves to the ';'; the loop's ++p then resumes after it.
    p = semi;
  }
  return true;
}

// A rule file is four levels deep; far deeper nesting is not one, and the
// walk stays shallow.
constexpr int kRuleMaxDepth = 64;

// Walks every level, decoding text nodes and attribute values in place; CDATA and other node kinds
// stay as parsed. Any refusal, including a failed set_value or nesting past kRuleMaxDepth, rejects
// the whole document, and the depth limit also bounds the recursion.
bool RuleCheckTree(pugi::xml_node node, int depth) {
  if (depth > kRuleMaxDepth) return false;
  std::string decoded;
  for (pugi::xml_node child : node.children()) {
    switch (child.type()) {
      case pugi::node_doctype:
        return false;  // entity declarations are not taken, so none is allowed
      case pugi::node_pcdata:
        if (!RuleDecode(child.value(), &decoded) || !child.set_value(decoded.c_str())) return false;
        break;
      case pugi::node_element:
        for (pugi::xml_attribute a : child.attributes()) {
          if (!RuleDecode(a.value(), &decoded) || !a.set_value(decoded.c_str())) return false;
        }
        if (!RuleCheckTree(child, depth + 1)) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

// ServicePack as a number ("4", "4.0"); anything else is an error of the file.
double RuleNumber(const std::string &text) {
  // errno is cleared first so that a range error from this strtod call can be told apart from an
  // earlier value.
  errno = 0;
  char *end = nullptr;
  double v = strtod(text.c_str(), &end);
  while (end != nullptr && *end == ' ') ++end;
  if (end == text.c_str() || *end != '\0' || errno != 0 || !std::isfinite(v))
    RuleThrow("ServicePack is not a number: " + text);
  return v;
}

bool RuleContainsNoCase(const std::string &text, const std::string &part) {
  // An empty part is contained in any text, so an entry with an empty HotFix needs no hotfix.
  if (part.empty()) return true;
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (strncasecmp(text.c_str() + i, part.c_str(), part.size()) == 0) return true;
  }
  return false;
}

}  // namespace

bool LoadRuleDocument(const char *data, size_t size, pugi::xml_document &doc) {
  // Escapes are decoded by RuleCheckTree, which refuses the references
  // that only a document type declaration could define.
  const unsigned options = pugi::parse_cdata | pugi::parse_wconv_attribute | pugi::parse_eol |
                           pugi::parse_doctype | pugi::parse_declaration | pugi::parse_pi |
                           pugi::parse_comments;
  // parse_doctype keeps any declaration as a node so RuleCheckTree can see it and refuse it. A
  // parse error and a refusal both give false.
  pugi::xml_parse_result r = doc.load_buffer(data, size, options);
  return r.status == pugi::status_ok && RuleCheckTree(doc, 0);
}

bool FindChildNode(const std::string &parentName, const std::string &childName, const pugi::xml_document &doc,
                   pugi::xml_node &node) {
  pugi::xml_node parent;
  // Only the first top-level element with the parent name is searched; a second element of that
  // name is never looked at.
  for (pugi::xml_node top : doc.children()) {
    if (top.type() == pugi::node_element && RuleNameIs(top, parentName)) {
      parent = top;
      break;
    }
  }
  if (!parent) {
    MsgBox("Could not find " + parentName + " node!", kMbCritical);
    return false;
  }
  for (pugi::xml_node child : parent.children()) {
    if (child.type() == pugi::node_element && RuleNameIs(child, childName)) {
      node = child;
      return true;
    }
  }
  MsgBox("Could not find " + childName + " node!", kMbCritical);
  return false;
}

bool MatchSystemConfigurations(const pugi::xml_node &section, double osVersion, int spLevel,
                               const std::string &hotfixList, std::vector<SystemConfiguration> &configurations) {
  configurations.clear();
  // RuleEntries throws when the section is empty or too long, so a malformed section ends in an
  // exception rather than false.
  for (const pugi::xml_node &entry : RuleEntries(section, "SystemConfigurations")) {
    SystemConfiguration c;
    c.id = RuleAttribute(entry, "SystemConfigurationId");
    std::string version = RuleAttribute(entry, "OSVersion");
    c.servicePack = RuleAttribute(entry, "ServicePack");
    c.hotfix = RuleAttribute(entry, "HotFix");
    // An empty OSVersion makes version 0, which matches any guest without looking at ServicePack
    // or HotFix.
    c.version = version.empty() ? 0 : VersionToNumber(version);
    bool match = c.version == 0;
    // Otherwise the version must equal osVersion. An empty ServicePack then matches any level; a
    // non-empty one must equal spLevel, and its HotFix must occur in hotfixList ignoring case:
    // "q123" is found in "Q999,Q123". RuleNumber runs, and can throw, only for entries whose
    // version matched.
    if (!match && std::fabs(c.version - osVersion) < 1e-9) {
      match = c.servicePack.empty() ||
              (RuleNumber(c.servicePack) == spLevel && RuleContainsNoCase(hotfixList, c.hotfix));
    }
    if (match) configurations.push_back(std::move(c));
  }
  return !configurations.empty();
}

void ReadRegChanges(const pugi::xml_node &action, std::vector<RegChange> &changes) {
  changes.clear();
  for (const pugi::xml_node &entry : RuleEntries(action, "An action")) {
    RegChange c;
    c.controlSetKey = RuleAttribute(entry, "ControlSetKey");
    c.patchFileName = RuleAttribute(entry, "PatchFileName");
    // An empty key would replace the whole control set; a file name with
    // ".." would leave the installation folder.
    if (!IsSafeSubkey(c.controlSetKey)) RuleThrow("ControlSetKey is not a key below the control set: " + c.controlSetKey);
    if (!IsSafeKeyFileName(c.patchFileName))
      RuleThrow("PatchFileName is not a file of the installation folder: " + c.patchFileName);
    changes.push_back(std::move(c));
  }
}

void ReadActions(const pugi::xml_node &section, std::vector<RegAction> &actions) {
  actions.clear();
  for (const pugi::xml_node &entry : RuleEntries(section, "Actions")) {
    RegAction a;
    a.id = RuleAttribute(entry, "ActionId");
    ReadRegChanges(entry, a.changes);
    actions.push_back(std::move(a));
  }
}

void ReadRegReconfigurations(const pugi::xml_node &section, std::vector<RegRule> &rules) {
  rules.clear();
  for (const pugi::xml_node &entry : RuleEntries(section, "RegReconfigurations")) {
    RegRule r;
    r.actionId = RuleAttribute(entry, "ActionId");
    r.configurationId = RuleAttribute(entry, "SystemConfigurationId");
    r.triggerFile = RuleAttribute(entry, "TriggerFile");
    rules.push_back(std::move(r));
  }
}

bool AppendRegUpdates(const std::string &actionId, const std::vector<RegAction> &actions,
                      const std::string &dataDir, KeyList &list) {
  for (const RegAction &a : actions) {
    if (a.id != actionId) continue;
    // Each path is the patch file name joined to dataDir with a backslash, appended in the
    // action's order. Only the first action with the id is used, so a later one with the same id
    // is ignored.
    for (const RegChange &c : a.changes) list.push_back({dataDir + "\\" + c.patchFileName, c.controlSetKey});
    return true;
  }
  // No action has the id; the caller treats this as an error of the file.
  return false;
}

bool ReconfigureRegistry(double osVersion, int spLevel, const std::string &hotfixList,
                         const std::string &optionName, const std::string &productName,
                         const std::string &guestRoot, const std::string &ruleFile, KeyList &list) {
  // Stays the initial text unless a known failure replaces it. finish tests for "unexpected" so
  // that the error source and description are added only for caught exceptions, since no known
  // failure text contains that word.
  std::string failure = "An unexpected error occurred in modReconfigureReg.";
  std::string errorSource, errorDescription;
  const auto finish = [&]() {
    if (RuleContainsNoCase(failure, "unexpected"))
      failure += "\r\nErr.Source: " + errorSource + ", Err.Description: " + errorDescription;
    MsgBox(failure + "\r\n" + optionName + " cannot be performed.", kMbCritical, productName);
    return false;
  };
  try {
    // Read as raw bytes, so pugixml sees the file's own encoding and line ends.
    std::ifstream in(ruleFile, std::ios::binary);
    if (!in) {
      failure = std::string("The ") + kDataFileName + " could not be found.";
      return finish();
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    pugi::xml_document doc;
    if (!LoadRuleDocument(text.data(), text.size(), doc)) {
      failure = std::string("The ") + kDataFileName + " could not be parsed. ";
      return finish();
    }
    const std::string root = "SpecificReconfigurationDataStore";
    const auto section = [&](const char *name, pugi::xml_node &node) {
      if (FindChildNode(root, name, doc, node)) return true;
      failure = std::string("Error finding ") + name + " in the " + kDataFileName;
      return false;
    };
    pugi::xml_node node;
    if (!section("SystemConfigurations", node)) return finish();
    std::vector<SystemConfiguration> configurations;
    // No configuration fits this guest, so there is nothing to restore. This counts as success,
    // and the Actions and RegReconfigurations sections are never looked up.
    if (!MatchSystemConfigurations(node, osVersion, spLevel, hotfixList, configurations)) return true;
    if (!section("Actions", node)) return finish();
    std::vector<RegAction> actions;
    // All actions are read before any rule is applied. An unsafe key or file name in any action
    // therefore aborts the run, even in an action that no rule uses.
    ReadActions(node, actions);
    if (!section("RegReconfigurations", node)) return finish();
    std::vector<RegRule> rules;
    ReadRegReconfigurations(node, rules);
    const std::string dataDir = DataDirForOS(osVersion);
    for (const RegRule &rule : rules) {
      bool known = false;
      // known becomes true when any matched configuration carries the rule's configuration id.
      for (const SystemConfiguration &c : configurations) known = known || c.id == rule.configurationId;
      // The trigger file is looked up below the guest folder only.
      if (!known || rule.triggerFile.empty() || GuestFilePath(guestRoot, rule.triggerFile).empty()) continue;
      // A rule naming an unknown action stops the run, and the message gives that action's id.
      if (!AppendRegUpdates(rule.actionId, actions, dataDir, list)) {
        failure = "Error getting registry update from Action: " + rule.actionId;
        return finish();
      }
    }
    return true;
  } catch (const std::exception &e) {
    errorSource = ErrorSource(e);
    errorDescription = ErrorDescription(e);
    return finish();
  }
}

}  // namespace kiv
