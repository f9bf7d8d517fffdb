// What a simulated device needs of the front end's per-device object and
// does not get, reported as such: a DriverException that names the call of
// the device object (or its attribute) and what was missing or malformed,
// instead of a bare KeyError, TypeError or IndexError from deep inside the
// simulator, or a front-end error that says nothing of why it was asked.
//
// The helpers that make such errors, and the checked answers of the device
// object that the parameter memory (param_memory.cpp) and the ISDU access
// (isdu.cpp) read; defined in device_object.cpp.
#pragma once

#include "pellune.hpp"

#include <utility>
#include <vector>

namespace pellune {

// DriverException "<call> of the device object <what>", the front end's
// error (when given) as its cause.
nb::object device_object_error(nb::handle call, nb::handle what, nb::handle cause = nb::handle());

// Raises device_object_error(call, what, cause).
[[noreturn]] void device_object_fault(nb::handle call, nb::handle what,
                                      nb::handle cause = nb::handle());

// "failed (<purpose>): <Type>: <message>" of a caught error.
nb::object failure_text(nb::handle purpose, const vb::Caught &e);

// Whether a caught error belongs to the system's exception tree: one the
// front end raises on purpose (an IOLinkException for a refused value, a
// DriverException), which passes unchanged.
bool is_system_error(const vb::Caught &e);

// Runs `call`, a call of the device object; an ordinary error it raises
// that is not of the system's tree becomes DriverException "<call text>
// of the device object failed (<purpose>): <Type>: <message>", the error
// as its cause. `text` and `purpose` give texts, made only on failure.
template <typename Text, typename Purpose, typename F>
nb::object asking(Text &&text, Purpose &&purpose, F &&call) {
    nb::object result;
    if (vb::Caught e = vb::attempt([&] { result = call(); })) {
        if (!is_error(e) || is_system_error(e)) e.rethrow();
        device_object_fault(text(), failure_text(purpose(), e), e.value());
    }
    return result;

}

// ---------------------------------------------------------------------------
// What the reset of the parameter memory reads.
// ---------------------------------------------------------------------------

// Page 1 as the device object describes it: the IODD's default record, a
// new dict of the page-1 fields that the reset fills in, and the field
// names in record order, by whose positions the reset sets the fields.
// Page 1 must be described: the simulated device answers it at index 0, and
// a master reads it first when the device connects.
struct Page1 {
    nb::object record, names;
};

Page1 read_page1(nb::handle iodd);

// RevisionID of iodd._revision: the IO-Link revision major.minor, as text
// ("1.1") or a number (1.1), coded as the octet 0x11. Anything else (the
// octet itself given as the int 0x11, which reads as revision 17) is the
// front end's mistake.
nb::object revision_octet(nb::handle iodd);

// What the device states on page 1, read from the IODD (or the identity of
// a device without IODD identity).
struct Identity {
    bool fromIodd;
    nb::object vendorId, deviceId;
    nb::object mseqCapability;
    bool isduSupport;
    bool hasMinCycle;
    double minCycleMs;
    nb::object sio;
    nb::object pdInBits, pdOutBits;
};

Identity read_identity(nb::handle iodd);

// The cycle time octet of page 1 for the minimum cycle time `ms` that the
// communication profile gives (self: the device, which a warning names).
nb::object cycle_time_octet(nb::handle self, nb::handle iodd, double ms);

// The entries of iodd._dsIndexes: (index, subindex) pairs of integers, as
// given and as numbers.
struct DsPair {
    nb::object index, subindex;
};

std::vector<DsPair> ds_pairs(nb::handle dsIndexes);

// The indexes of the further parts of a long data-storage index list
// (iodd._simDsListIndexes), as numbers.
std::vector<long long> ds_list_indexes(nb::handle iodd);

// ---------------------------------------------------------------------------
// What an ISDU access reads: the description of a variable.
// ---------------------------------------------------------------------------

// What the front end describes for (index, subIdx): the variable, the
// sub-variable (record item or array element) and whether that exists,
// with the index and subindex asked, which its errors name.
struct Description {
    nb::object var, sub, present;
    nb::handle index, subIdx;

    // The answer of iodd._getVariableEx(index, subIdx, True);
    // DriverException when it is no sequence of the items needed.
    static Description of(nb::handle iodd, nb::handle index, nb::handle subIdx);

    // mapping[name] of a description the device object gave (`role`: "the
    // variable", "a record item" ...); DriverException naming the call when
    // the description is no mapping or lacks the key.
    nb::object key(nb::handle mapping, PyObject *name, const char *role = "the variable") const;

    // key() as an integer.
    long long int_key(nb::handle mapping, PyObject *name,
                      const char *role = "the variable") const;

    // The description of record item `name` (subindex s) in the record's
    // "record" entry: the name comes from the device object's _getRecSubName.
    nb::object record_entry(nb::handle name, nb::handle s) const;

    // The call that gave the description, as errors name it.
    nb::object call() const;
};

} // namespace pellune
