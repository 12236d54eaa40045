// Boost.JSON compiled into the target, so that the fuzzer sees its branches.
#include <boost/json/src.hpp>
