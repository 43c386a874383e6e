// The rule file: registry keys restored for a guest of a given version,
// service pack and hotfix when a trigger file exists in the guest. Its
// sections name the configurations, the actions (key files and the keys
// they replace) and the rules joining the two.
#pragma once

#include <string>
#include <vector>

#include <pugixml.hpp>

#include "apps/kivapp/reconfig/keyLists.h"

namespace kiv {

inline constexpr size_t kRuleListLimit = 100;

struct SystemConfiguration {
  std::string id;
  double version = 0;  // 0: any guest
  std::string servicePack;
  std::string hotfix;
};

struct RegChange {
  std::string controlSetKey;
  std::string patchFileName;
};

struct RegAction {
  std::string id;
  std::vector<RegChange> changes;
};

struct RegRule {
  std::string configurationId;
  std::string actionId;
  std::string triggerFile;
};

// Appends the chosen key items to list. False after a critical message
// (captioned productName) whose second line is optionName & " cannot be
// performed."; list keeps what was appended before the failure.
bool ReconfigureRegistry(double osVersion, int spLevel, const std::string &hotfixList,
                         const std::string &optionName, const std::string &productName,
                         const std::string &guestRoot, const std::string &ruleFile, KeyList &list);

// The readers raise an error (engine::EngineError) for an entry that lacks
// an attribute, a section without entries, a list over kRuleListLimit and
// a change whose key or file name is unsafe.
bool MatchSystemConfigurations(const pugi::xml_node &section, double osVersion, int spLevel,
                               const std::string &hotfixList, std::vector<SystemConfiguration> &configurations);
void ReadActions(const pugi::xml_node &section, std::vector<RegAction> &actions);
void ReadRegChanges(const pugi::xml_node &action, std::vector<RegChange> &changes);
void ReadRegReconfigurations(const pugi::xml_node &section, std::vector<RegRule> &rules);
bool AppendRegUpdates(const std::string &actionId, const std::vector<RegAction> &actions,
                      const std::string &dataDir, KeyList &list);
// The first top-level element named parentName, then its first child
// element named childName (base names, ignoring case). False after a
// critical message naming the missing node.
bool FindChildNode(const std::string &parentName, const std::string &childName, const pugi::xml_document &doc,
                   pugi::xml_node &node);

// Loads the rule file's text into doc: well-formed XML without a document
// type declaration, entity references only the predefined and character
// ones (decoded here). Nothing is fetched. False when it is not such a file.
bool LoadRuleDocument(const char *data, size_t size, pugi::xml_document &doc);

}  // namespace kiv
