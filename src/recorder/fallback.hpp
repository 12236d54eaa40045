// The recorder used when the shell has no native one.
#pragma once

namespace zell::recorder::fallback {

// Registered so the recorder commands have a state of their own; it holds nothing.
struct RecState {};

}  // namespace zell::recorder::fallback
