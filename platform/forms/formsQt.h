// Inside the forms toolkit: the Qt widgets behind forms and controls. Only
// the toolkit and the tests that click and type through Qt Test include it.
#pragma once

#include <QAction>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/forms/forms.h"

namespace forms {

struct Control::Impl {
  QWidget *widget = nullptr;  // nullptr for a timer, a file dialog or a menu item
  QTimer *timer = nullptr;    // a timer's
  QAction *action = nullptr;  // a menu item's
  // The tags of a tab strip's tabs, a tool bar's buttons or a list
  // view's column headers, by number less one.
  std::vector<std::string> itemTags;
  std::string caption;
  long interval = 0;
  bool timerEnabled = true;
  uint64_t dueMs = 0;  // a timer's next tick, on the platform's counter
  // A flex grid's current cell and column alignments; moving marks a
  // change made by code, which raises LeaveCell itself.
  long row = 0, col = 0;
  std::map<long, int> alignments;
  bool moving = false;
};

struct Form::Impl {
  QWidget *window = nullptr;
  QEventLoop *modalLoop = nullptr;
  std::string caption;
  bool closing = false;  // being destroyed: its widgets raise no events
};

inline QWidget *WidgetOf(const Control &c) { return c.impl().widget; }
inline QWidget *WindowOf(const Form &f) { return f.impl().window; }

}  // namespace forms
