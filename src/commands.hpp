// The application's command handler: every request the page sends.
#pragma once

#include <fw/app.hpp>

namespace zell {

// Answers one request; false (after refusing it) for a name that is none of
// the application's commands.
bool dispatch_command(fw::Invocation request);

// Only the window "main" showing the application's own page may call.
bool trusted_caller(const fw::Caller& caller);

}  // namespace zell
