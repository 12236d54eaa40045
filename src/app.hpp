// Start-up: the registrations, the context thread, the build and the loop.
#pragma once

#include <expected>
#include <fw/platform.hpp>
#include <memory>
#include <string>

namespace zell {

// The context job's body: the built-in context from the generated tables.
fw::EmbeddedContext run_context_builder();

// Assembles the context on a thread with an 8 MiB stack, from `body`.
std::expected<fw::EmbeddedContext, std::string> assemble_context(
    fw::EmbeddedContext (*body)() = run_context_builder);

// Configures the application on `platform`, builds and runs it; answers the
// process's exit status (101 for a failed start, 0 for a later launch).
int run_app(std::unique_ptr<fw::Platform> platform);

// Closed standard descriptors on /dev/null, SIGPIPE ignored, a stack-overflow
// report for the main thread, an exception that nothing caught reported and
// ended with status 101, and the thread named "main".
void prepare_process();

}  // namespace zell
