// The window, its page and the bridge object of the Qt backend.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include "fw/platform.hpp"

namespace fw::qt {

// Ties a widget, a web page and a script bridge into one Qt ownership tree: the window owns the
// view, the view owns the page, and the page owns its bridge. Host and Platform are held by
// reference and must outlive that tree.
class Page;

// The object the page's bridge script talks to over QWebChannel.
class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(Host& host, Page& page, std::string label);
  Q_INVOKABLE void invoke(const QString& id, const QString& command, const QString& payload,
                          const QString& headers, bool raw);
 signals:
  // Carries the id given to invoke, so the script can match answers that arrive out of order;
  // value is serialized JSON, also for errors.
  void settled(const QString& id, bool ok, const QString& value);

 private:
  Host& host_;
  // Stays valid because the page is this object's parent and destroys it.
  Page& page_;
  std::string label_;
};

class Page : public QWebEnginePage {
  Q_OBJECT
 public:
  Page(QWebEngineProfile* profile, Host& host, Platform& platform, std::string label,
       QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  // The empty body keeps the page's console output out of the application's log.
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                const QString&) override {}

 private:
  void on_permission(const QUrl& origin, Feature feature);
  void ask_user(const QUrl& origin, Feature feature);
  Host& host_;
  Platform& platform_;
  std::string label_;
};

class Window final : public QWidget, public PlatformWindow {
  Q_OBJECT
 public:
  Window(const WindowConfig& config, QWebEngineProfile* profile, Host& host, Platform& platform);
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> eval(const std::string& script) override;
  std::expected<std::string, std::string> url() override;
  Page* page() const { return page_; }
  void load(const QString& url);

 private:
  // Plain pointers, because Qt's parent links delete both objects; set once in the constructor.
  QWebEngineView* view_;
  Page* page_;
};

}  // namespace fw::qt
