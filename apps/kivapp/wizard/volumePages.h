// The source and target volume pages: the volumes of the analysed disk in a
// grid with the guest system found on it, and the check that this host's
// Windows version can clone that guest.
#pragma once

#include <span>
#include <string>

#include "apps/kivapp/wizard/wizardState.h"
#include "platform/forms/forms.h"

namespace kiv {

// Sets the caption of every label that shows the guest system's name.
void SetOsNameLabels(std::span<forms::Label *const> labels, const std::string &text);

// Fills grid with one row per position of volumes (element 0 unused), the
// guest system's name on the row of sysVolPos, and the name labels.
void FillVolumeGrid(forms::FlexGrid &grid, const VolumeArray &volumes, long sysVolPos, double osVersion,
                    const std::string &osName, std::span<forms::Label *const> osNameLabels);

// The enter hooks of pages 3 and 7.
void ToSrcVolumes(const WizardState &s, forms::FlexGrid &grid, std::span<forms::Label *const> osNameLabels);
void ToTgtVolumes(const WizardState &s, forms::FlexGrid &grid, std::span<forms::Label *const> osNameLabels);

// Leaving page 3 forward: false (after telling the operator) when a host
// of hostVersion cannot clone the guest of s.osVersion.
bool FromSrcVolumes(const WizardState &s, int nDirection, double hostVersion);

}  // namespace kiv
