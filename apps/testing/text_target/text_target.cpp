// A text-target program for the desktop tests: one window with a line edit, a text edit, a
// keys-only field (its accessible text is read-only, typed keys still land) and a button. Commands
// on standard input: "dump" prints every field's text and caret as one JSON line; "append <name>
// <text>" adds text at the end of a field, as a user would; "type <name> <offset> <text>" types text
// at an offset, the caret moving with it; "focus <name>" activates the main
// window and focuses a widget; "other" shows and focuses a second window; "quit".
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <QWidget>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

// Takes typed keys into its text; on the accessibility bus it is a label without editable text.
class KeysOnlyField : public QLabel {
 public:
  KeysOnlyField() {
    setFocusPolicy(Qt::StrongFocus);
    setMinimumHeight(24);
  }
  QString value;
  void sync() { setText(value); }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Backspace) {
      if (!value.isEmpty()) value.chop(value.size() >= 2 && value.back().isLowSurrogate() ? 2 : 1);
    } else if (!event->text().isEmpty() && event->text().at(0).unicode() >= 0x20) {
      value += event->text();
    }
    sync();
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QString lineText, textText, keysText, focus = "line";
  int selStart = -1, selLength = 0;
  const QStringList args = app.arguments();
  for (int i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--line") lineText = args[i + 1];
    if (args[i] == "--text") textText = args[i + 1];
    if (args[i] == "--keys") keysText = args[i + 1];
    if (args[i] == "--focus") focus = args[i + 1];
    if (args[i] == "--select") {
      const auto parts = args[i + 1].split(',');
      selStart = parts.value(0).toInt();
      selLength = parts.value(1).toInt();
    }
  }
  QWidget window;
  window.setWindowTitle("parly text target");
  auto* layout = new QVBoxLayout(&window);
  auto* line = new QLineEdit(lineText);
  auto* text = new QTextEdit();
  text->setPlainText(textText);
  text->setAcceptRichText(false);
  auto* keys = new KeysOnlyField();
  keys->value = keysText;
  keys->sync();
  auto* button = new QPushButton("Button");
  layout->addWidget(line);
  layout->addWidget(text);
  layout->addWidget(keys);
  layout->addWidget(button);
  window.resize(420, 320);
  window.move(20, 20);

  QWidget other;
  other.setWindowTitle("parly other window");
  auto* otherLine = new QLineEdit();
  (new QVBoxLayout(&other))->addWidget(otherLine);
  other.resize(300, 100);
  other.move(500, 40);

  const auto widget = [&](const QString& name) -> QWidget* {
    if (name == "text") return text;
    if (name == "keys") return keys;
    if (name == "button") return button;
    return line;
  };
  const auto focusWidget = [&](const QString& name) {
    window.activateWindow();
    window.raise();
    widget(name)->setFocus();
  };

  window.show();
  focusWidget(focus);
  if (selStart >= 0) {
    if (focus == "text") {
      auto cursor = text->textCursor();
      cursor.setPosition(selStart);
      cursor.setPosition(selStart + selLength, QTextCursor::KeepAnchor);
      text->setTextCursor(cursor);
    } else {
      line->setSelection(selStart, selLength);
    }
  } else {
    line->setCursorPosition(int(line->text().size()));
    text->moveCursor(QTextCursor::End);
  }

  // A window manager busy elsewhere can map the window without giving it the focus, or drop an
  // activation asked for before the window was mapped: ask again until the window has been active
  // once, or a command has moved the focus on purpose.
  QTimer activation;
  QObject::connect(&activation, &QTimer::timeout, [&] {
    if (window.isActiveWindow()) {
      activation.stop();
      return;
    }
    window.activateWindow();
    window.raise();
  });
  QObject::connect(&app, &QGuiApplication::focusWindowChanged, [&](QWindow* focusWindow) {
    if (focusWindow && focusWindow == window.windowHandle()) activation.stop();
  });
  activation.start(250);

  QSocketNotifier input(0, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[4096];
    const auto n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) {
      app.quit();
      return;
    }
    pending.append(buffer, size_t(n));
    for (auto at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
      const QString command = QString::fromStdString(pending.substr(0, at));
      pending.erase(0, at + 1);
      if (command == "dump") {
        QJsonObject out;
        out["line"] = QJsonObject{{"text", line->text()}, {"caret", line->cursorPosition()}};
        out["text"] = QJsonObject{{"text", text->toPlainText()}, {"caret", text->textCursor().position()}};
        out["keys"] = QJsonObject{{"text", keys->value}, {"caret", int(keys->value.size())}};
        out["other"] = QJsonObject{{"text", otherLine->text()}, {"caret", otherLine->cursorPosition()}};
        out["focus"] = QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "";
        // True once the main window has the keyboard focus from the X server, which can come a
        // moment after the window manager names it the active window.
        out["mainActive"] = window.isActiveWindow();
        std::cout << QJsonDocument(out).toJson(QJsonDocument::Compact).toStdString() << std::endl;
      } else if (command.startsWith("append ")) {
        const QString name = command.section(' ', 1, 1);
        const QString extra = command.section(' ', 2);
        if (name == "text") {
          text->setPlainText(text->toPlainText() + extra);
        } else {
          const int caret = line->cursorPosition();
          line->setText(line->text() + extra);
          line->setCursorPosition(caret);
        }
        std::cout << "ok" << std::endl;
      } else if (command.startsWith("type ")) {
        // The user types at a position: the caret goes there, the text comes in at it and the
        // caret stays after it, as with keys.
        const QString name = command.section(' ', 1, 1);
        const int at = command.section(' ', 2, 2).toInt();
        const QString extra = command.section(' ', 3);
        if (name == "text") {
          QTextCursor cursor = text->textCursor();
          cursor.setPosition(at);
          cursor.insertText(extra);
          text->setTextCursor(cursor);
        } else {
          line->setCursorPosition(at);
          line->insert(extra);
        }
        std::cout << "ok" << std::endl;
      } else if (command.startsWith("focus ")) {
        activation.stop();
        other.hide();
        focusWidget(command.section(' ', 1, 1));
        std::cout << "ok" << std::endl;
      } else if (command == "other") {
        activation.stop();
        other.show();
        other.activateWindow();
        other.raise();
        otherLine->setFocus();
        std::cout << "ok" << std::endl;
      } else if (command == "quit") {
        app.quit();
      }
    }
  });
  QTimer::singleShot(0, [] { std::cout << "ready " << ::getpid() << std::endl; });
  return app.exec();
}
