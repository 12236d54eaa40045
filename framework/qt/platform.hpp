// The Qt 6 WebEngine backend: the real window on Linux.
#pragma once

#include <memory>

#include "fw/platform.hpp"

namespace fw::qt {

std::unique_ptr<fw::Platform> make_platform(int argc, char** argv);

}  // namespace fw::qt
