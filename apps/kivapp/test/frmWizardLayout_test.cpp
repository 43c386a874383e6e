// The wizard window's layout table against the window it places: every
// control the window holds has exactly one row (or is one of the few never
// shown), ends up where its row says, sits in the frame of the page its row
// belongs to, and is placed after its container.
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPixmap>

#include "apps/kivapp/forms/frmWizard.h"
#include "apps/kivapp/forms/frmWizardLayout.h"
#include "apps/kivapp/forms/stepPictures.h"
#include "platform/forms/formsQt.h"
#include "platform/forms/test/support/formsTest.h"

using namespace kiv;

namespace {

using Key = std::pair<std::string, int>;

Key KeyOf(const forms::Control &c) { return {c.Name(), c.Index()}; }
Key KeyOf(const ControlPlace &row) { return {std::string(row.name), row.index}; }

std::string Describe(const Key &k) { return k.first + "(" + std::to_string(k.second) + ")"; }

// What the window keeps of a place given in twips: whole pixels.
long OnScreen(long twips) {
  return std::lround(static_cast<double>(twips) / forms::kTwipsPerPixel) * forms::kTwipsPerPixel;
}

bool HasPlace(const forms::Control &c) {
  return c.Kind() != forms::ControlKind::FileDialog && c.Kind() != forms::ControlKind::Timer;
}

class WizardLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override { formstest::EnsureApplication(); }
};

TEST_F(WizardLayoutTest, EveryControlHasOnePlaceAndIsThere) {
  frmWizard w;
  const std::vector<ControlPlace> rows = WizardPlaces();
  std::map<Key, size_t> rowOf;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Key k = KeyOf(rows[i]);
    EXPECT_TRUE(rowOf.emplace(k, i).second) << Describe(k) << " has two rows; the later one wins";
    EXPECT_NE(w.FindControl(rows[i].name, rows[i].index), nullptr)
        << Describe(k) << " has a row but no control";
  }
  std::set<Key> unplaced;
  for (const ControlName &n : UnplacedControls()) unplaced.insert({std::string(n.name), n.index});

  // The rows by widget, to find a control's container among them.
  std::map<const QWidget *, size_t> rowOfWidget;
  for (const forms::Control *c : w.Controls()) {
    auto it = rowOf.find(KeyOf(*c));
    if (HasPlace(*c) && it != rowOf.end()) rowOfWidget[forms::WidgetOf(*c)] = it->second;
  }

  int placed = 0;
  for (const forms::Control *c : w.Controls()) {
    if (!HasPlace(*c)) continue;
    const Key k = KeyOf(*c);
    auto it = rowOf.find(k);
    if (unplaced.count(k) != 0) {
      EXPECT_EQ(it, rowOf.end()) << Describe(k) << " is both placed and listed as never shown";
      EXPECT_FALSE(c->Visible()) << Describe(k) << " is shown but has no place";
      continue;
    }
    if (it == rowOf.end()) {
      ADD_FAILURE() << Describe(k) << " has no place in the layout";
      continue;
    }
    ++placed;
    const ControlPlace &row = rows[it->second];
    EXPECT_EQ(c->Left(), OnScreen(row.left)) << Describe(k);
    EXPECT_EQ(c->Top(), OnScreen(row.top)) << Describe(k);
    EXPECT_EQ(c->Width(), OnScreen(row.width)) << Describe(k);
    EXPECT_EQ(c->Height(), OnScreen(row.height)) << Describe(k);
    // A container placed later would leave a fitting grid the room of
    // its unsized container.
    auto container = rowOfWidget.find(forms::WidgetOf(*c)->parentWidget());
    if (container != rowOfWidget.end()) {
      EXPECT_LT(container->second, it->second) << Describe(k) << " is placed before its container";
    }
  }
  EXPECT_EQ(placed, static_cast<int>(rows.size()));
  EXPECT_EQ(w.Width(), kPageWidth);
  EXPECT_EQ(w.Height(), OnScreen(kPageHeight + 750));
}

// A row listed under a page names a control inside that page's frame.
TEST_F(WizardLayoutTest, PageRowsLieInTheirPage) {
  frmWizard w;
  for (int page = 0; page < kPageCount; ++page) {
    EXPECT_EQ(w.PageAt(page).Number(), page);
    EXPECT_EQ(&w.PageAt(page).Frame(), &w.fraStep(page)) << "page " << page;
    const QWidget *frame = forms::WidgetOf(w.fraStep(page));
    for (const ControlPlace &row : PagePlaces(page)) {
      const forms::Control *c = w.FindControl(row.name, row.index);
      ASSERT_NE(c, nullptr) << row.name;
      EXPECT_TRUE(frame->isAncestorOf(forms::WidgetOf(*c)))
          << row.name << "(" << row.index << ") is listed under page " << page;
    }
  }
  EXPECT_TRUE(PagePlaces(kPageSummary).empty());
  EXPECT_TRUE(PagePlaces(-1).empty());
  EXPECT_TRUE(PagePlaces(kPageCount).empty());
}

// Every page shows its picture whole, inside its frame, clear of the
// page's texts and controls: in the frame's own picture, each opaque pixel
// of it is there as drawn.
TEST_F(WizardLayoutTest, EveryPageShowsItsPictureClearOfItsControls) {
  frmWizard w;
  for (int page = 0; page < kPageCount; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    ASSERT_TRUE(w.imgStep.Exists(page));
    const forms::Image &img = w.imgStep(page);
    ASSERT_TRUE(img.HasPicture()) << "no picture named \"" << StepPictureName(page) << "\"";
    EXPECT_TRUE(img.Visible());
    QWidget *frame = forms::WidgetOf(w.fraStep(page));
    const QWidget *pic = forms::WidgetOf(img);
    ASSERT_EQ(pic->parentWidget(), frame);
    const QRect at = pic->geometry();
    EXPECT_TRUE(frame->rect().contains(at)) << "outside its frame";
    for (const forms::Control *c : w.Controls()) {
      const QWidget *other = forms::WidgetOf(*c);
      if (c == &img || !HasPlace(*c) || other == frame || !frame->isAncestorOf(other) || other->isHidden()) continue;
      const QRect r(other->mapTo(frame, QPoint(0, 0)), other->size());
      EXPECT_FALSE(r.intersects(at)) << Describe(KeyOf(*c)) << " lies over the picture";
    }

    const std::span<const unsigned char> bytes = StepPicture(StepPictureName(page));
    QImage drawn;
    ASSERT_TRUE(drawn.loadFromData(bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_EQ(drawn.size(), at.size()) << "shown at another size";
    // A page is enabled while it shows (a disabled one greys its picture).
    w.fraStep(page).SetEnabled(true);
    const QImage shown = frame->grab().toImage();
    w.fraStep(page).SetEnabled(false);
    int opaque = 0, differ = 0;
    for (int y = 0; y < drawn.height(); ++y) {
      for (int x = 0; x < drawn.width(); ++x) {
        const QRgb p = drawn.pixel(x, y);
        if (qAlpha(p) != 255) continue;
        ++opaque;
        if ((shown.pixel(at.x() + x, at.y() + y) & 0xFFFFFF) != (p & 0xFFFFFF)) ++differ;
      }
    }
    EXPECT_GT(opaque, drawn.width() * drawn.height() / 4);
    EXPECT_EQ(differ, 0) << "of " << opaque << " pixels";
  }
  EXPECT_EQ(StepPictureName(-1), "");
  EXPECT_EQ(StepPictureName(kPageCount), "");
  EXPECT_TRUE(StepPicture("none").empty());
}

// A window without the controls the table names is refused, not half
// placed in silence.
TEST_F(WizardLayoutTest, RowWithoutItsControlThrows) {
  forms::Form bare("frmWizard");
  try {
    PlaceWizard(bare);
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error &e) {
    EXPECT_NE(std::string(e.what()).find("picNav(-1)"), std::string::npos) << e.what();
  }
}

}  // namespace
