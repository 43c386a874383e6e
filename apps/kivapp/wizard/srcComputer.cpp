/*
 * Checks the source computer's address and port, connects through the engine's locator and reads
 * its disk list into srcDisks, then fills the disks grid from that list. FromSrcComputer forwards
 * to FromNetworkComputer, which replaces srcDisks only after every disk's device name, model and
 * size pass the checks here. ToSrcDisks only reads srcDisks, so it shows whatever the last
 * successful connect stored.
 */
#include "apps/kivapp/wizard/srcComputer.h"

#include <algorithm>
#include <cctype>

namespace kiv {

// Five characters at most keeps v at or below 99999 before the range check, so it cannot overflow;
// "0" and "65536" fail, and leading zeros pass ("00080" gives 80).
bool ParsePortNumber(std::string_view text, long &port) {
  if (text.empty() || text.size() > 5) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return false;
  port = v;
  return true;
}

// Splits on dots: each label is 1 to 63 characters and starts and ends with neither a hyphen nor a
// dot. "a..b" fails at the empty label between the dots.
bool IsValidHostName(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  size_t labelStart = 0;
  // Running i up to size() treats the end of the string as a final dot, so the last label gets the
  // same checks.
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      const std::string_view label = host.substr(labelStart, i - labelStart);
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
      labelStart = i + 1;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (!std::isalnum(c) && c != '-') return false;
  }
  return true;  // an IPv4 address is such a name too
}

// At least two characters, so "/" alone fails; "//" and ".." are refused anywhere in the name.
bool IsValidRemoteDeviceName(std::string_view name) {
  if (name.size() < 2 || name.size() > 255 || name.front() != '/') return false;
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '/';
  });
}

namespace {

bool SrcComputerHasControlChars(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

}  // namespace

bool FromNetworkComputer(WizardState &s, int nDirection, const std::string &host,
                         const std::string &portText,
                         const std::function<WaitWindow *()> &openWait) {
  // Going back skips every check and keeps srcDisks as it is.
  if (nDirection == DIR_BACK) return true;
  if (host.empty() || !IsValidHostName(host)) {
    MsgBox("You must enter a valid IP address or hostname", kMbCritical);
    return false;
  }
  long port = 0;
  if (!ParsePortNumber(portText, port)) {
    MsgBox("You must enter a valid port number", kMbCritical);
    return false;
  }
  // The wait window opens only after both checks pass; DoEvents lets it paint before the connect
  // blocks.
  WaitWindow *wait = openWait ? openWait() : nullptr;
  if (wait) wait->SetDescription("Attempting to connect to source computer ...");
  DoEvents();
  std::shared_ptr<engine::IKseRemoteDiskList> disks;
  long count = 0;
  std::vector<clsDisk> list;
  bool connected = true;
  try {
    disks = NewLocator()->ConnectComputer(host, port)->Disks();
    count = disks->Count();
    // The remote list is numbered from 1 and the stored number from 0: Item(1) becomes disk number
    // 0.
    for (long i = 1; i <= count; ++i) {
      auto d = disks->Item(i);
      clsDisk c;
      c.number = i - 1;
      c.sizeInMB = d->SizeMB();
      c.deviceName = d->DeviceName();
      c.modelName = d->ModelName();
      list.push_back(std::move(c));
    }
  } catch (const std::exception &) {
    connected = false;
  }
  // Unloaded before any of the messages below are shown.
  if (wait) wait->Unload();
  if (!connected) {
    MsgBox("Unable to connect. Make sure the network parameters are correct.", kMbCritical);
    return false;
  }
  if (count <= 0) {
    MsgBox("The source computer has no hard disks", kMbCritical);
    return false;
  }
  // A name that could change which disk is opened refuses the whole list.
  for (const clsDisk &c : list) {
    if (!IsValidRemoteDeviceName(c.deviceName) || SrcComputerHasControlChars(c.modelName) ||
        c.sizeInMB < 0) {
      MsgBox("The source computer sent an invalid disk list.", kMbCritical);
      return false;
    }
  }
  // Reached only when every entry passed; on any failure above, the previous srcDisks stays.
  s.srcDisks = std::move(list);
  return true;
}

bool FromSrcComputer(WizardState &s, int nDirection, bool networkedSource, const std::string &host,
                     const std::string &portText, const std::function<WaitWindow *()> &openWait) {
  if (!networkedSource) return true;
  return FromNetworkComputer(s, nDirection, host, portText, openWait);
}

// Case-insensitive substring match with IDE tested first: "/dev/sdb-ide" gives "IDE".
std::string BusTypeOf(std::string_view deviceName) {
  std::string lower(deviceName);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("/dev/hd") != std::string::npos || lower.find("ide") != std::string::npos) return "IDE";
  if (lower.find("/dev/sd") != std::string::npos || lower.find("scsi") != std::string::npos) return "SCSI";
  return "Unknown";
}

void ToSrcDisks(const WizardState &s, forms::FlexGrid &grid) {
  grid.Clear();
  grid.SetSelectionByRow(true);
  grid.SetCols(5);
  // One header row plus one row per disk.
  grid.SetRows(static_cast<long>(s.srcDisks.size()) + 1);
  for (long c = 0; c <= 3; ++c) grid.SetColAlignment(c, 4);
  grid.SetColWidth(1, 800);
  grid.SetColWidth(2, 1000);
  grid.SetColWidth(3, 800);
  grid.SetColWidth(4, 2400);
  grid.SetColAlignment(4, 0);
  // The grid is sized to the sum of its column widths and row heights plus fixed margins.
  long width = 98, height = 85;
  for (long c = 0; c < grid.Cols(); ++c) width += grid.ColWidth(c);
  for (long r = 0; r < grid.Rows(); ++r) height += grid.RowHeight(r);
  grid.SetWidth(width);
  grid.SetHeight(height);
  const char *header[] = {"Disk number", "Size in MB", "Device name", "Bus Type", "Model name"};
  for (long c = 0; c < 5; ++c) grid.SetTextMatrix(0, c, header[c]);
  for (size_t i = 0; i < s.srcDisks.size(); ++i) {
    const clsDisk &d = s.srcDisks[i];
    const long row = static_cast<long>(i) + 1;
    grid.SetTextMatrix(row, 0, std::to_string(d.number));
    grid.SetTextMatrix(row, 1, std::to_string(d.sizeInMB));
    grid.SetTextMatrix(row, 2, d.deviceName);
    grid.SetTextMatrix(row, 3, BusTypeOf(d.deviceName));
    // An empty model name is shown as "(Unknown)".
    grid.SetTextMatrix(row, 4, d.modelName.empty() ? "(Unknown)" : d.modelName);
  }
  grid.SetRow(0);
  grid.SetCol(0);
}

}  // namespace kiv
