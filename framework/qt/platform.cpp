/*
 * Backs the framework with Qt: QtPlatform owns the application object, the web engine profile and
 * the windows, and passes the core's requests on to Qt and the desktop. Pages are loaded through a
 * custom scheme whose handler asks the host for embedded files, and the profile injects the bridge
 * scripts into them. Order matters: scheme and engine flags are set before the QApplication
 * exists, the profile is made before the windows, and the windows are deleted before the profile.
 * Either claim_instance() or init() may come first, as both create the application object on
 * demand. Later launches arrive over a local socket and reach the host once init() has stored it.
 */
#include "platform.hpp"

#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <cstdio>
#include <map>

#include "window.hpp"

namespace fw::qt {
namespace {

// The length is passed along because a string_view need not end in a null byte. Bytes that are not
// valid UTF-8 become replacement characters.
QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

class SchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  SchemeHandler(Host& host, QObject* parent) : QWebEngineUrlSchemeHandler(parent), host_(host) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    std::string target = url.path(QUrl::FullyEncoded).toStdString();
    if (url.hasQuery()) {
      // Appends, not "?" + std::string: g++ 12 at -O3 warns of an overlap that
      // is not there (gcc.gnu.org/bugzilla/show_bug.cgi?id=105651).
      target += '?';
      target += url.query(QUrl::FullyEncoded).toStdString();
    }
    auto served = host_.serve(target);
    if (!served) {
      // Whatever the reason, the page sees a missing file; the host's error text is not passed on.
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    std::string body = std::move(served->body);
    // The scheme reply cannot carry headers here, so the policy travels in the page.
    if (!served->csp.empty()) body = with_policy_meta(std::move(body), served->csp);
    // The engine reads the buffer after this method has returned. As a child of the job it lives
    // exactly as long as needed, and setData() copies the bytes, so the local `body` may go.
    auto* buffer = new QBuffer(job);
    buffer->setData(body.data(), static_cast<qsizetype>(body.size()));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(served->mime), buffer);
  }

 private:
  Host& host_;
};

// A resource that cannot be opened reads as an empty text, which init() takes as a failed start
// for the scripts it needs.
QString read_resource(const QString& name) {
  QFile f(name);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

// The script runs before the page's own code and in the same JavaScript world, so the page can use
// the globals it defines. Frames inside the page do not get it.
QWebEngineScript page_script(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

// The backend behind the Platform interface. Its destructor deletes windows and profile while the
// application object still exists; after that the members go in reverse order of declaration, so
// the socket server goes before the application, and the argument storage last.
class QtPlatform final : public Platform {
 public:
  QtPlatform(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i]);
  }
  ~QtPlatform() override { close_windows(); }

  std::expected<bool, std::string> claim_instance(const std::string& identifier) override;
  std::vector<std::string> launch_arguments() override {
    // Leaves out the program name: {"app", "x"} gives {"x"}. The test keeps an empty list from
    // being advanced past its end.
    return {args_.begin() + (args_.empty() ? 0 : 1), args_.end()};
  }
  std::expected<void, std::string> init(const EmbeddedContext& context, Host& host) override;
  std::expected<void, std::string> create_window(const WindowConfig& config,
                                                 const std::string& url) override;
  PlatformWindow* window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    // A window deletes itself when it is closed, but its map entry stays with a null QPointer.
    // Such an entry counts as no window.
    if (it == windows_.end() || it->second.isNull()) return nullptr;
    return it->second.data();
  }
  int run(std::function<void()> on_ready) override {
    // Deferred to the first turn of the loop, because exit() has no effect before exec() has
    // started; a quit() from within `on_ready` therefore works.
    QTimer::singleShot(0, app_.get(), std::move(on_ready));
    const int status = app_->exec();
    // However the loop ended, the pages go before their profile, which then
    // writes the storage out.
    close_windows();
    return status;
  }
  void quit(int status) override { QCoreApplication::exit(status); }
  bool on_main_thread() const override {
    // Before ensure_app() has run there is no main thread to compare with, and the answer is
    // false.
    return app_ && QThread::currentThread() == app_->thread();
  }
  void post_main(std::function<void()> job) override {
    // Queued even when called on the main thread, so the job runs in a later turn of the loop and
    // not inside the caller. The application object must exist.
    QMetaObject::invokeMethod(app_.get(), std::move(job), Qt::QueuedConnection);
  }
  void spawn(std::function<void()> job) override {
    QThreadPool::globalInstance()->start(std::move(job));
  }
  void watch_readable(int fd, std::function<void()> on_readable) override {
    // The notifier fires again for as long as data is waiting, so the callback has to read it. It
    // belongs to the application object and goes with it.
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, app_.get());
    QObject::connect(notifier, &QSocketNotifier::activated, app_.get(), std::move(on_readable));
  }
  std::expected<void, std::string> open_url(std::string_view url) override {
    if (!QDesktopServices::openUrl(QUrl(qs(url)))) {
      return std::unexpected("no application could be started for the address");
    }
    return {};
  }
  void open_path(const std::filesystem::path& path, Launched done) override;
  std::expected<void, std::string> reveal_path(const std::filesystem::path& path) override;
  std::expected<std::filesystem::path, std::string> user_folder(UserFolder folder) override;

 private:
  void ensure_app();
  void on_connection();
  // Runs at the end of run() and again from the destructor; clearing the map and the profile
  // pointer makes the second pass harmless. Deleting the null pointer of a window that has already
  // closed does nothing.
  void close_windows() {
    for (auto& [label, window] : windows_) delete window.data();
    windows_.clear();
    delete profile_;
    profile_ = nullptr;
  }

  std::vector<std::string> args_;
  // The strings that argv_ points into. QApplication keeps using argc_ and argv_ for its whole
  // life, so none of the three may be changed or destroyed before it.
  std::vector<std::string> engine_args_;
  std::vector<char*> argv_;
  int argc_ = 0;
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<QLocalServer> server_;
  QWebEngineProfile* profile_ = nullptr;
  Host* host_ = nullptr;
  const EmbeddedContext* context_ = nullptr;
  // By label. The pointers turn null when a window is deleted.
  std::map<std::string, QPointer<Window>> windows_;
};

// Qt's own warnings quote the addresses they were handed, and an invite link
// carries its room secret in the fragment: only fatal and critical reports,
// which name no address, reach standard error.
void quiet_messages(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtFatalMsg && type != QtCriticalMsg) return;
  std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

// Does its work once, on the first call. The scheme, the attribute and the engine flags take
// effect only if they are in place before the QApplication is constructed, so a new setting of
// that kind belongs above the last line.
void QtPlatform::ensure_app() {
  if (app_) return;
  qInstallMessageHandler(quiet_messages);
  QWebEngineUrlScheme scheme(QByteArray(APP_SCHEME.data(), APP_SCHEME.size()));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Not LocalScheme: that would block the page's connections to relays.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

  // The page keeps its pace while the window is hidden or covered. Local
  // storage goes to disk within a second of a change, not about five: the
  // flush when the profile closes does not always finish as the process ends,
  // and a crash or a kill gets none.
  engine_args_ = args_;
  // The engine takes no flags from the arguments once its flags variable is
  // set, even empty: then they go at the end of that.
  constexpr const char* flags_variable = "QTWEBENGINE_CHROMIUM_FLAGS";
  // qgetenv() returns an empty value both for an unset variable and for one set to nothing, so the
  // difference has to be asked for separately.
  const bool flags_set = qEnvironmentVariableIsSet(flags_variable);
  QByteArray flags = qgetenv(flags_variable);
  for (const char* flag :
       {"--disable-background-timer-throttling", "--disable-renderer-backgrounding",
        "--disable-backgrounding-occluded-windows", "--enable-aggressive-domstorage-flushing"}) {
    if (!flags_set) {
      engine_args_.emplace_back(flag);
      continue;
    }
    // A variable holding "--a" becomes "--a --disable-background-timer-throttling" and so on; an
    // empty one gets no leading space.
    if (!flags.isEmpty()) flags += ' ';
    flags += flag;
  }
  if (flags_set) qputenv(flags_variable, flags);
  // The pointers are taken only after the last flag was added, since growth of the vector can move
  // the strings. The closing null is not counted in argc_. QApplication may remove options it
  // recognises from this array, while launch_arguments() reads the untouched args_.
  for (auto& a : engine_args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  argc_ = static_cast<int>(engine_args_.size());
  app_ = std::make_unique<QApplication>(argc_, argv_.data());
}

// Takes a file lock, then tries to connect to the socket of a running copy. If that works, this
// launch sends its arguments and working directory and returns false; otherwise it starts
// listening itself and returns true. The lock is held until the return, so a second launch finds
// either a listening socket or none.
std::expected<bool, std::string> QtPlatform::claim_instance(const std::string& identifier) {
  ensure_app();
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  // The fallback folder can be shared by several users; the user id in the name keeps their
  // sockets apart, as in "app-1000.sock" for identifier "app" and user 1000.
  if (dir.isEmpty()) dir = QDir::tempPath();
  // The user's runtime folder keys the instance by user and session.
  const QString name = dir + "/" + qs(identifier) + "-" + QString::number(getuid()) + ".sock";
  // Two launches at once must not both become the first copy.
  QLockFile lock(name + ".lock");
  // Zero switches off expiry by age, so a slow launch does not lose its lock to another one.
  lock.setStaleLockTime(0);
  if (!lock.tryLock(10000)) return std::unexpected("cannot take the single-instance lock");

  QLocalSocket socket;
  socket.connectToServer(name);
  if (socket.waitForConnected(1000)) {
    const std::string text =
        instance_message(launch_arguments(), QDir::currentPath().toStdString());
    socket.write(text.data(), static_cast<qint64>(text.size()));
    socket.flush();
    socket.waitForBytesWritten(3000);
    // The receiver reads the message as complete when the connection closes, so closing is part of
    // sending. The wait is skipped if the socket is already unconnected.
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
    return false;
  }
  // No copy answered, so a socket file found here is left over from one that ended abruptly, and
  // listen() would fail on it. The lock keeps this from removing the socket of a copy that is just
  // starting.
  QLocalServer::removeServer(name);
  server_ = std::make_unique<QLocalServer>();
  // Lets only the same user connect.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name)) {
    return std::unexpected("single instance: " + server_->errorString().toStdString());
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(),
                   [this] { on_connection(); });
  return true;
}

void QtPlatform::on_connection() {
  // One signal can stand for several waiting connections, so they are all taken.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    // Shared by the two handlers below and freed by the second, when the connection has ended.
    auto* buffer = new QByteArray;
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] {
      buffer->append(socket->readAll());
      // Stops a sender once more than 1048576 bytes have arrived. abort() can run the disconnect
      // handler at once, which frees the buffer, so nothing may touch it after this.
      if (buffer->size() > static_cast<qsizetype>(MAX_INSTANCE_MESSAGE)) socket->abort();
    });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, [this, socket, buffer] {
      buffer->append(socket->readAll());
      auto message = parse_instance_message(
          std::string_view(buffer->constData(), static_cast<std::size_t>(buffer->size())));
      delete buffer;
      // Deferred, because the socket is still emitting the signal that led here.
      socket->deleteLater();
      // A launch that arrives before init() has stored the host is dropped, as is a text that does
      // not parse.
      if (!message || host_ == nullptr) return;
      host_->second_instance(std::move(message->args), std::move(message->cwd));
    });
  }
}

std::expected<void, std::string> QtPlatform::init(const EmbeddedContext& context, Host& host) {
  ensure_app();
  context_ = &context;
  host_ = &host;
  // The names come before the storage paths below, since Qt derives the application data folder
  // from the application name.
  QCoreApplication::setApplicationName(qs(context.config.package_name));
  QCoreApplication::setApplicationVersion(qs(context.config.version));
  QGuiApplication::setApplicationDisplayName(qs(context.config.product_name));
  QGuiApplication::setDesktopFileName(qs(context.config.package_name));
  // The icon is used only if its bytes fit its size exactly, four per pixel: 32 by 32 needs 4096.
  // Otherwise the start goes on without one.
  if (context.default_icon.rgba.size() ==
          static_cast<std::size_t>(context.default_icon.width * context.default_icon.height * 4) &&
      !context.default_icon.rgba.empty()) {
    QImage image(context.default_icon.rgba.data(), context.default_icon.width,
                 context.default_icon.height, QImage::Format_RGBA8888);
    // The image above merely refers to the context's bytes; the copy owns its pixels.
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(image.copy())));
  }

  // A named profile keeps local storage between runs.
  profile_ = new QWebEngineProfile(qs(context.config.package_name));
  const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (!data.isEmpty()) {
    profile_->setPersistentStoragePath(data + "/webengine");
    profile_->setCachePath(data + "/cache");
  }
  // Owned by the profile, so it is deleted together with it.
  profile_->installUrlSchemeHandler(QByteArray(APP_SCHEME.data(), APP_SCHEME.size()),
                                    new SchemeHandler(host, profile_));
  auto* settings = profile_->settings();
  settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
  settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
  // Lets media start playing without a click or key press first.
  settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);

  const QString channel = read_resource(":/qtwebchannel/qwebchannel.js");
  const QString bridge = read_resource(":/fw/bridge.js");
  // Fails the start here, before a page could load without its bridge.
  if (channel.isEmpty() || bridge.isEmpty()) return std::unexpected("bridge scripts missing");
  auto* scripts = profile_->scripts();
  scripts->insert(page_script("qwebchannel", channel));
  scripts->insert(page_script("bridge", bridge));
  int n = 0;
  for (const auto& s : host.page_scripts()) {
    // Named by position: "facility0", "facility1" and so on.
    scripts->insert(page_script("facility" + QString::number(n++), qs(s)));
  }
  return {};
}

std::expected<void, std::string> QtPlatform::create_window(const WindowConfig& config,
                                                           const std::string& url) {
  // Both are set by init(), which has to come first.
  if (profile_ == nullptr || host_ == nullptr) return std::unexpected("no runtime");
  auto* w = new Window(config, profile_, *host_, *this);
  w->setAttribute(Qt::WA_DeleteOnClose);
  windows_[config.label] = w;
  w->load(qs(url));
  // The qualified name selects the widget's show() and not the one from PlatformWindow.
  if (config.visible) w->QWidget::show();
  if (config.focus) w->set_focus();
  return {};
}

void QtPlatform::open_path(const std::filesystem::path& path, Launched done) {
  // Not parented to the application: a viewer that the opener waits for
  // keeps running when the application quits.
  auto* opener = new QProcess;
  opener->setProgram("xdg-open");
  // Keeps the path in the file system's own encoding.
  opener->setArguments({QFile::decodeName(path.c_str())});
  opener->setStandardInputFile(QProcess::nullDevice());
  opener->setStandardOutputFile(QProcess::nullDevice());
  opener->setStandardErrorFile(QProcess::nullDevice());
  // Both signal handlers share the one callback. The first call takes it out before running it, so
  // `done` runs at most once even if another signal follows. The process object is deleted later
  // because its own signal is still being handled.
  auto finish = [opener, done = std::make_shared<Launched>(std::move(done))](
                    std::expected<void, std::string> result) {
    if (!*done) return;
    std::exchange(*done, nullptr)(std::move(result));
    opener->deleteLater();
  };
  QObject::connect(opener, &QProcess::errorOccurred, opener,
                   [opener, finish](QProcess::ProcessError e) {
                     // A process that crashes reports an error and then also finishes, and the
                     // handler below covers that. Only a failed start has no finish to follow.
                     if (e != QProcess::FailedToStart) return;
                     finish(std::unexpected("xdg-open could not be started: " +
                                            opener->errorString().toStdString()));
                   });
  QObject::connect(
      opener, &QProcess::finished, opener, [finish](int code, QProcess::ExitStatus status) {
        if (status == QProcess::CrashExit) {
          finish(std::unexpected("xdg-open ended abnormally"));
        } else if (code != 0) {
          finish(std::unexpected("xdg-open failed with exit status " + std::to_string(code)));
        } else {
          finish({});
        }
      });
  // Started after both handlers are connected, so that an early failure is not missed. It does not
  // wait; the outcome arrives through the signals.
  opener->start();
}

// Asks the file manager over D-Bus to show the file, and opens the containing folder if there is
// no bus or the call fails: for "/home/u/a.txt" that is "/home/u". The returned success means only
// that the attempt was made.
std::expected<void, std::string> QtPlatform::reveal_path(const std::filesystem::path& path) {
  const QString file = qs(path.string());
  // Holds the path by value, because it may run after this method has returned.
  auto open_folder = [file] {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
  };
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    open_folder();
    return {};
  }
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                     "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
  // Answer at once; a file manager that does not answer gets the folder opened instead.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000), app_.get());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, app_.get(), [watcher, open_folder] {
    // A timeout counts as an error too, as does a bus on which no file manager offers the service.
    if (watcher->isError()) open_folder();
    watcher->deleteLater();
  });
  return {};
}

std::expected<std::filesystem::path, std::string> QtPlatform::user_folder(UserFolder folder) {
  QStandardPaths::StandardLocation where = QStandardPaths::HomeLocation;
  switch (folder) {
    case UserFolder::Videos:
      where = QStandardPaths::MoviesLocation;
      break;
    case UserFolder::Pictures:
      where = QStandardPaths::PicturesLocation;
      break;
    case UserFolder::Downloads:
      where = QStandardPaths::DownloadLocation;
      break;
    case UserFolder::Home:
      where = QStandardPaths::HomeLocation;
      break;
  }
  // This gives the place where the folder belongs and does not create it, so the path may not
  // exist yet.
  const QString path = QStandardPaths::writableLocation(where);
  if (path.isEmpty()) return std::unexpected("unknown path");
  return std::filesystem::path(path.toStdString());
}

}  // namespace

// Stores the arguments and nothing more; the QApplication is created by the first claim_instance()
// or init().
std::unique_ptr<fw::Platform> make_platform(int argc, char** argv) {
  return std::make_unique<QtPlatform>(argc, argv);
}

}  // namespace fw::qt
