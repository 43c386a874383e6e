#include "platform/forms/test/support/formsTest.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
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

void EnsureApplication() {
  static int argc = 1;
  static char name[] = "formstest";
  static char *argv[] = {name, nullptr};
  // Kept to the end of the program: a toolkit application torn down among
  // the static destructors finds parts of the toolkit already gone.
  static forms::Application *app = nullptr;
  if (app != nullptr) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The offscreen platform says so for every raise and size hint.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
    if (msg.startsWith("This plugin does not support")) return;
    if (type != QtDebugMsg) fprintf(stderr, "%s\n", msg.toLocal8Bit().constData());
  });
  app = new forms::Application(argc, argv);
}

ScriptedAnswers::ScriptedAnswers() : answerer_([this](const forms::MsgBoxCall &c) { return Answer(c); }) {
  EnsureApplication();
}

ScriptedAnswers::ScriptedAnswers(std::vector<ExpectedBox> script) : ScriptedAnswers() {
  for (auto &e : script) script_.push_back(std::move(e));
}

ScriptedAnswers::~ScriptedAnswers() {
  for (const auto &e : script_) ADD_FAILURE() << "expected message box never shown: \"" << e.contains << "\"";
}

void ScriptedAnswers::Expect(std::string contains, int reply, std::string grabAs) {
  script_.push_back({std::move(contains), reply, std::move(grabAs)});
}

int ScriptedAnswers::Answer(const forms::MsgBoxCall &call) {
  seen_.push_back(call);
  auto fallback = [&] {
    for (int r : call.replies) {
      if (r == forms::vbCancel) return r;
    }
    return call.replies.front();
  };
  if (script_.empty()) {
    ADD_FAILURE() << "unexpected message box: \"" << call.prompt << "\"";
    return fallback();
  }
  ExpectedBox e = script_.front();
  script_.pop_front();
  if (call.prompt.find(e.contains) == std::string::npos) {
    ADD_FAILURE() << "message box \"" << call.prompt << "\" where \"" << e.contains << "\" was expected";
    return fallback();
  }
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
    at = QPoint(std::min(8, w->width() / 2), w->height() / 2);
  }
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, at);
}

namespace {
QPoint CellCentre(forms::FlexGrid &g, long row, long col) {
  auto *t = static_cast<QTableWidget *>(forms::WidgetOf(g));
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
  QKeyEvent e(QEvent::KeyPress, qtKey, Qt::NoModifier, QString::fromStdString(text));
  QApplication::sendEvent(forms::WindowOf(f), &e);
}

void TypeOnForm(forms::Form &f, const std::string &text) {
  for (char ch : text) {
    const int up = std::toupper(static_cast<unsigned char>(ch));
    const int key = (up >= 'A' && up <= 'Z') || (up >= '0' && up <= '9') ? up : Qt::Key_unknown;
    PressKeyOnForm(f, key, std::string(1, ch));
  }
}

void PressCloseBox(forms::Form &f) { forms::WindowOf(f)->close(); }

forms::Form *FindLoadedForm(const std::string &formName) {
  for (forms::Form *f : forms::LoadedForms()) {
    if (f->Name() == formName) return f;
  }
  return nullptr;
}

void WhenShown(const std::string &formName, std::function<void(forms::Form &)> act, int timeoutMs) {
  auto *poll = new QTimer();
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  QObject::connect(poll, &QTimer::timeout, [=] {
    forms::Form *f = FindLoadedForm(formName);
    if (f != nullptr && f->IsShown()) {
      poll->stop();
      poll->deleteLater();
      act(*f);
      return;
    }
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
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qSleep(2);
  }
  QCoreApplication::processEvents();
}

namespace {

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

FakeClock::FakeClock() : clock_({&FakeFrequency, &FakeCounter}) { g_fakeMs = 0; }

FakeClock::~FakeClock() = default;

void FakeClock::Advance(long ms) {
  g_fakeMs += static_cast<uint64_t>(ms);
  forms::PollTimersForTest();
  QCoreApplication::processEvents();
}

uint64_t FakeClock::NowMs() const { return g_fakeMs; }

std::string ScreenshotPath(const std::string &name) {
  const char *bin = getenv("RVX_TEST_BINDIR");
  std::filesystem::path dir = std::filesystem::path(bin != nullptr ? bin : ".") / "screenshots";
  std::filesystem::create_directories(dir);
  return (dir / (name + ".png")).string();
}

bool PngLooksDrawn(const std::string &path, int minColours) {
  QImage img;
  if (!img.load(QString::fromStdString(path)) || img.width() < 8 || img.height() < 8) return false;
  std::map<QRgb, long> counts;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) ++counts[img.pixel(x, y)];
  }
  long top = 0;
  for (const auto &[c, n] : counts) top = std::max(top, n);
  const long total = static_cast<long>(img.width()) * img.height();
  return static_cast<int>(counts.size()) >= minColours && top < total * 98 / 100;
}

}  // namespace formstest

// The font library keeps a cache it never frees; the leak checker of the
// sanitizer builds is told so, and only that.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
