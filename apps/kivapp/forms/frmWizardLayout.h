// The wizard window's layout as data: where each control sits, page by
// page, in twips within its container. The window's constructor makes the
// controls; PlaceWizard then puts every one where its row says.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "apps/kivapp/wizard/wizardPage.h"
#include "platform/forms/forms.h"

namespace kiv {

// The controls of one page, containers before what they hold: a fitting
// grid sizes itself by the room its container leaves.
std::span<const ControlPlace> PagePlaces(int page);

// Every row of the window in the order they are applied: the navigation
// strip and its buttons, then each page's frame (out of sight until its
// step shows it), the text under its title, its picture and its own
// controls.
std::vector<ControlPlace> WizardPlaces();

// The controls never shown, which therefore have no place of their own.
std::span<const ControlName> UnplacedControls();

// The name of a page's picture (forms/stepPictures.h); "" outside the
// pages.
std::string_view StepPictureName(int page);

// Moves the window to its place and every control to its row; a row that
// names no control of the window is a fault of the table and throws.
void PlaceWizard(forms::Form &window);

}  // namespace kiv
