// The shell's link intake as a later launch reaches it: the message between
// the two copies, the arguments' links, the deep-link announcement and the
// queue of links::Pending.
//
// The input is the message as it arrives on the single-instance socket;
// after a NUL byte, the rest is also handed over as one more argument. The
// message must read back as it was written, and only links that pass the
// intake may wait, never more than the queue holds.
#include <cstdint>
#include <fake.hpp>
#include <fw/platform.hpp>
#include <memory>
#include <string_view>

#include "check.hpp"
#include "core.hpp"
#include "links.hpp"

namespace {

using zell::fuzz::require;
namespace links = zell::links;

struct Shell {
  std::shared_ptr<fw::fake::State> state = std::make_shared<fw::fake::State>();
  std::shared_ptr<fw::Core> core =
      std::make_shared<fw::Core>(std::make_unique<fw::fake::Platform>(state));

  Shell() {
    core->app_links = true;
    core->on_second_instance = links::on_second_instance;
    core->states.emplace(typeid(links::Pending), std::make_shared<links::Pending>());
    core->context.config.plugins["deep-link"] = boost::json::object{
        {"desktop", boost::json::object{{"schemes", boost::json::array{"zell-chat"}}}}};
    fw::WindowConfig main;
    main.label = "main";
    (void)core->platform->create_window(main, fw::app_url("index.html"));
    state->host = core.get();
    require(links::app_setup(fw::AppRef(core)).has_value(), "setup failed");
  }

  const std::vector<std::string>& queue() { return fw::AppRef(core).state<links::Pending>().urls; }
  std::size_t told() { return state->windows.at("main")->scripts.size(); }
};

// After links came in: the queue as it may be, and the page told of each
// link that joined it.
void check_queue(Shell& shell, std::size_t waited, std::size_t told) {
  const auto& queue = shell.queue();
  require(queue.size() <= links::MAX_WAITING, "more links wait than the queue holds");
  for (const auto& url : queue) {
    require(links::passes_intake(url), "a waiting link does not pass the intake");
    require(fw::link_url(url) == url, "a waiting link is not in its normal form");
  }
  require(shell.told() - told >= queue.size() - waited,
          "a link waits that the page was not told of");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);

  // One shell for the whole run, as the application lives as long as its
  // process; each input starts with an empty queue.
  static Shell shell;
  (void)links::take(fw::AppRef(shell.core).state<links::Pending>());
  shell.state->windows.at("main")->scripts.clear();
  if (auto message = fw::parse_instance_message(text)) {
    // What the running copy reads, written again, reads the same.
    const auto again =
        fw::parse_instance_message(fw::instance_message(message->args, message->cwd));
    require(again && again->args == message->args && again->cwd == message->cwd,
            "an instance message does not read back as written");
    if (nul != std::string_view::npos) message->args.emplace_back(input.substr(nul + 1));
    shell.core->second_instance(std::move(message->args), std::move(message->cwd));
    require(shell.state->pump(), "the intake did not settle");
    check_queue(shell, 0, 0);
  }
  // The announcement of the deep-link facility, as another copy's links.
  const std::size_t waited = shell.queue().size(), told = shell.told();
  fw::AppRef(shell.core).emit_event({"urls-opened", std::string(text)});
  require(shell.state->pump(), "the announcement did not settle");
  check_queue(shell, waited, told);
  return 0;
}
