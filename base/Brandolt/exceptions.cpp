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
#include "converters.hpp"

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
// Initialisers. Their parameters are stored or shown as given: an exception
// carries what its raiser handed it.
// ---------------------------------------------------------------------------
using Message = vb::AsGiven<"the message, stored as it is">;
using Code = vb::AsGiven<"the error code, stored when it is an integer">;
using Shown = vb::AsGiven<"shown in its text form">;

// QuenlixException(message, code=-1): the root that stores the attributes.
nb::object quenlix_init(nb::handle fn_data, nb::handle self, Message message, Code code) {
    vb::setattr(self, VB_STR("message"), message);
    // A type test, not a value test: bool counts as an integer.
    if (PyLong_Check(code.ptr())) vb::setattr(self, VB_STR("code"), code);
    init_parent(fn_data, self, message);
    return nb::none();
}

// (self, message): hand the message to the parent unchanged.
nb::object pass_init(nb::handle fn_data, nb::handle self, Message message) {
    init_parent(fn_data, self, message);
    return nb::none();
}

// (self): hand the fixed text to the parent.
nb::object fixed_init(nb::handle fn_data, nb::handle self) {
    init_parent(fn_data, self, row_text(fn_data));
    return nb::none();
}

// (self, message): the message's text followed by the fixed suffix.
nb::object suffix_init(nb::handle fn_data, nb::handle self,
                       vb::AsGiven<"shown in its text form, followed by the class's own words">
                           message) {
    init_parent(fn_data, self, vb::add(vb::str(message), row_text(fn_data)));
    return nb::none();
}

// (self, message=''): the message, or the default text when it is falsy.
nb::object default_init(nb::handle fn_data, nb::handle self,
                        vb::AsGiven<"the message, or the class's own text when it is false">
                            message) {
    init_parent(fn_data, self, vb::truthy(message) ? message : row_text(fn_data));
    return nb::none();
}

// RequestException(message, code=0) and PermissionDeniedException(message,
// code): both reach the root with their code.
nb::object code_init(nb::handle fn_data, nb::handle self, Message message, Code code) {
    init_parent(fn_data, self, message, code);
    return nb::none();
}

// The octets of a byte buffer (bytes, bytearray, a memoryview ...: the
// buffer protocol), copied where they enter as bytes of their own. TypeError
// "bytesdata <value> is not a byte buffer" for anything else (a list of
// integers too).
struct ByteBuffer : common::OwnOctets {
    ByteBuffer(nb::handle h) : common::OwnOctets(copy_of(h)) {}
    static nb::object copy_of(nb::handle h) {
        if (!PyBytes_CheckExact(h.ptr()) && !PyObject_CheckBuffer(h.ptr()))
            vb::fail(PyExc_TypeError, "bytesdata %R is not a byte buffer", h.ptr());
        return common::buffer_copy(h);
    }
    static nb::object describe() { return vb::text("octets: bytesdata, a byte buffer"); }
};

// MasterException(address, bytesdata)
nb::object master_init(nb::handle fn_data, nb::handle self, Shown address,
                       ByteBuffer bytesdata) {
    const std::string hex = hex_dotted(bytesdata.bytes());
    nb::object text = vb::add(vb::add(nb::str("Master Error ("), vb::str(address)),
                              nb::str(("): " + hex).c_str()));
    init_parent(fn_data, self, text);
    return nb::none();
}

// NotSupportedError(message=None, name=None)
nb::object not_supported_init(nb::handle fn_data, nb::handle self,
                              vb::AsGiven<"the message, taken when it is true"> message,
                              vb::AsGiven<"what is not supported, shown in its text form when "
                                          "no message is given"> name) {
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
nb::object malfunction_init(nb::handle fn_data, nb::handle self,
                            vb::AsGiven<"the master driver, asked for its name, information "
                                        "and address"> masterDrv) {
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
nb::object iolink_init(nb::handle fn_data, nb::handle self,
                       vb::AsGiven<"an IO-Link error code, a pair (error code, additional "
                                   "code) or a text"> message_,
                       vb::AsGiven<"an error code, or the front end's object of the device "
                                   "asked for the text of a code or the code of a text"> code_) {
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
nb::object invalid_iodd_init(nb::handle fn_data, nb::handle self,
                             vb::AsGiven<"the file name, shown in its text form"> fn) {
    nb::object text =
        vb::add(vb::add(nb::str("Not a valid IODD: \""), vb::str(fn)), nb::str("\""));
    init_parent(fn_data, self, text);
    return nb::none();
}

// ---------------------------------------------------------------------------
// The tree.
// ---------------------------------------------------------------------------

// An initialiser: the body, its signature, the names it receives and what
// its parameters take (their converters).
struct Init {
    vb::Impl impl;
    const char *sig;
    const char *params;
    const vb::Describe *declared;
};
template <auto F>
constexpr Init init(const char *sig, const char *params) {
    return Init{vb::detail::thunk<F>, sig, params, vb::detail::Declared<decltype(F)>::value};
}
constexpr Init Quenlix = init<&quenlix_init>("self, message, code=-1", "(self, message, code)");
constexpr Init Pass = init<&pass_init>("self, message", "(self, message)");
constexpr Init Fixed = init<&fixed_init>("self", "(self)");
constexpr Init Suffix = init<&suffix_init>("self, message", "(self, message)");
constexpr Init Default = init<&default_init>("self, message=''", "(self, message)");
constexpr Init Request = init<&code_init>("self, message, code=0", "(self, message, code)");
constexpr Init WithCode = init<&code_init>("self, message, code", "(self, message, code)");
constexpr Init Master =
    init<&master_init>("self, address, bytesdata", "(self, address, bytesdata)");
constexpr Init NotSupported =
    init<&not_supported_init>("self, message=None, name=None", "(self, message, name)");
constexpr Init Malfunction = init<&malfunction_init>("self, masterDrv", "(self, masterDrv)");
constexpr Init IOLink = init<&iolink_init>("self, message, code", "(self, message, code)");
constexpr Init InvalidIodd = init<&invalid_iodd_init>("self, fn", "(self, fn)");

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

// ---------------------------------------------------------------------------
// Copies and pickles.
// ---------------------------------------------------------------------------

// __reduce__ of the roots, inherited by every class of the tree: the error
// is rebuilt as it stands, never by calling its initialiser again. The
// initialisers cannot take back what they made (they form a text from
// their arguments, ask a master driver or the front end's device object,
// and several take no text at all), and the objects they were given seldom
// cross a process. So the copy is the class's __new__ with the args tuple
// (BaseException.__new__ stores it as args and calls no initialiser), then
// the attributes (message, code, notes, a subclass's own) set back from the
// instance dictionary by BaseException.__setstate__. copyreg.__newobj__ is
// the rebuild function pickle knows (from protocol 2 on it writes it as one
// NEWOBJ opcode); copy.copy and copy.deepcopy call it.
nb::object exception_reduce(vb::Args &a) {
    nb::handle self = a.param(0);
    nb::object args = vb::getattr(self, VB_STR("args"));
    nb::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
    nb::object rebuild_args =
        vb::checked(PySequence_Concat(vb::tuple_of({cls}).ptr(), args.ptr()));
    nb::object dict = vb::checked(PyObject_GenericGetDict(self.ptr(), nullptr));
    nb::object state =
        PyDict_GET_SIZE(dict.ptr()) ? vb::checked(PyDict_Copy(dict.ptr())) : nb::none();
    nb::object newobj =
        vb::getattr(VB_CONST(PyImport_ImportModule("copyreg")), VB_STR("__newobj__"));
    return vb::tuple_of({newobj, rebuild_args, state});
}

// A built-in class by its name, or an invalid object for a name builtins
// does not have.
nb::object builtin_class(const char *name) {
    return vb::getattr_opt(VB_CONST(PyImport_ImportModule("builtins")),
                           nb::steal(vb::intern(name)).ptr());
}

// The parent as the initialisers find it: a built-in class itself, a class
// of this module by its name (so a rebound class is the one called).
nb::object parent_ref(const char *name) {
    nb::object builtin = builtin_class(name);
    return builtin.is_valid() ? builtin : nb::steal(vb::intern(name));
}

VB_MODULE_STEP(exception_tree) {
    for (const Row &r : tree) {
        vb::Class c(m, r.name, vb::tuple_of({vb::detail::resolve(m, r.base)}), r.doc);
        nb::object text = r.text ? nb::object(nb::str(r.text)) : nb::none();
        c.def("__init__", r.init.sig, r.init.impl, nullptr,
              vb::tuple_of({parent_ref(r.parent), text}), r.init.params, nullptr,
              r.init.declared);
        // A root of the tree (its base a built-in class) carries the
        // rebuild for itself and every class below it.
        if (builtin_class(r.base).is_valid())
            c.def("__reduce__", "self", exception_reduce,
                  "Rebuild data for pickle and copy: the class, its args and its attributes, "
                  "rebuilt without calling the initialiser again.");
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
