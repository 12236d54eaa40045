#include "app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <new>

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

struct ContextJob {
  std::optional<fw::EmbeddedContext> context;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = run_context_builder();
  } catch (const std::bad_alloc&) {
    std::fputs("fatal: out of memory while building the application context\n", stderr);
  }
  return nullptr;
}

}  // namespace

std::expected<fw::EmbeddedContext, std::string> assemble_context() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, CONTEXT_STACK);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected("unable to create thread with 8MiB stack: " +
                           std::string(std::strerror(rc)));
  }
  pthread_join(thread, nullptr);
  if (!job.context)
    return std::unexpected("the built-in context failed while it was being created");
  return std::move(*job.context);
}

int run_app(std::unique_ptr<fw::Platform> platform) {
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
  if (!built) {
    std::fprintf(stderr, "error while starting zell chat: %s\n", built.error().c_str());
    return 101;
  }
  if (std::holds_alternative<fw::HandedOver>(*built)) return 0;
  return std::get<fw::App>(*built).run();
}

}  // namespace zell
