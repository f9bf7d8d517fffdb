// The Brandolt module: errors, logging, statistics, the driver registry,
// options, timers, records and utilities shared by the other modules.
// Names are bound in a fixed order: library modules, module functions, then
// the classes (bases before the classes derived from them).
#include "brandolt.hpp"

NB_MODULE(Brandolt, m) {
    vb::set_this_module(m);
    brandolt::bind_libraries(m);
    brandolt::def_functions(m);
    brandolt::def_records(m);
    brandolt::def_master_commands(m);
    brandolt::def_repeat_timer(m);
    brandolt::def_stream_table(m);
    brandolt::def_statistics(m);
    brandolt::def_driver_options(m);
    brandolt::def_driver_manager(m);
    brandolt::def_logger(m);
    brandolt::def_error_handler(m);
    brandolt::def_exceptions(m);
    m.attr("__test__") = nanobind::dict();
}
