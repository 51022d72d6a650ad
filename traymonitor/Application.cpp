/*
 * Keeps a process-wide list of terminate procedures with increasing ids and runs them in
 * registration order on each request to terminate; the event loop ends only if all of them return
 * true. Errors become text by rethrowing the exception being handled and are shown in a modal
 * message box. TApplication catches whatever escapes event dispatch and reports it that way.
 */
#include "Application.h"

#include <QMessageBox>
#include <QString>
#include <utility>
#include <vector>

#include "settings/CodePage.h"

namespace tamlix::brindlemoss {

namespace {
std::vector<std::pair<int, TTerminateProc>>& TerminateProcs() {
  static std::vector<std::pair<int, TTerminateProc>> procs;
  return procs;
}
}  // namespace

// Ids start at 1 and only grow, so 0 never names a registration and a removed id is never handed
// out again.
int AddTerminateProc(TTerminateProc proc) {
  static int lastId = 0;
  TerminateProcs().emplace_back(++lastId, std::move(proc));
  return lastId;
}

void RemoveTerminateProc(int id) {
  std::erase_if(TerminateProcs(), [id](const auto& entry) { return entry.first == id; });
}

void Terminate() {
  // A copy: a procedure may remove itself or another.
  const auto procs = TerminateProcs();
  for (const auto& [id, proc] : procs) {
    if (!proc()) return;
  }
  QCoreApplication::exit(0);
}

void ShowException(const std::string& text) {
  try {
    QString message = QString::fromStdU16String(DecodeCodePage(text));
    if (!message.endsWith('.')) message += '.';
    QMessageBox::critical(QApplication::activeWindow(), QApplication::applicationName(), message);
  } catch (...) {
    // Nothing more can be shown.
  }
}

std::string CurrentErrorText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ShowException(CurrentErrorText());
    return false;
  }
}

}  // namespace tamlix::brindlemoss
