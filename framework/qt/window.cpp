/*
 * Shows the application's web page in a native Qt window and connects it to the Host. Window
 * builds the view and its Page, and Page publishes a Bridge on a QWebChannel. A script call enters
 * at Bridge::invoke, goes to the Host and returns as the settled signal under the same id. Page
 * also decides which navigations stay in the window and puts capture requests to the Host, asking
 * the user when the Host leaves the choice open.
 */
#include "window.hpp"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPalette>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebChannel>
#include <boost/json/serialize.hpp>

namespace fw::qt {
namespace {

// Keeps only a reference to the page, so it must not outlive it; on_permission builds one on its
// stack for each request.
class ViewRef final : public WebViewRef {
 public:
  ViewRef(std::string label, QWebEnginePage& page) : label_(std::move(label)), page_(page) {}
  std::string label() const override { return label_; }
  std::expected<std::string, std::string> url() const override {
    const QUrl u = page_.url();
    if (!u.isValid()) return std::unexpected("no page address");
    return u.toString(QUrl::FullyEncoded).toStdString();
  }

 private:
  std::string label_;
  QWebEnginePage& page_;
};

// QUrl keeps schemes in lower case, so exact comparison is enough. A scheme outside this list is
// neither loaded in the main frame nor passed to the system, unless the page counts as local.
bool external_scheme(const QString& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

}  // namespace

Bridge::Bridge(Host& host, Page& page, std::string label)
    : QObject(&page), host_(host), page_(page), label_(std::move(label)) {}

void Bridge::invoke(const QString& id, const QString& command, const QString& payload,
                    const QString& headers, bool raw) {
  // The Host may answer after the page and its bridge are gone; the guarded pointer is null by
  // then and the answer is dropped.
  QPointer<Bridge> self(this);
  auto deliver = [self, id](bool ok, boost::json::value value) {
    if (self) emit self->settled(id, ok, QString::fromStdString(boost::json::serialize(value)));
  };
  // The address is read from the page at the time of the call, not taken from the script's
  // arguments.
  Caller caller{label_, page_.url().toString(QUrl::FullyEncoded).toStdString()};
  auto call = decode_bridge_call(payload.toStdString(), headers.toStdString(), raw);
  // A call that does not decode never reaches the Host; its error settles the id at once with ok
  // false.
  if (!call) {
    deliver(false, boost::json::value(call.error()));
    return;
  }
  host_.bridge_request(std::move(caller), command.toStdString(), std::move(call->body),
                       std::move(call->headers), std::move(deliver));
}

Page::Page(QWebEngineProfile* profile, Host& host, Platform& platform, std::string label,
           QObject* parent)
    : QWebEnginePage(profile, parent), host_(host), platform_(platform), label_(std::move(label)) {
  auto* channel = new QWebChannel(this);
  // The page's script finds the object by this name. Bridge makes the page its parent, so nothing
  // here deletes it.
  channel->registerObject("bridge", new Bridge(host_, *this, label_));
  setWebChannel(channel);
  connect(this, &QWebEnginePage::featurePermissionRequested, this, &Page::on_permission);
}

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType, bool main_frame) {
  if (!main_frame || is_local_page(url.toString(QUrl::FullyEncoded).toStdString())) return true;
  // The window stays on the application; the rest of the web opens outside.
  if (external_scheme(url.scheme())) (void)platform_.open_url(url.toString().toStdString());
  return false;
}

QWebEnginePage* Page::createWindow(WebWindowType) {
  // With no page to load into, the engine drops the request, so window.open or a link with a new
  // target opens nothing.
  return nullptr;
}

// Every path ends in setFeaturePermission, either here or later from the prompt in ask_user.
void Page::on_permission(const QUrl& origin, Feature feature) {
  ViewRef view(label_, *this);
  auto ask = [&](MediaPermissionKind kind) { return host_.media_permission(view, kind); };
  MediaPermissionDecision decision = MediaPermissionDecision::Deny;
  switch (feature) {
    case MediaAudioCapture:
      decision = ask(MediaPermissionKind::Microphone);
      break;
    case MediaVideoCapture:
      decision = ask(MediaPermissionKind::Camera);
      break;
    case MediaAudioVideoCapture: {
      // One request for both: the microphone is asked first, then the camera.
      const auto mic = ask(MediaPermissionKind::Microphone);
      decision = combine_decisions(mic, ask(MediaPermissionKind::Camera));
      break;
    }
    case DesktopVideoCapture:
    case DesktopAudioVideoCapture:
      decision = ask(MediaPermissionKind::Other);
      break;
    default:
      // Not a capture request: the application offers nothing else.
      decision = MediaPermissionDecision::Deny;
      break;
  }
  switch (decision) {
    case MediaPermissionDecision::Allow:
      setFeaturePermission(origin, feature, PermissionGrantedByUser);
      break;
    case MediaPermissionDecision::Deny:
      setFeaturePermission(origin, feature, PermissionDeniedByUser);
      break;
    case MediaPermissionDecision::Default:
      ask_user(origin, feature);
      break;
  }
}

// The layer's own prompt: a request left unanswered would hang the page.
void Page::ask_user(const QUrl& origin, Feature feature) {
  // This wording is left for the two desktop capture features, the only others that can reach the
  // prompt.
  QString what = "your screen";
  if (feature == MediaAudioCapture) what = "your microphone";
  if (feature == MediaVideoCapture) what = "your camera";
  if (feature == MediaAudioVideoCapture) what = "your camera and microphone";
  QWidget* parent = QWebEngineView::forPage(this);
  auto* box = new QMessageBox(QMessageBox::Question, "zell chat", QString(),
                              QMessageBox::Yes | QMessageBox::No, parent);
  // Set before the text, so that Qt does not try to read the host name as markup.
  box->setTextFormat(Qt::PlainText);
  box->setText(origin.host() + " wants to use " + what + ".");
  box->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<Page> self(this);
  // Anything but Yes denies, including closing the box.
  connect(box, &QMessageBox::finished, this, [self, origin, feature](int result) {
    if (!self) return;
    self->setFeaturePermission(
        origin, feature,
        result == QMessageBox::Yes ? PermissionGrantedByUser : PermissionDeniedByUser);
  });
  // Returns at once; the answer arrives through the finished signal while the event loop keeps
  // running.
  box->open();
}

Window::Window(const WindowConfig& config, QWebEngineProfile* profile, Host& host,
               Platform& platform) {
  setObjectName(QString::fromStdString(config.label));
  setWindowTitle(QString::fromStdString(config.title));
  const QColor background(config.background.r, config.background.g, config.background.b,
                          config.background.a);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, background);
  setPalette(palette);
  setAutoFillBackground(true);

  view_ = new QWebEngineView(this);
  // The view is the page's parent, while the profile stays the caller's and has to outlive the
  // page.
  page_ = new Page(profile, host, platform, config.label, view_);
  page_->setBackgroundColor(background);
  view_->setPage(page_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);

  setMinimumSize(config.min_width, config.min_height);
  resize(config.width, config.height);
  // Fixes both minimum and maximum, replacing the minimum set above.
  if (!config.resizable) setFixedSize(config.width, config.height);
  if (config.centered) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame(QPoint(0, 0), QSize(config.width, config.height));
      // The available area leaves out panels. For 800 by 600 in an area of 1920 by 1040 at the
      // origin, the centre is (959, 519) and the window's corner lands on (560, 220).
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }
}

void Window::load(const QString& url) {
  view_->setUrl(QUrl(url));
}

std::expected<void, std::string> Window::unminimize() {
  // Clears only this bit, so a maximized window comes back maximized.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  return {};
}
std::expected<void, std::string> Window::show() {
  // The qualified name matters: a plain show() would call this method again without end.
  QWidget::show();
  return {};
}
std::expected<void, std::string> Window::set_focus() {
  raise();
  activateWindow();
  return {};
}
std::expected<void, std::string> Window::eval(const std::string& script) {
  // The script runs asynchronously, so success means it was handed over, not that it ran without
  // an error.
  page_->runJavaScript(QString::fromStdString(script));
  return {};
}
std::expected<std::string, std::string> Window::url() {
  const QUrl u = page_->url();
  // Before the first load the address is empty, which QUrl counts as invalid.
  if (!u.isValid()) return std::unexpected("no page address");
  return u.toString(QUrl::FullyEncoded).toStdString();
}

}  // namespace fw::qt
