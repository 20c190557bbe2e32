#pragma once
// The one place that turns an interface name into a link object, so the loader
// and the station never name a link class themselves.
#include <memory>
#include <string>

#include "link/zvrk_com_if.hpp"

namespace zvrk {

// A new, unopened link for "uart", "jlink" or "openocd"; zvrk::Error for a name
// this build has no link for.
std::shared_ptr<Link> make_link(const std::string& interface);

}  // namespace zvrk
