// The reference of the shell benchmark: one window of the same engine, the
// same size as the shell's, showing a one-line page, or the address given as
// its argument. Nothing else.
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QWebEngineView view;
  view.setWindowTitle("bare window");
  view.resize(1200, 780);
  const QStringList args = QCoreApplication::arguments();
  if (args.size() > 1) {
    view.setUrl(QUrl(args.at(1)));
  } else {
    view.setHtml("<!doctype html><title>bare window</title><p>bare window</p>");
  }
  view.show();
  return app.exec();
}
