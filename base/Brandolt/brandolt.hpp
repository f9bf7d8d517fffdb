// Definers of the Brandolt module: each adds its classes or functions to the
// module namespace. module.cpp calls them in the module's fixed order.
#pragma once

#include "vb/vb.hpp"

namespace brandolt {
namespace nb = nanobind;

void bind_libraries(nb::module_ &m);    // setup.cpp: library modules, np, _http
void def_functions(nb::module_ &m);     // functions.cpp: module functions
void def_format_exception(nb::module_ &m); // error_handler.cpp
void def_repeat_timer(nb::module_ &m);  // repeat_timer.cpp

} // namespace brandolt
