#include "commands.hpp"

namespace zell {

void dispatch_command(fw::Invocation request) {
  request.responder.reject("command " + request.command + " not found");
}

}  // namespace zell
