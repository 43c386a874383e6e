// Rule-file text of any shape through the reader's loading and section
// readers: every error is a reported one, and what is read is safe to use.
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "apps/kivapp/reconfig/ruleFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pugi::xml_document doc;
  if (!kiv::LoadRuleDocument(reinterpret_cast<const char *>(data), size, doc)) return 0;
  pugi::xml_node root = doc.first_child();
  for (pugi::xml_node section : root.children()) {
    try {
      std::vector<kiv::RegAction> actions;
      kiv::ReadActions(section, actions);
      if (actions.size() > kiv::kRuleListLimit) abort();
      for (const kiv::RegAction &a : actions) {
        for (const kiv::RegChange &c : a.changes) {
          if (!kiv::IsSafeSubkey(c.controlSetKey) || !kiv::IsSafeKeyFileName(c.patchFileName)) abort();
        }
      }
      std::vector<kiv::RegRule> rules;
      kiv::ReadRegReconfigurations(section, rules);
    } catch (const std::exception &) {
      // A refused rule file is a right answer to hostile input.
    }
  }
  return 0;
}
