// The link opener's page script, which no target runs.
namespace fw {
extern const char* const LINK_OPENER_SCRIPT;
const char* const LINK_OPENER_SCRIPT = "";
}  // namespace fw
