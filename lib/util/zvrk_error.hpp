#pragma once
// The one exception type of the project: an unexpected condition, with a
// message that a user can act on. Chip and file failures are results instead.
#include <stdexcept>
#include <string>

namespace zvrk {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace zvrk
