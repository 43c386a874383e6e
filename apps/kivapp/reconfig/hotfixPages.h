// Pages 9 (service pack) and 10 (hotfixes): whether they are shown, what
// they show, the browse and web buttons, and the checks when they are left.
// Each reads the analysis in files; the installer paths chosen go into it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "apps/kivapp/reconfig/sysFiles.h"
#include "platform/forms/forms.h"

namespace kiv {

bool NeedsServicePack(const ReconfigFilesState &files);
bool NeedsHotfixes(const ReconfigFilesState &files);
// Index (1-based) in the hotfix list of the n-th required record; -1 when
// there are fewer.
int NthRequiredHotfix(const ReconfigFilesState &files, int n);

void ServicePackText(const ReconfigFilesState &files, forms::Label &lblSpLevel, forms::Label &lblOfficialSpName);
void FillHotfixRows(const ReconfigFilesState &files, forms::ControlArray<forms::Label> &lblHotfixKB,
                    forms::ControlArray<forms::Label> &lblHotfixLocation,
                    forms::ControlArray<forms::TextBox> &txtHotfixLocation,
                    forms::ControlArray<forms::CommandButton> &cmdBrowseHotfix,
                    forms::ControlArray<forms::CommandButton> &cmdBrowseHotfixOnWeb);

// The dialog's filter for the service pack: only a file of its name.
std::string ServicePackFilter(const ReconfigFilesState &files);
inline constexpr const char *kHotfixFilter = "*.exe|*.exe";
void BrowseServicePack(const ReconfigFilesState &files, forms::FileDialog &dlgInput, forms::TextBox &txtSpLocation);
void BrowseHotfix(int row, forms::ControlArray<forms::TextBox> &txtHotfixLocation, forms::FileDialog &dlgInput);

// Web help. Only http and https addresses are opened, each as one
// argument of the desktop's opener, and only where there is a display;
// otherwise the address is logged for the operator.
void OpenServicePackPage();
void OpenHotfixArticle(const ReconfigFilesState &files, int row);
// The article's address for a knowledge-base number ("" for a name that
// cannot be part of one).
std::string HotfixArticleAddress(std::string_view kb);
bool IsWebAddress(std::string_view address);
// Opens an address; false when it could not be opened. Tests replace it.
using WebOpener = std::function<bool(const std::string &address)>;
// nullptr restores the desktop's; returns the opener it replaces.
WebOpener SetWebOpenerForTest(WebOpener opener);

bool CheckServicePackPath(ReconfigFilesState &files, forms::TextBox &txtSpLocation, int direction, int backValue);
bool CheckHotfixPaths(ReconfigFilesState &files, forms::ControlArray<forms::TextBox> &txtHotfixLocation,
                      int direction, int backValue);
// Messages carry files.fullVersion as their title.
bool ValidateInstallerPath(const ReconfigFilesState &files, bool strict, forms::TextBox &box,
                           const std::string &expected, const std::string &kind, std::string &path);

}  // namespace kiv
