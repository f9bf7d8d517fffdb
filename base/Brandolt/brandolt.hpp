// Definers of the Brandolt module: each adds its classes or functions to the
// module namespace. module.cpp calls them in the module's fixed order.
#pragma once

#include "vb/vb.hpp"

namespace brandolt {
namespace nb = nanobind;

void bind_libraries(nb::module_ &m);    // setup.cpp: library modules, np, _http
void def_functions(nb::module_ &m);     // functions.cpp: module functions
void def_format_exception(nb::module_ &m); // error_handler.cpp
void def_records(nb::module_ &m);       // records.cpp: DeviceStatus .. DeviceContent
void def_master_commands(nb::module_ &m); // master_commands.cpp
void def_repeat_timer(nb::module_ &m);  // repeat_timer.cpp
void def_stream_table(nb::module_ &m);  // stream_table.cpp
void def_driver_options(nb::module_ &m); // driver_options.cpp
void def_driver_manager(nb::module_ &m); // driver_manager.cpp
void def_error_handler(nb::module_ &m); // error_handler.cpp
void def_exceptions(nb::module_ &m);    // exceptions.cpp

} // namespace brandolt
