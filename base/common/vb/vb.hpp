// The toolkit: everything the object model of the four modules needs to make
// real Python classes from C++.
#pragma once

#include "function.hpp"
#include "classes.hpp"
#include "ops.hpp"
#include "util.hpp"
