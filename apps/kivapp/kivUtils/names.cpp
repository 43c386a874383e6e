// Names of Windows versions, computer configurations and target products.
#include <cmath>
#include <iterator>

#include "apps/kivapp/kivUtils/kivUtils.h"

namespace kiv {
namespace {

// The same tolerant version comparison as in instructions.cpp, local to this file.
bool Is(double version, double value) { return std::fabs(version - value) < 1e-9; }

}  // namespace

// Any version other than 4.0, 5.0, 5.1 or 5.2, such as 6.0, gets the placeholder name.
std::string OSDisplayName(double version) {
  if (Is(version, 4.0)) return "Windows NT 4.0";
  if (Is(version, 5.0)) return "Windows 2000";
  if (Is(version, 5.1)) return "Windows XP";
  if (Is(version, 5.2)) return "Windows Server 2003";
  return "(Unknown operating system)";
}

// Only halKind 0, 2, 3 and 4 have names; every other value, 1 included, gets the placeholder.
std::string ComputerTypeName(int halKind) {
  switch (halKind) {
    case 0: return "Standard PC or non-ACPI PC";
    case 2: return "Advanced Configuration and Power Interface (ACPI) PC";
    case 3: return "ACPI Uniprocessor PC";
    case 4: return "ACPI Multiprocessor PC";
    default: return "(Unknown computer type)";
  }
}

namespace {

// The rows must stay in TargetProduct order, because lookups use the product value as the array
// index.
constexpr TargetProductRow kTargetProducts[] = {
    {kBenlow20, "Benlow 2.0.0 to 2.5.1", "Ravlen Benlow 2.0.0 or 2.5.1", false, true},
    {kBenlow252, "Benlow 2.5.2 or 3.x", "Ravlen Benlow 2.5.2 or higher", false, false},
    {kYolServer10OneVcpu, "Yol Server 1.0.x (1 VPCU)", "Ravlen Yol Server 1.0.x with 1 VCPU", false, true},
    {kYolServer10TwoVcpus, "Yol Server 1.0.x (2 VCPUs)", "Ravlen Yol Server 1.0.x with 2 VCPUs", true, true},
    {kYolServer11OneVcpu, "Yol Server 1.1.x or 1.5.x (1 VCPU)", "Ravlen Yol Server 1.1.x with 1 VCPU", false, false},
    {kYolServer11TwoVcpus, "Yol Server 1.1.x or 1.5.x (2 VCPUs)", "Ravlen Yol Server 1.1.x with 2 VCPUs", true,
     false},
    {kHuxServer50, "Hux Server 5.0 or higher", "Ravlen Hux Server 5.0 or higher", false, false},
};

// A product is its row's index.
constexpr bool RowsInOrder() {
  // Every row's product must equal its position, so TargetProductOf can index the array directly.
  for (size_t i = 0; i < std::size(kTargetProducts); ++i) {
    if (kTargetProducts[i].product != static_cast<int>(i)) return false;
  }
  return true;
}
static_assert(RowsInOrder());

// Values outside 0..6, such as -1 or 7, give nullptr, which the callers turn into "(Unknown
// product)" or false.
const TargetProductRow *TargetProductOf(int product) {
  if (product < 0 || product >= static_cast<int>(std::size(kTargetProducts))) return nullptr;
  return &kTargetProducts[product];
}

}  // namespace

std::span<const TargetProductRow> TargetProducts() { return kTargetProducts; }

std::string TargetProductName(int product) {
  const TargetProductRow *row = TargetProductOf(product);
  return row != nullptr ? row->name : "(Unknown product)";
}

bool IsTwoVcpuTarget(int product) {
  const TargetProductRow *row = TargetProductOf(product);
  return row != nullptr && row->twoVcpus;
}

bool IsEarlyTarget(int product) {
  const TargetProductRow *row = TargetProductOf(product);
  return row != nullptr && row->early;
}

// The pair must first pass OSNameOfVersion with halKind 0. After that, only NT 4.0 service packs
// 3–6 and Windows 2000 service packs 1–4 have a file name. On false, fileName is left as it was.
bool ServicePackInstallerName(double version, int servicePack, std::string &fileName) {
  std::string unused;
  if (!OSNameOfVersion(version, servicePack, 0, unused)) return false;
  const char *name = nullptr;
  if (Is(version, 4.0)) {
    switch (servicePack) {
      case 3: name = "Nt4Sp3_i.exe"; break;
      case 4: name = "Sp4i386.exe"; break;
      case 5: name = "Sp5i386.exe"; break;
      case 6: name = "Sp6i386.exe"; break;
    }
  } else if (Is(version, 5.0)) {
    switch (servicePack) {
      case 1: name = "sp1network.exe"; break;
      case 2: name = "w2ksp2.exe"; break;
      case 3: name = "w2ksp3.exe"; break;
      case 4: name = "W2KSP4_EN.EXE"; break;
    }
  }
  if (!name) return false;
  fileName = name;
  return true;
}

// Empty when the program's own path is unknown; otherwise the engine's locator reads the
// ProductName version string of that file.
std::string GetFileProductName() {
  std::string path = AppPath();
  if (path.empty()) return "";
  return NewLocator()->GetFileVersionString(path, "ProductName");
}

}  // namespace kiv
