/*
 * Takes the program from a platform object to an exit status. run_app calls build_app, which
 * registers state, hooks and the command handler on a builder, has assemble_context make the
 * embedded context on its own thread, then builds. The result is either an App, whose run() gives
 * the status, or an int that run_app returns as it is. Exceptions of the context job are caught on
 * that thread, those of the build in run_app.
 */
#include "app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <variant>

#include "commands.hpp"
#include "config.hpp"
#include "links.hpp"
#include "permission.hpp"
#include "recorder/fallback.hpp"

namespace zell {

fw::EmbeddedContext run_context_builder() {
  return build_embedded_context(embedded::generated());
}

namespace {

constexpr std::size_t CONTEXT_STACK = 8 * 1024 * 1024;

// Lives on assemble_context's stack while the thread writes to it. No lock is needed, because the
// creator reads it only after the join; a `context` still empty then means that the body threw.
struct ContextJob {
  fw::EmbeddedContext (*body)();
  std::optional<fw::EmbeddedContext> context;
};

// Nothing may leave a thread's body: an escaping exception would abort.
void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = job->body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread 'context' failed: %s\n", e.what());
  } catch (...) {
    std::fputs("thread 'context' failed\n", stderr);
  }
  return nullptr;
}

int start_failed(const char* what) {
  std::fprintf(stderr, "error while starting zell chat: %s\n", what);
  return 101;
}

// The application to run, or the exit status when there is none.
std::variant<fw::App, int> build_app(std::unique_ptr<fw::Platform> platform) {
  fw::Builder builder(std::move(platform));
  builder.instance_guard(links::on_second_instance)
      .app_link_source()
      .system_launcher()
      .media_permission_hook(media_permission_handler)
      .manage<links::Pending>()
      .manage<recorder::fallback::RecState>()
      .setup(links::app_setup)
      .command_handler(dispatch_command);

  auto context = assemble_context();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 101;
  }
  auto built = builder.build(std::move(*context));
  if (!built) return start_failed(built.error().c_str());
  if (std::holds_alternative<fw::HandedOver>(*built)) return 0;
  return std::get<fw::App>(std::move(*built));
}

}  // namespace

std::expected<fw::EmbeddedContext, std::string> assemble_context(fw::EmbeddedContext (*body)()) {
  ContextJob job{body, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The pthread calls return their error number instead of setting errno, so `rc` keeps the first
  // failure for strerror, and the attributes are destroyed on both paths.
  int rc = pthread_attr_setstacksize(&attr, CONTEXT_STACK);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected("unable to create thread with 8MiB stack: " +
                           std::string(std::strerror(rc)));
  }
  // Must come before any return from here on, since the thread holds a pointer to the local `job`.
  pthread_join(thread, nullptr);
  if (!job.context)
    return std::unexpected("the built-in context failed while it was being created");
  return std::move(*job.context);
}

int run_app(std::unique_ptr<fw::Platform> platform) {
  std::variant<fw::App, int> built = 101;
  try {
    built = build_app(std::move(platform));
  } catch (const std::exception& e) {
    return start_failed(e.what());
  } catch (...) {
    return start_failed("unknown error");
  }
  if (const int* status = std::get_if<int>(&built)) return *status;
  return std::get<fw::App>(built).run();
}

}  // namespace zell
