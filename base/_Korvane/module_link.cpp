// _ModuleLink: the link check between the modules, a class of this module
// with bases from _Pellune and Brandolt.
#include "korvane.hpp"

namespace {
namespace VB_UNIT {

// Bases from two modules: the method resolution order is Python's.
VB_CLASS(ModuleLink, "_ModuleLink", "_Pellune._ModuleLink, Brandolt.ErrorHandler",
         R"(Class of _Korvane with bases from _Pellune and Brandolt.)");

} // namespace VB_UNIT
} // namespace
