// Boost.JSON and Boost.URL compiled into the targets, so that the fuzzer
// sees their branches.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
