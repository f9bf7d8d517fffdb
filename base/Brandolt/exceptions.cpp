// The exception tree of the driver layer.
//
// Two roots: QuenlixException (from Exception) for every fault that carries
// a message and an error code, and two classes from NotImplementedError for
// operations a class leaves abstract or has not implemented yet. Each
// initialiser forms its text and hands it to the initialiser of one named
// ancestor, called explicitly through that class (looked up in the module
// namespace at call time), never through cooperative super().
#include "brandolt.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace brandolt {
namespace {

// The class an initialiser delegates to: a name in this module's namespace
// (a str) or a host class object.
nb::object parent_class(nb::handle ref) {
    if (PyUnicode_Check(ref.ptr())) return vb::global(ref.ptr());
    return nb::borrow(ref);
}

// parent.__init__(self, args...)
template <typename... A>
void init_parent(nb::handle parent, nb::handle self, A &&...args) {
    vb::call_method(parent_class(parent), VB_STR("__init__"), self, std::forward<A>(args)...);
}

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
// Initialisers. `data` of the shared ones is a tuple whose first item is the
// parent (name or host class), followed by the texts that initialiser uses.
// ---------------------------------------------------------------------------

// QuenlixException(message, code=-1): the root that stores the attributes.
nb::object Quenlix_init(vb::Args &a) {
    nb::handle self = a.self(), message = a[1], code = a[2];
    vb::setattr(self, VB_STR("message"), message);
    // A type test, not a value test: bool counts as an integer.
    if (PyLong_Check(code.ptr())) vb::setattr(self, VB_STR("code"), code);
    init_parent(PyExc_Exception, self, message);
    return nb::none();
}

// (self, message): hand the message to the parent unchanged.
nb::object pass_init(vb::Args &a) {
    init_parent(a.data(), a.self(), a[1]);
    return nb::none();
}

// (self): hand a fixed text to the parent. data: (parent, text)
nb::object fixed_init(vb::Args &a) {
    nb::tuple d = nb::borrow<nb::tuple>(a.data());
    init_parent(d[0], a.self(), d[1]);
    return nb::none();
}

// (self, message): the message's text followed by a fixed suffix.
// data: (parent, suffix)
nb::object suffix_init(vb::Args &a) {
    nb::tuple d = nb::borrow<nb::tuple>(a.data());
    init_parent(d[0], a.self(), vb::add(vb::str(a[1]), d[1]));
    return nb::none();
}

// (self, message=''): the message, or a default text when it is falsy.
// data: (parent, default)
nb::object default_init(vb::Args &a) {
    nb::tuple d = nb::borrow<nb::tuple>(a.data());
    nb::handle message = a[1];
    init_parent(d[0], a.self(), vb::truthy(message) ? message : nb::handle(d[1]));
    return nb::none();
}

// RequestException(message, code=0) and PermissionDeniedException(message,
// code): both reach the root with their code. data: the parent's name.
nb::object code_init(vb::Args &a) {
    init_parent(a.data(), a.self(), a[1], a[2]);
    return nb::none();
}

// MasterException(address, bytesdata)
nb::object Master_init(vb::Args &a) {
    struct Buffer {
        Py_buffer view;
        explicit Buffer(nb::handle o) {
            if (PyObject_GetBuffer(o.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
        }
        ~Buffer() { PyBuffer_Release(&view); }
    };
    std::string hex;
    {
        Buffer b(a[2]);
        hex = hex_dotted({static_cast<const std::uint8_t *>(b.view.buf),
                          static_cast<std::size_t>(b.view.len)});
    }
    nb::object text = vb::add(vb::add(nb::str("Master Error ("), vb::str(a[1])),
                             nb::str(("): " + hex).c_str()));
    init_parent(VB_STR("DriverException"), a.self(), text);
    return nb::none();
}

// NotSupportedError(message=None, name=None)
nb::object NotSupported_init(vb::Args &a) {
    nb::handle message = a[1], name = a[2];
    nb::object text;
    if (vb::truthy(message)) {
        text = nb::borrow(message);
    } else {
        text = nb::str("Not supported by this master");
        if (vb::truthy(name))
            text = vb::add(vb::add(nb::str("\""), vb::str(name)),
                          nb::str("\" is not supported by this master"));
    }
    init_parent(VB_STR("DriverException"), a.self(), text);
    return nb::none();
}

// MasterMalfunctionException(masterDrv)
nb::object MasterMalfunction_init(vb::Args &a) {
    nb::handle drv = a[1];
    nb::object name = vb::call_method(drv, VB_STR("driverName"));
    // A malfunction can be detected before the master information was read;
    // the product then shows as None instead of the report being lost to an
    // attribute error of the missing dictionary.
    nb::object info = vb::getattr(drv, VB_STR("_masterInfo"));
    nb::object product = info.is_none()
                             ? nb::none()
                             : vb::call_method(info, VB_STR("get"), nb::str("Product Name"));
    nb::object address = vb::getattr(drv, VB_STR("address"));
    nb::str text = nb::str("{}: master malfunction detected: \"{}\" ({}). Please restart the master.")
                       .format(vb::str(name), vb::str(product), vb::str(address));
    init_parent(VB_STR("DriverException"), a.self(), text);
    return nb::none();
}

// IOLinkException(message, code)
nb::object IOLink_init(vb::Args &a) {
    nb::object message = nb::borrow(a[1]), code = nb::borrow(a[2]);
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
        try {
            code = vb::call_method(code, VB_STR("_getError"), message);
        } catch (nb::python_error &e) {
            if (!e.matches(vb::global(VB_STR("QuenlixException")))) throw;
            code = nb::int_(-1);
        }
    }
    init_parent(VB_STR("QuenlixException"), a.self(), message, code);
    return nb::none();
}

// InvalidIoddException(fn)
nb::object InvalidIodd_init(vb::Args &a) {
    nb::object text =
        vb::add(vb::add(nb::str("Not a valid IODD: \""), vb::str(a[1])), nb::str("\""));
    init_parent(VB_STR("QuenlixException"), a.self(), text);
    return nb::none();
}

// ---------------------------------------------------------------------------
// Class creation helpers.
// ---------------------------------------------------------------------------
nb::object name_of(const char *s) { return nb::steal(vb::intern(s)); }
nb::object base_of(const char *s) { return vb::global(name_of(s).ptr()); }

void make(nb::module_ &m, const char *name, nb::handle base, const char *doc, const char *sig,
          vb::Impl init, nb::handle data = nb::handle()) {
    vb::Class c(m, name, {base}, doc);
    c.def("__init__", sig, init, nullptr, data);
    c.finish();
}

// A class whose initialiser hands `message` to its parent unchanged.
void make_pass(nb::module_ &m, const char *name, const char *parent, const char *doc) {
    make(m, name, base_of(parent), doc, "self, message", pass_init, name_of(parent));
}

// A class without arguments that hands a fixed text to `parent`.
void make_fixed(nb::module_ &m, const char *name, const char *base, const char *parent,
                const char *doc, const char *text) {
    make(m, name, base_of(base), doc, "self", fixed_init,
         nb::make_tuple(name_of(parent), nb::str(text)));
}

} // namespace

void def_exceptions(nb::module_ &m) {
    nb::handle exc(PyExc_Exception), notimpl(PyExc_NotImplementedError);

    make(m, "NotImplementedAbstract", notimpl, "Not implemented abstract exception", "self",
         fixed_init, nb::make_tuple(notimpl, nb::str("Abstract not implemented")));
    make(m, "NotImplementedYet", notimpl, "Not implemented yet exception", "self, message=''",
         default_init, nb::make_tuple(notimpl, nb::str("Not implemented yet")));

    make(m, "QuenlixException", exc, "Base class for Quenlix exceptions",
         "self, message, code=-1", Quenlix_init);
    make_pass(m, "NonConformIoddException", "QuenlixException", "Non conform IODD exception");
    make_pass(m, "IoddCollectionException", "QuenlixException", "IoddCollection exception");
    make_pass(m, "DriverException", "QuenlixException", "Quenlix driver exception");
    make_pass(m, "InvalidDataException", "DriverException", "Invalid data received exception");
    make_pass(m, "CouldNotOpenMasterException", "DriverException",
              "Could not open master driver exception");
    make(m, "InvalidCallException", base_of("DriverException"), "Invalid driver call exception",
         "self, message", suffix_init,
         nb::make_tuple(name_of("DriverException"),
                        nb::str(" Please send us traceback for analyse.")));
    make(m, "MasterException", base_of("DriverException"), "Quenlix master exception",
         "self, address, bytesdata", Master_init);
    make_fixed(m, "NotConnectedException", "QuenlixException", "QuenlixException",
               "Not connected exception", "not connected");
    // Its parent's initialiser takes no text: the root gets it directly.
    make_fixed(m, "MasterNotConnectedException", "NotConnectedException", "QuenlixException",
               "Master not connected exception", "Master not connected");
    make(m, "NotSupportedError", base_of("DriverException"), "Not supported exception",
         "self, message=None, name=None", NotSupported_init);
    make_fixed(m, "CommunicationFailedError", "DriverException", "DriverException",
               "Communication failed exception", "Communication failed");
    make(m, "MasterMalfunctionException", base_of("DriverException"),
         "Master malfunction exception", "self, masterDrv", MasterMalfunction_init);
    make_pass(m, "CommException", "DriverException", "Communication exception");
    // Bypasses DriverException, whose initialiser has no code.
    make(m, "RequestException", base_of("DriverException"), "Request exception",
         "self, message, code=0", code_init, name_of("QuenlixException"));
    make(m, "PermissionDeniedException", base_of("RequestException"),
         "Permission denied exception", "self, message, code", code_init,
         name_of("RequestException"));
    make(m, "IOLinkException", base_of("QuenlixException"), "IO-Link exception",
         "self, message, code", IOLink_init);
    make(m, "InvalidIoddException", base_of("QuenlixException"), "Invalid IODD exception",
         "self, fn", InvalidIodd_init);
    make_fixed(m, "NotSupportedBySimDeviceException", "QuenlixException", "QuenlixException",
               "Function not supported by simulation device exception",
               "Function not supported by simulation device");
    make(m, "SimNotPluggedinException", base_of("QuenlixException"),
         "Simulation device or master not plugged in exception", "self, message=''",
         default_init,
         nb::make_tuple(name_of("QuenlixException"),
                        nb::str("Simulation device or master not plugged in")));
    make_fixed(m, "NotSimulatorException", "QuenlixException", "QuenlixException",
               "Not simulator exception", "not simulator");
    make(m, "NotAvailableException", base_of("QuenlixException"),
         "Operation not available exception, check port config", "self, message", suffix_init,
         nb::make_tuple(name_of("QuenlixException"), nb::str(" not active")));
    make_fixed(m, "NoIoLinkException", "NotAvailableException", "NotAvailableException",
               "IO-Link not active exception", "IO-Link");
    make_pass(m, "IndexUnavailableException", "QuenlixException", "Index unavailable exception.");
    make_pass(m, "TTimeException", "QuenlixException", "TTime exception.");
    make_pass(m, "RecordFieldException", "QuenlixException", "Record field exception.");
    make_pass(m, "BlockParameterException", "QuenlixException", "Block parameter exception");
    make_fixed(m, "BlockParameterNotAllowedException", "BlockParameterException",
               "BlockParameterException", "Block parameter command not allowed exception",
               "Block parameter command not allowed");
    make_fixed(m, "BlockParameterAlreadyActiveException", "BlockParameterException",
               "BlockParameterException", "Block parameter already active exception",
               "Block parameter already active");
    make_fixed(m, "BlockParameterWritingNotActiveException", "BlockParameterException",
               "BlockParameterException", "Block parameter writing not active exception",
               "Block parameter writing not active");
    make_fixed(m, "BlockParameterReadingNotActiveException", "BlockParameterException",
               "BlockParameterException", "Block parameter reading not active exception",
               "Block parameter reading not active");
}

} // namespace brandolt
