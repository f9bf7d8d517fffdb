// The exception tree of the driver layer.
//
// Two roots: QuenlixException (from Exception) for every fault that carries
// a message and an error code, and two classes from NotImplementedError for
// operations a class leaves abstract or has not implemented yet. Each
// initialiser forms its text and hands it to the initialiser of one named
// ancestor, called explicitly through that class (looked up in the module
// namespace at call time), never through cooperative super().
//
// The tree is one table, a row per class in the module's order; the rows
// share a handful of initialisers, each receiving its parameters by name
// and, as fn_data, the row's (parent, text).
#include "brandolt.hpp"
#include "byte_view.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace brandolt {
namespace {
namespace VB_UNIT {

// parent.__init__(self, args...). `fn_data` is (parent, text): the parent
// is a name of this module's namespace (a str, looked up at each call) or a
// built-in class.
template <typename... A>
void init_parent(nb::handle fn_data, nb::handle self, A &&...args) {
    nb::handle ref = PyTuple_GET_ITEM(fn_data.ptr(), 0);
    nb::object parent = PyUnicode_Check(ref.ptr()) ? vb::global(ref.ptr()) : nb::borrow(ref);
    vb::call_method(parent, VB_STR("__init__"), self, std::forward<A>(args)...);
}

// The row's text (fixed text, suffix or default).
nb::handle row_text(nb::handle fn_data) { return PyTuple_GET_ITEM(fn_data.ptr(), 1); }

// Byte buffer as lower-case hexadecimal pairs joined by ".".
std::string hex_dotted(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    if (bytes.empty()) return out;
    out.reserve(bytes.size() * 3 - 1);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back('.');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Initialisers.
// ---------------------------------------------------------------------------

// QuenlixException(message, code=-1): the root that stores the attributes.
nb::object quenlix_init(nb::handle fn_data, nb::handle self, nb::handle message,
                        nb::handle code) {
    vb::setattr(self, VB_STR("message"), message);
    // A type test, not a value test: bool counts as an integer.
    if (PyLong_Check(code.ptr())) vb::setattr(self, VB_STR("code"), code);
    init_parent(fn_data, self, message);
    return nb::none();
}

// (self, message): hand the message to the parent unchanged.
nb::object pass_init(nb::handle fn_data, nb::handle self, nb::handle message) {
    init_parent(fn_data, self, message);
    return nb::none();
}

// (self): hand the fixed text to the parent.
nb::object fixed_init(nb::handle fn_data, nb::handle self) {
    init_parent(fn_data, self, row_text(fn_data));
    return nb::none();
}

// (self, message): the message's text followed by the fixed suffix.
nb::object suffix_init(nb::handle fn_data, nb::handle self, nb::handle message) {
    init_parent(fn_data, self, vb::add(vb::str(message), row_text(fn_data)));
    return nb::none();
}

// (self, message=''): the message, or the default text when it is falsy.
nb::object default_init(nb::handle fn_data, nb::handle self, nb::handle message) {
    init_parent(fn_data, self, vb::truthy(message) ? message : row_text(fn_data));
    return nb::none();
}

// RequestException(message, code=0) and PermissionDeniedException(message,
// code): both reach the root with their code.
nb::object code_init(nb::handle fn_data, nb::handle self, nb::handle message, nb::handle code) {
    init_parent(fn_data, self, message, code);
    return nb::none();
}

// MasterException(address, bytesdata)
nb::object master_init(nb::handle fn_data, nb::handle self, nb::handle address,
                       nb::handle bytesdata) {
    std::string hex;
    {
        common::ByteView b;
        b.open_buffer(bytesdata);
        hex = hex_dotted(b.bytes());
    }
    nb::object text = vb::add(vb::add(nb::str("Master Error ("), vb::str(address)),
                              nb::str(("): " + hex).c_str()));
    init_parent(fn_data, self, text);
    return nb::none();
}

// NotSupportedError(message=None, name=None)
nb::object not_supported_init(nb::handle fn_data, nb::handle self, nb::handle message,
                              nb::handle name) {
    nb::object text;
    if (vb::truthy(message)) {
        text = nb::borrow(message);
    } else {
        text = nb::str("Not supported by this master");
        if (vb::truthy(name))
            text = vb::add(vb::add(nb::str("\""), vb::str(name)),
                           nb::str("\" is not supported by this master"));
    }
    init_parent(fn_data, self, text);
    return nb::none();
}

// MasterMalfunctionException(masterDrv)
nb::object malfunction_init(nb::handle fn_data, nb::handle self, nb::handle masterDrv) {
    nb::object name = vb::call_method(masterDrv, VB_STR("driverName"));
    // A malfunction can be detected before the master information was read;
    // the product then shows as None instead of the report being lost to an
    // attribute error of the missing dictionary.
    nb::object info = vb::getattr(masterDrv, VB_STR("_masterInfo"));
    nb::object product = info.is_none()
                             ? nb::none()
                             : vb::call_method(info, VB_STR("get"), nb::str("Product Name"));
    nb::object address = vb::getattr(masterDrv, VB_STR("address"));
    nb::object text = vb::percent(
        nb::str("%s: master malfunction detected: \"%s\" (%s). Please restart the master."),
        vb::items(vb::str(name), vb::str(product), vb::str(address)));
    init_parent(fn_data, self, text);
    return nb::none();
}

// IOLinkException(message, code)
nb::object iolink_init(nb::handle fn_data, nb::handle self, nb::handle message_,
                       nb::handle code_) {
    nb::object message = nb::borrow(message_), code = nb::borrow(code_);
    PyObject *m = message.ptr();
    if (PyLong_Check(m) || PyList_Check(m) || PyTuple_Check(m)) {
        nb::object err;
        if (PyLong_Check(m)) {
            err = message;
        } else {
            // [error code, additional code]: high byte and low byte.
            nb::object hi = vb::item(message, 0), lo = vb::item(message, 1);
            err = vb::add(vb::checked(PyNumber_Multiply(hi.ptr(), nb::int_(256).ptr())), lo);
        }
        if (vb::truthy(code))
            message = vb::call_method(code, VB_STR("_getErrorText"), err);
        else
            message = vb::call_method(vb::global(VB_STR("ErrorHandler")), VB_STR("getErrorMsg"),
                                      err);
        code = err;
    } else if (!PyLong_Check(code.ptr())) {
        if (vb::Caught e = vb::attempt([&] {
            code = vb::call_method(code, VB_STR("_getError"), message);
        })) {
            if (!vb::matches(e, vb::global(VB_STR("QuenlixException")))) e.rethrow();
            code = nb::int_(-1);
        }
    }
    init_parent(fn_data, self, message, code);
    return nb::none();
}

// InvalidIoddException(fn)
nb::object invalid_iodd_init(nb::handle fn_data, nb::handle self, nb::handle fn) {
    nb::object text =
        vb::add(vb::add(nb::str("Not a valid IODD: \""), vb::str(fn)), nb::str("\""));
    init_parent(fn_data, self, text);
    return nb::none();
}

// ---------------------------------------------------------------------------
// The tree.
// ---------------------------------------------------------------------------

// An initialiser: the body, its signature and the names it receives.
struct Init {
    vb::Impl impl;
    const char *sig;
    const char *params;
};
constexpr Init Quenlix{vb::detail::thunk<&quenlix_init>, "self, message, code=-1",
                       "(self, message, code)"};
constexpr Init Pass{vb::detail::thunk<&pass_init>, "self, message", "(self, message)"};
constexpr Init Fixed{vb::detail::thunk<&fixed_init>, "self", "(self)"};
constexpr Init Suffix{vb::detail::thunk<&suffix_init>, "self, message", "(self, message)"};
constexpr Init Default{vb::detail::thunk<&default_init>, "self, message=''", "(self, message)"};
constexpr Init Request{vb::detail::thunk<&code_init>, "self, message, code=0",
                       "(self, message, code)"};
constexpr Init WithCode{vb::detail::thunk<&code_init>, "self, message, code",
                        "(self, message, code)"};
constexpr Init Master{vb::detail::thunk<&master_init>, "self, address, bytesdata",
                      "(self, address, bytesdata)"};
constexpr Init NotSupported{vb::detail::thunk<&not_supported_init>,
                            "self, message=None, name=None", "(self, message, name)"};
constexpr Init Malfunction{vb::detail::thunk<&malfunction_init>, "self, masterDrv",
                           "(self, masterDrv)"};
constexpr Init IOLink{vb::detail::thunk<&iolink_init>, "self, message, code",
                      "(self, message, code)"};
constexpr Init InvalidIodd{vb::detail::thunk<&invalid_iodd_init>, "self, fn", "(self, fn)"};

struct Row {
    const char *name;
    const char *base;   // a class of this module's namespace or a built-in one
    const char *doc;
    Init init;
    const char *parent; // the class whose __init__ the initialiser calls
    const char *text = nullptr; // the fixed text, suffix or default
};

const Row tree[] = {
    {"NotImplementedAbstract", "NotImplementedError", R"(Not implemented abstract exception)",
     Fixed, "NotImplementedError", "Abstract not implemented"},
    {"NotImplementedYet", "NotImplementedError", R"(Not implemented yet exception)", Default,
     "NotImplementedError", "Not implemented yet"},
    {"QuenlixException", "Exception", R"(Base class for Quenlix exceptions)", Quenlix,
     "Exception"},
    {"NonConformIoddException", "QuenlixException", R"(Non conform IODD exception)", Pass,
     "QuenlixException"},
    {"IoddCollectionException", "QuenlixException", R"(IoddCollection exception)", Pass,
     "QuenlixException"},
    {"DriverException", "QuenlixException", R"(Quenlix driver exception)", Pass,
     "QuenlixException"},
    {"InvalidDataException", "DriverException", R"(Invalid data received exception)", Pass,
     "DriverException"},
    {"CouldNotOpenMasterException", "DriverException", R"(Could not open master driver exception)",
     Pass, "DriverException"},
    {"InvalidCallException", "DriverException", R"(Invalid driver call exception)", Suffix,
     "DriverException", " Please send us traceback for analyse."},
    {"MasterException", "DriverException", R"(Quenlix master exception)", Master,
     "DriverException"},
    {"NotConnectedException", "QuenlixException", R"(Not connected exception)", Fixed,
     "QuenlixException", "not connected"},
    // Its parent's initialiser takes no text: the root gets it directly.
    {"MasterNotConnectedException", "NotConnectedException", R"(Master not connected exception)",
     Fixed, "QuenlixException", "Master not connected"},
    {"NotSupportedError", "DriverException", R"(Not supported exception)", NotSupported,
     "DriverException"},
    {"CommunicationFailedError", "DriverException", R"(Communication failed exception)", Fixed,
     "DriverException", "Communication failed"},
    {"MasterMalfunctionException", "DriverException", R"(Master malfunction exception)",
     Malfunction, "DriverException"},
    {"CommException", "DriverException", R"(Communication exception)", Pass, "DriverException"},
    // Bypasses DriverException, whose initialiser has no code.
    {"RequestException", "DriverException", R"(Request exception)", Request,
     "QuenlixException"},
    {"PermissionDeniedException", "RequestException", R"(Permission denied exception)", WithCode,
     "RequestException"},
    {"IOLinkException", "QuenlixException", R"(IO-Link exception)", IOLink, "QuenlixException"},
    {"InvalidIoddException", "QuenlixException", R"(Invalid IODD exception)", InvalidIodd,
     "QuenlixException"},
    {"NotSupportedBySimDeviceException", "QuenlixException",
     R"(Function not supported by simulation device exception)", Fixed, "QuenlixException",
     "Function not supported by simulation device"},
    {"SimNotPluggedinException", "QuenlixException",
     R"(Simulation device or master not plugged in exception)", Default, "QuenlixException",
     "Simulation device or master not plugged in"},
    {"NotSimulatorException", "QuenlixException", R"(Not simulator exception)", Fixed,
     "QuenlixException", "not simulator"},
    {"NotAvailableException", "QuenlixException",
     R"(Operation not available exception, check port config)", Suffix, "QuenlixException",
     " not active"},
    {"NoIoLinkException", "NotAvailableException", R"(IO-Link not active exception)", Fixed,
     "NotAvailableException", "IO-Link"},
    {"IndexUnavailableException", "QuenlixException", R"(Index unavailable exception.)", Pass,
     "QuenlixException"},
    {"TTimeException", "QuenlixException", R"(TTime exception.)", Pass, "QuenlixException"},
    {"RecordFieldException", "QuenlixException", R"(Record field exception.)", Pass,
     "QuenlixException"},
    {"BlockParameterException", "QuenlixException", R"(Block parameter exception)", Pass,
     "QuenlixException"},
    {"BlockParameterNotAllowedException", "BlockParameterException",
     R"(Block parameter command not allowed exception)", Fixed, "BlockParameterException",
     "Block parameter command not allowed"},
    {"BlockParameterAlreadyActiveException", "BlockParameterException",
     R"(Block parameter already active exception)", Fixed, "BlockParameterException",
     "Block parameter already active"},
    {"BlockParameterWritingNotActiveException", "BlockParameterException",
     R"(Block parameter writing not active exception)", Fixed, "BlockParameterException",
     "Block parameter writing not active"},
    {"BlockParameterReadingNotActiveException", "BlockParameterException",
     R"(Block parameter reading not active exception)", Fixed, "BlockParameterException",
     "Block parameter reading not active"},
};

// The parent as the initialisers find it: a built-in class itself, a class
// of this module by its name (so a rebound class is the one called).
nb::object parent_ref(const char *name) {
    nb::object builtin = vb::getattr_opt(VB_CONST(PyImport_ImportModule("builtins")),
                                         nb::steal(vb::intern(name)).ptr());
    return builtin.is_valid() ? builtin : nb::steal(vb::intern(name));
}

VB_MODULE_STEP(exception_tree) {
    for (const Row &r : tree) {
        vb::Class c(m, r.name, vb::tuple_of({vb::detail::resolve(m, r.base)}), r.doc);
        nb::object text = r.text ? nb::object(nb::str(r.text)) : nb::none();
        c.def("__init__", r.init.sig, r.init.impl, nullptr,
              vb::tuple_of({parent_ref(r.parent), text}), r.init.params);
        c.finish();
    }
}

// A value that does not fit its field (an octet of a frame, an index of a
// request, a length): the host's overflow error and its value error at
// once, so that a caller catching either sees it. One class for the whole
// package: the other modules fetch it by name (vb::fail_overflow).
VB_CLASS(FieldOverflowError, "_FieldOverflowError", "OverflowError, ValueError",
         R"(A value that does not fit its field.)");

} // namespace VB_UNIT
} // namespace
} // namespace brandolt
