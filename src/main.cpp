// zell-chat: the desktop shell.
#include <platform.hpp>

#include "app.hpp"

int main(int argc, char** argv) {
  zell::prepare_process();
  return zell::run_app(fw::qt::make_platform(argc, argv));
}
