// SimCore: the identification of a simulated device (by default the
// identification parameters 16 to 24: vendor name and text, product name,
// ID and text, serial number, hardware and firmware revision, application
// specific tag), collected under their names, and the test whether one of
// them matches a pattern.
//
// The values come from the device's own ISDU read, so that they show the
// simulated parameter memory, or, for a device the front end marks as a
// simulator device or one whose own read gives nothing, from the front
// end's read. A value that cannot be read is None, and its error goes to
// the front end's error handler; the collection goes on.
#include "device_core/device_object.hpp"
#include "pellune.hpp"

namespace {
namespace VB_UNIT {

VB_EXTEND(SimCore, "SimCore");

nb::object iodd_of(nb::handle self) { return vb::getattr(self, VB_STR("iodd")); }

// Whether the device's own read serves the identification: not for a
// simulator device, and only when index 16 reads as something. A probe
// that fails leaves the reading to the front end.
bool own_read(nb::handle self) {
    if (vb::truthy(vb::call_method(self, VB_STR("isSimDevice")))) return false;
    bool read = false;
    if (vb::Caught e = vb::attempt(
            [&] { read = !vb::call_method(self, VB_STR("read"), nb::int_(16)).is_none(); })) {
        if (!pellune::is_error(e)) e.rethrow();
        return false;
    }
    return read;

}

VB_METHOD(SimCore, getDeviceInfo, "self, identIndexes=range(16, 25), data=None",
          (self, (pellune::IdentIndexes) identIndexes,
           (vb::AsGiven<"handed to the reads of the identification">) data),
R"(The identification of the device: a dict from the name of each index of identIndexes (an iterable of indexes, or one index) that the device describes to the value read, None where the read failed (the error goes to the front end's error handler); None when no value read is true. data goes to the reads.)") {
    return pellune::device_info(self, identIndexes, data);
}

} // namespace VB_UNIT
} // namespace

nb::object pellune::device_info(nb::handle self, nb::handle identIndexes, nb::handle data) {
    using namespace VB_UNIT;
    nb::object iodd = iodd_of(self);
    const bool own = own_read(self);
    nb::object master = vb::global(VB_STR("IoddMasterDriver"));
    nb::dict info;
    bool found = false;
    // The indexes as IdentIndexes made them: one exact int, or a range, a
    // tuple or a list of exact ints, iterated without running any code of
    // the caller's.
    auto each = [&](nb::handle index) {
        nb::object var = vb::call_method(iodd, VB_STR("_getIndexVar"), index);
        if (!vb::truthy(var)) return;
        nb::object name = vb::call_method(master, VB_STR("getIdentName"), index, var);
        nb::object value;
        if (vb::Caught e = vb::attempt([&] {
            if (own) {
                vb::call_method(vb::getattr(iodd, VB_STR("_logger")), VB_STR("rw"),
                                nb::str("reading index %s"), index);
                // The model's own read on the index as converted (an
                // override of read is called as before).
                value = pellune::device_step(
                    self, VB_STR("read"),
                    [&] {
                        return pellune::device_read(self, index, nb::int_(0),
                                                    nb::handle(Py_True), data);
                    },
                    index, vb::kw<"data">(data));
            } else {
                value = vb::call_method(iodd, VB_STR("_readEx"), index, vb::kw<"data">(data));
            }
            if (vb::truthy(value)) found = true;
        })) {
            if (!pellune::is_error(e)) e.rethrow();
            value = nb::none();
            nb::object error = nb::borrow(e.value());
            // A failure of the front end's read that is none of the system's
            // own (an AttributeError of an object not yet linked to its
            // device) goes to the handler naming the read.
            if (!own && !pellune::is_system_error(e))
                error = pellune::device_object_error(
                    vb::percent(nb::str("_readEx(%r, data=%r)"), vb::items(index, data)),
                    pellune::failure_text(
                        vb::percent(nb::str("the identification value %s; the front end reads "
                                            "it for a device it marks with _isSimDevice, "
                                            "typically through its _dev"),
                                    vb::items(name)),
                        e),
                    e.value());
            vb::call_method(vb::getattr(iodd, VB_STR("_errorHandler")), VB_STR("handleError"),
                            error, nb::int_(0));
        }
        vb::setitem(info, name, value);
    };
    if (PyLong_CheckExact(identIndexes.ptr()))
        each(identIndexes);
    else
        vb::for_each(identIndexes, each);
    if (!found) return nb::none();
    return info;
}

namespace {
namespace VB_UNIT {

// A value as text for the pattern: a byte string decoded as UTF-8 (its
// zero padding dropped), a text as it is, anything else in its text form;
// None has no text.
nb::object as_text(nb::handle value) {
    if (value.is_none()) return nb::object();
    if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
        const char *p = PyBytes_Check(value.ptr()) ? PyBytes_AS_STRING(value.ptr())
                                                   : PyByteArray_AS_STRING(value.ptr());
        Py_ssize_t n = PyBytes_Check(value.ptr()) ? PyBytes_GET_SIZE(value.ptr())
                                                  : PyByteArray_GET_SIZE(value.ptr());
        while (n > 0 && p[n - 1] == '\0') --n;
        return vb::checked(PyUnicode_DecodeUTF8(p, n, "replace"));
    }
    return vb::str(value);
}

VB_METHOD(SimCore, matchIdentifier, "self, text, identIndexes=range(16, 25)",
          (self, (common::Text<"text">) text, (pellune::IdentIndexes) identIndexes),
R"(Whether the regular expression text (Python's syntax, letter case ignored) matches one of the identification values of identIndexes as a whole. Byte strings are matched as UTF-8 text without their zero padding; values that could not be read are skipped. False without identification. TypeError for a text that is no text, re.error for one that is no regular expression, before the device is read.)") {
    return pellune::device_match_identifier(self, text, identIndexes);
}

} // namespace VB_UNIT
} // namespace

nb::object pellune::device_match_identifier(nb::handle self, nb::handle text,
                                            nb::handle identIndexes) {
    using namespace VB_UNIT;
    // The device's own getDeviceInfo (a subclass's is called) on the indexes
    // converted where the call entered.
    nb::object info = pellune::device_step(
        self, VB_STR("getDeviceInfo"),
        [&] { return pellune::device_info(self, identIndexes, nb::none()); }, identIndexes);
    if (!vb::truthy(info)) return nb::bool_(false);
    nb::object re = vb::global(VB_STR("re"));
    nb::object pattern =
        vb::call_method(re, VB_STR("compile"), text, vb::getattr(re, VB_STR("IGNORECASE")));
    bool matched = false;
    vb::for_each(vb::call_method(info, VB_STR("values")), [&](nb::handle value) {
        nb::object t = as_text(value);
        if (!t.is_valid()) return true;
        matched = !vb::call_method(pattern, VB_STR("fullmatch"), t).is_none();
        return !matched;
    });
    return nb::bool_(matched);
}
