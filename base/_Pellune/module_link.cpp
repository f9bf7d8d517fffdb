// _ModuleLink: the link check between the modules, a class of this module
// derived from the one of _KorvaneBase.
#include "pellune.hpp"

namespace {
namespace VB_UNIT {

VB_CLASS(ModuleLink, "_ModuleLink", "_KorvaneBase._ModuleLink",
         R"(Subclass of _KorvaneBase._ModuleLink defined by _Pellune.)");

} // namespace VB_UNIT
} // namespace
