/*
 * Test support for forms running on a real toolkit application. One process-wide application is
 * created lazily and never destroyed. ScriptedAnswers replaces the message-box answerer and checks
 * each box against a queue of expected prompts. The input helpers drive widgets through QTest or
 * direct event delivery. CutTexts measures shown captions against the space their widgets give
 * them, and FakeClock feeds the platform timers a counter the test moves by hand.
 */
#include "platform/forms/test/support/formsTest.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "platform/forms/formsQt.h"

namespace formstest {

namespace {

// Kept to the end of the program: a toolkit application torn down among
// the static destructors finds parts of the toolkit already gone.
forms::Application *g_app = nullptr;

void MakeApplication(const char *platform) {
  // argc and argv are static because the toolkit application keeps referring to them for as long
  // as it lives.
  static int argc = 1;
  static char name[] = "formstest";
  static char *argv[] = {name, nullptr};
  // The platform variable must be set before the application is constructed, because the toolkit
  // reads it only then.
  setenv("QT_QPA_PLATFORM", platform, 1);
  // The offscreen platform says so for every raise and size hint.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
    if (msg.startsWith("This plugin does not support")) return;
    // Debug messages are dropped; every other message that passes the filter goes to stderr.
    if (type != QtDebugMsg) fprintf(stderr, "%s\n", msg.toLocal8Bit().constData());
  });
  g_app = new forms::Application(argc, argv);
}

}  // namespace

void EnsureApplication() {
  // Only the first call creates the application; later calls do nothing, whatever platform was
  // used.
  if (g_app == nullptr) MakeApplication("offscreen");
}

bool EnsureApplicationOnDisplay() {
  // Returns false when any application already exists, even one already on xcb.
  if (g_app != nullptr) return false;
  MakeApplication("xcb");
  // True only when the toolkit actually ended up on the xcb platform.
  return QGuiApplication::platformName() == "xcb";
}

// answerer_ is declared after script_ and seen_, so it is installed after they exist and removed
// before they are destroyed.
ScriptedAnswers::ScriptedAnswers() : answerer_([this](const forms::MsgBoxCall &c) { return Answer(c); }) {
  EnsureApplication();
}

// Delegating makes sure the application exists and the answerer is installed before the script is
// queued.
ScriptedAnswers::ScriptedAnswers(std::vector<ExpectedBox> script) : ScriptedAnswers() {
  for (auto &e : script) script_.push_back(std::move(e));
}

ScriptedAnswers::~ScriptedAnswers() {
  // Each expected box left in the script counts as a separate failure.
  for (const auto &e : script_) ADD_FAILURE() << "expected message box never shown: \"" << e.contains << "\"";
}

void ScriptedAnswers::Expect(std::string contains, int reply, std::string grabAs) {
  script_.push_back({std::move(contains), reply, std::move(grabAs)});
}

int ScriptedAnswers::Answer(const forms::MsgBoxCall &call) {
  // Every call is recorded first, so Seen() also lists unexpected and mismatched boxes.
  seen_.push_back(call);
  auto fallback = [&] {
    for (int r : call.replies) {
      if (r == forms::vbCancel) return r;
    }
    // Cancel is preferred where the box offers it, so an unexpected box backs out rather than
    // agrees.
    return call.replies.front();
  };
  if (script_.empty()) {
    ADD_FAILURE() << "unexpected message box: \"" << call.prompt << "\"";
    return fallback();
  }
  ExpectedBox e = script_.front();
  // The entry is removed before the prompt is compared, so a mismatched box still uses up one
  // expectation.
  script_.pop_front();
  if (call.prompt.find(e.contains) == std::string::npos) {
    ADD_FAILURE() << "message box \"" << call.prompt << "\" where \"" << e.contains << "\" was expected";
    return fallback();
  }
  // The screenshot is taken while the box is still open, before the reply is returned and the box
  // closes.
  if (!e.grabAs.empty()) {
    const std::string path = ScreenshotPath(e.grabAs);
    EXPECT_TRUE(forms::GrabMessageBox(path)) << path;
    EXPECT_TRUE(PngLooksDrawn(path)) << path;
  }
  return e.reply;
}

void Click(forms::Control &c) {
  QWidget *w = forms::WidgetOf(c);
  ASSERT_NE(w, nullptr) << c.Name();
  // Buttons take the click on their indicator or text: aim near the left.
  QPoint at = w->rect().center();
  if (c.Kind() == forms::ControlKind::OptionButton || c.Kind() == forms::ControlKind::CheckBox) {
    // With a width of 100 the click lands at x 8, near the indicator; with a width of 10 it lands
    // at x 5.
    at = QPoint(std::min(8, w->width() / 2), w->height() / 2);
  }
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, at);
}

namespace {
QPoint CellCentre(forms::FlexGrid &g, long row, long col) {
  auto *t = static_cast<QTableWidget *>(forms::WidgetOf(g));
  // The rectangle is in viewport coordinates, which is why the clicks go to the viewport. Row and
  // column are narrowed to int.
  return t->visualRect(t->model()->index(static_cast<int>(row), static_cast<int>(col))).center();
}
}  // namespace

void ClickCell(forms::FlexGrid &g, long row, long col) {
  auto *t = static_cast<QTableWidget *>(forms::WidgetOf(g));
  QTest::mouseClick(t->viewport(), Qt::LeftButton, Qt::NoModifier, CellCentre(g, row, col));
}

void DoubleClickCell(forms::FlexGrid &g, long row, long col) {
  auto *t = static_cast<QTableWidget *>(forms::WidgetOf(g));
  const QPoint p = CellCentre(g, row, col);
  // A plain click comes first, matching the press and release that precede a real double click.
  QTest::mouseClick(t->viewport(), Qt::LeftButton, Qt::NoModifier, p);
  QTest::mouseDClick(t->viewport(), Qt::LeftButton, Qt::NoModifier, p);
}

void TypeText(forms::Control &c, const std::string &text) {
  QTest::keyClicks(forms::WidgetOf(c), QString::fromStdString(text));
}

void PressKey(forms::Control &c, int qtKey) {
  QTest::keyClick(forms::WidgetOf(c), static_cast<Qt::Key>(qtKey));
}

void PressKeyOnForm(forms::Form &f, int qtKey, const std::string &text) {
  // The event goes synchronously to the window itself, regardless of which widget has focus.
  QKeyEvent e(QEvent::KeyPress, qtKey, Qt::NoModifier, QString::fromStdString(text));
  QApplication::sendEvent(forms::WindowOf(f), &e);
}

void TypeOnForm(forms::Form &f, const std::string &text) {
  for (char ch : text) {
    const int up = std::toupper(static_cast<unsigned char>(ch));
    // Letters and digits use their upper-case key code with the original text, so 'a' sends key A
    // with text "a". Any other character, such as '-', sends Key_unknown with its text.
    const int key = (up >= 'A' && up <= 'Z') || (up >= '0' && up <= '9') ? up : Qt::Key_unknown;
    PressKeyOnForm(f, key, std::string(1, ch));
  }
}

// Closing the window raises the same close event that the window system's close box would.
void PressCloseBox(forms::Form &f) { forms::WindowOf(f)->close(); }

forms::Form *FindLoadedForm(const std::string &formName) {
  // The first loaded form with a matching name wins.
  for (forms::Form *f : forms::LoadedForms()) {
    if (f->Name() == formName) return f;
  }
  return nullptr;
}

void WhenShown(const std::string &formName, std::function<void(forms::Form &)> act, int timeoutMs) {
  // The timer has no parent and deletes itself through deleteLater from its own slot. The start
  // time is shared because the lambda copies its captures.
  auto *poll = new QTimer();
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  QObject::connect(poll, &QTimer::timeout, [=] {
    forms::Form *f = FindLoadedForm(formName);
    if (f != nullptr && f->IsShown()) {
      // The timer stops before act runs, so a modal loop opened by act cannot fire the timer again
      // and call act twice.
      poll->stop();
      poll->deleteLater();
      act(*f);
      return;
    }
    // The timeout is only checked on ticks where the form is not yet shown.
    if (started->elapsed() > timeoutMs) {
      poll->stop();
      poll->deleteLater();
      ADD_FAILURE() << formName << " was not shown within " << timeoutMs << " ms";
    }
  });
  poll->start(5);
}

void Wait(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    // Each pass processes events for at most 10 ms and then sleeps 2 ms. With ms of 0 or less,
    // only the final processEvents runs.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qSleep(2);
  }
  QCoreApplication::processEvents();
}

namespace {

// The text as drawn: "&&" is an ampersand, a lone "&" marks the access key.
QString Shown(const QString &caption) {
  QString out;
  for (qsizetype i = 0; i < caption.size(); ++i) {
    // Example: "a&&b" becomes "a&b" and "&Save" becomes "Save"; a trailing lone "&" is kept.
    if (caption[i] == '&' && i + 1 < caption.size()) ++i;
    out += caption[i];
  }
  return out;
}

// In sight: shown, and wholly inside its window (pages set aside sit far
// outside it).
bool InSight(const QWidget *w, const QWidget *window) {
  if (!w->isVisibleTo(window)) return false;
  // The widget's rectangle, mapped into window coordinates.
  const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
  return window->rect().contains(r);
}

// Where the style draws a frame's caption, in the frame.
QRect CaptionRect(const QGroupBox *g) {
  QStyleOptionGroupBox option;
  option.initFrom(g);
  option.text = g->title();
  // The option is filled in the way a group box fills its own before drawing, with a line width of
  // 1.
  option.lineWidth = 1;
  option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
  option.textAlignment = g->alignment();
  return g->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, g);
}

// One counter is shared by every FakeClock and both callbacks. A frequency of 1000 makes each tick
// one millisecond.
uint64_t g_fakeMs = 0;
bool FakeFrequency(uint64_t *frequency) {
  *frequency = 1000;
  return true;
}
bool FakeCounter(uint64_t *ticks) {
  *ticks = g_fakeMs;
  return true;
}

}  // namespace

long CaptionLeft(const forms::Frame &f) {
  // The caption offset in pixels is scaled to twips.
  return CaptionRect(static_cast<QGroupBox *>(forms::WidgetOf(f))).x() * forms::kTwipsPerPixel;
}

std::vector<std::string> CutTexts(const forms::Form &f) {
  std::vector<std::string> cut;
  const QWidget *window = forms::WindowOf(f);
  auto report = [&](const forms::Control &c, const QString &text, int needs, int has) {
    // Only overflows are reported, with indexed controls named like "Option1(2)".
    if (needs <= has) return;
    std::string name = c.Name();
    if (c.Index() >= 0) name += "(" + std::to_string(c.Index()) + ")";
    cut.push_back(name + ": \"" + text.toStdString() + "\" needs " + std::to_string(needs) + " px, has " +
                  std::to_string(has) + " px");
  };
  for (const forms::Control *c : f.Controls()) {
    QWidget *w = forms::WidgetOf(*c);
    // Controls that are hidden or partly outside the window, such as those on pages set aside, are
    // skipped.
    if (w == nullptr || !InSight(w, window)) continue;
    const QFontMetrics fm = w->fontMetrics();
    QStyle *style = w->style();
    switch (c->Kind()) {
      case forms::ControlKind::Frame: {
        auto *g = static_cast<QGroupBox *>(w);
        if (g->title().isEmpty()) break;
        const QRect label = CaptionRect(g);
        // The caption needs its start offset plus its drawn width, measured against the whole
        // frame width.
        report(*c, Shown(g->title()), label.x() + fm.horizontalAdvance(Shown(g->title())), g->width());
        break;
      }
      case forms::ControlKind::Label: {
        auto *l = static_cast<QLabel *>(w);
        if (l->text().isEmpty()) break;
        const QRect room = l->contentsRect();
        const int flags = (l->wordWrap() ? Qt::TextWordWrap : 0) | Qt::AlignLeft | Qt::AlignTop;
        // A height of 1 << 20 acts as unbounded, so the bounding rectangle gives the full wrapped
        // height within the label's width.
        const QRect needs = fm.boundingRect(QRect(0, 0, room.width(), 1 << 20), flags, l->text());
        report(*c, l->text(), needs.width(), room.width());
        report(*c, l->text() + "\" (height)", needs.height(), room.height());
        break;
      }
      case forms::ControlKind::CommandButton: {
        auto *b = static_cast<QPushButton *>(w);
        if (b->text().isEmpty()) break;
        QStyleOptionButton option;
        option.initFrom(b);
        option.text = b->text();
        const QRect room = style->subElementRect(QStyle::SE_PushButtonContents, &option, b);
        report(*c, Shown(b->text()), fm.horizontalAdvance(Shown(b->text())), room.width());
        break;
      }
      case forms::ControlKind::OptionButton:
      case forms::ControlKind::CheckBox: {
        auto *b = static_cast<QAbstractButton *>(w);
        if (b->text().isEmpty()) break;
        QStyleOptionButton option;
        option.initFrom(b);
        option.text = b->text();
        const bool radio = c->Kind() == forms::ControlKind::OptionButton;
        const QRect indicator = style->subElementRect(
            radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator, &option, b);
        const int gap = style->pixelMetric(
            radio ? QStyle::PM_RadioButtonLabelSpacing : QStyle::PM_CheckBoxLabelSpacing, &option, b);
        // Example: width 120, indicator right edge 12 and gap 4 leave 120 - 12 - 1 - 4 = 103 px
        // for the text.
        const int width = b->width() - indicator.right() - 1 - gap;
        const QString text = Shown(b->text());
        if (b->height() >= 2 * fm.lineSpacing()) {
          // Tall enough to wrap (as the toolkit draws it then).
          const QRect needs = fm.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, text);
          report(*c, text + "\" (height)", needs.height(), b->height());
          report(*c, text, needs.width(), width);
        } else {
          report(*c, text, fm.horizontalAdvance(text), width);
        }
        break;
      }
      case forms::ControlKind::FlexGrid: {
        auto *t = static_cast<QTableWidget *>(w);
        // The focus-frame margin plus one pixel is counted on both sides; a metric of 2 gives 6.
        const int margin = 2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, t) + 1);
        const QFontMetrics cellFont(t->font());
        for (int col = 0; col < t->columnCount(); ++col) {
          const QTableWidgetItem *it = t->item(0, col);
          // Only row 0 is measured. Empty, hidden or zero-width columns are skipped, and a drawn
          // grid line takes one pixel from the column.
          if (it == nullptr || it->text().isEmpty() || t->isColumnHidden(col) || t->columnWidth(col) == 0) continue;
          const int grid = t->showGrid() ? 1 : 0;
          report(*c, it->text(), cellFont.horizontalAdvance(it->text()) + margin, t->columnWidth(col) - grid);
        }
        break;
      }
      default:
        break;
    }
  }
  return cut;
}

// The counter restarts at 0 with each clock, which is why only one can be in use at a time.
FakeClock::FakeClock() : clock_({&FakeFrequency, &FakeCounter}) { g_fakeMs = 0; }

FakeClock::~FakeClock() = default;

void FakeClock::Advance(long ms) {
  g_fakeMs += static_cast<uint64_t>(ms);
  // The timers due at the new time are polled, then the events they posted are delivered.
  forms::PollTimersForTest();
  QCoreApplication::processEvents();
}

uint64_t FakeClock::NowMs() const { return g_fakeMs; }

std::string ScreenshotPath(const std::string &name) {
  const char *bin = getenv("RVX_TEST_BINDIR");
  // Without the variable, screenshots go under the current directory.
  std::filesystem::path dir = std::filesystem::path(bin != nullptr ? bin : ".") / "screenshots";
  std::filesystem::create_directories(dir);
  return (dir / (name + ".png")).string();
}

bool PngLooksDrawn(const std::string &path, int minColours) {
  QImage img;
  // A file that cannot be loaded, or is smaller than 8 by 8 pixels, counts as not drawn.
  if (!img.load(QString::fromStdString(path)) || img.width() < 8 || img.height() < 8) return false;
  std::map<QRgb, long> counts;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) ++counts[img.pixel(x, y)];
  }
  long top = 0;
  for (const auto &[c, n] : counts) top = std::max(top, n);
  const long total = static_cast<long>(img.width()) * img.height();
  // Example: 100 by 100 pixels is 10000, so the most common colour must cover fewer than 9800 of
  // them.
  return static_cast<int>(counts.size()) >= minColours && top < total * 98 / 100;
}

}  // namespace formstest

// The font library keeps a cache it never frees; the leak checker of the
// sanitizer builds is told so, and only that.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
