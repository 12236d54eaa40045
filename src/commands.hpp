// The application's command handler: every request the page sends.
#pragma once

#include <fw/app.hpp>

namespace zell {

void dispatch_command(fw::Invocation request);

}  // namespace zell
