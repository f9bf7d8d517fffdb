// The toolkit: everything the object model of the four modules needs to make
// real Python classes from C++.
//   function.hpp  the function type and argument binding
//   descr.hpp     properties read at C level
//   classes.hpp   the class builder
//   spec.hpp      declaring classes and functions beside their bodies
//   forward.hpp   members answering without a body (forwards, static globals)
//   convert.hpp   parameters converted where they are declared (octet, port)
//   gc.hpp        C++ objects holding Python objects in the cycle collector
//   fixed_dict.hpp  dictionaries of fixed keys copied from a template
//   coro.hpp      coroutine objects driven by a C++ step function
//   inline_values.hpp  where CPython 3.11 keeps an instance's attributes and a
//                 class's methods and static members, remembered for attr.hpp
//   attr.hpp, call.hpp, ops.hpp, text.hpp, module.hpp, errors.hpp
//                 attribute access, calls, C-API wrappers, % and JSON,
//                 module namespaces, raising and matching errors
//   caught.hpp    errors kept out of C++ handlers (vb::attempt, vb::on_error)
#pragma once

#include "function.hpp"
#include "attr.hpp"
#include "call.hpp"
#include "ops.hpp"
#include "text.hpp"
#include "module.hpp"
#include "caught.hpp"
#include "errors.hpp"
#include "convert.hpp"
#include "descr.hpp"
#include "classes.hpp"
#include "forward.hpp"
#include "spec.hpp"
#include "gc.hpp"
#include "fixed_dict.hpp"
#include "coro.hpp"
#include "held_items.hpp"
#include "once.hpp"
