// The port, device and multi-data enumerations of the master driver,
// nested in IoddMasterDriver (which places them after its constant tables).
// The predicates test the member's integer value.
#include "korvanebase.hpp"

namespace {
namespace VB_UNIT {

using korvanebase::int_value;
using korvanebase::truth;

// Process data is 8 and digital I/O 16 here, combined with READ or WRITE
// (the multi-data function codes number them 16 and 32).
VB_CLASS(MultiDataCapabilities, "IoddMasterDriver.MultiDataCapabilities", "IntEnum",
         R"(Multi data capabilities)");
// Members are integers, so the parts of a sum can be tested with &. READ_PROCESSDATA is 9 and
// READ_DIGITAL_INPUT is 17, and both contain READ (1), so a test of that bit alone does not tell
// which kind of data is read.
VB_ATTR(MultiDataCapabilities, READ, 1);
VB_ATTR(MultiDataCapabilities, WRITE, 2);
VB_ATTR(MultiDataCapabilities, PROCESSDATA_VALID, 4);
VB_ATTR(MultiDataCapabilities, READ_PROCESSDATA, 8 + 1);
VB_ATTR(MultiDataCapabilities, WRITE_PROCESSDATA, 8 + 2);
VB_ATTR(MultiDataCapabilities, READ_DIGITAL_INPUT, 16 + 1);
VB_ATTR(MultiDataCapabilities, WRITE_DIGITAL_OUTPUT, 16 + 2);
VB_ATTR(MultiDataCapabilities, MULTI_PORT, 128);

VB_CLASS(MultiDataWriteMode, "IoddMasterDriver.MultiDataWriteMode", "IntEnum",
         R"(Multi data write error mode)");
VB_ATTR(MultiDataWriteMode, MDW_ERR_RETURN, 0);
VB_ATTR(MultiDataWriteMode, MDW_ERR_FAIL, 1);

VB_CLASS(BaudRate, "IoddMasterDriver.BaudRate", "DrvEnum",
         R"(Baud rate.

COM1, COM2, COM3: the IO-Link transmission rates of those names.)");
// The value is one less than the number in the name. COM1 is 0 and therefore false in a Python
// truth test, so compare with None to find out whether a rate is set.
VB_ATTR(BaudRate, COM1, 0);
VB_ATTR(BaudRate, COM2, 1);
VB_ATTR(BaudRate, COM3, 2);

VB_CLASS(Mode, "IoddMasterDriver.Mode", "DrvEnum", R"(IO-Link port mode.)");
VB_ATTR(Mode, INACTIVE, 0);
VB_ATTR(Mode, SIO_INPUT, 1);
VB_ATTR(Mode, SIO_INVERTED_INPUT, 2);
VB_ATTR(Mode, SIO_DIAGNOSTIC_INPUT, 3);
VB_ATTR(Mode, SIO_OUTPUT, 4);
VB_ATTR(Mode, STARTUP, 5);
VB_ATTR(Mode, PREOPERATE, 6);
VB_ATTR(Mode, PREOPERATE_FALLBACK, 7);
VB_ATTR(Mode, OPERATE, 8);
VB_ATTR(Mode, OPERATE_FALLBACK, 9);
VB_ATTR(Mode, FALLBACK, 10);
VB_ATTR(Mode, SIO_PARAM_INPUT, 11);
VB_ATTR(Mode, UNKNOWN, 256);

VB_METHOD(Mode, activated, "self", (self),
R"(Whether the port runs IO-Link: OPERATE or PREOPERATE (not their fallbacks, not STARTUP).)") {
    long v = int_value(self);
    // Two equality tests rather than a range, because PREOPERATE_FALLBACK (7) lies between the two
    // values and must not count.
    return truth(v == 8 || v == 6);
}
VB_METHOD(Mode, inactive, "self", (self), R"(Whether the port is INACTIVE.)") {
    return truth(int_value(self) == 0);
}
VB_METHOD(Mode, isSioInput, "self", (self),
R"(Whether the port is a standard input (SIO_INPUT, SIO_INVERTED_INPUT, SIO_DIAGNOSTIC_INPUT, SIO_PARAM_INPUT).)") {
    long v = int_value(self);
    // SIO_PARAM_INPUT is numbered apart from the other inputs, and 4, next to their range, is the
    // output.
    return truth((v >= 1 && v <= 3) || v == 11);
}
VB_METHOD(Mode, isSioOutput, "self", (self), R"(Whether the port is a standard output.)") {
    return truth(int_value(self) == 4);
}
VB_METHOD(Mode, isUnknown, "self", (self), R"(Whether the mode is beyond the known ones.)") {
    // 11 is the highest known mode, so UNKNOWN (256) passes. A member added above 11 would be
    // reported as unknown until this bound is raised with it.
    return truth(int_value(self) > 11);
}

VB_CLASS(DioMode, "IoddMasterDriver.DioMode", "DrvEnum", R"(Digital input/output mode.)");
// The numbers are not those of Mode: diagnostic input is 3 in both, but inverted input is 4 here
// and 2 there. Convert between the two by member, not by value.
VB_ATTR(DioMode, DISABLED, 0);
VB_ATTR(DioMode, INPUT, 1);
VB_ATTR(DioMode, OUTPUT, 2);
VB_ATTR(DioMode, DIAGNOSTIC_INPUT, 3);
VB_ATTR(DioMode, INVERTED_INPUT, 4);
VB_ATTR(DioMode, NOT_SUPPORTED, 255);

VB_METHOD(DioMode, isInput, "self", (self),
R"(Whether the pin is an input (INPUT, DIAGNOSTIC_INPUT, INVERTED_INPUT).)") {
    long v = int_value(self);
    return truth(v == 1 || v == 3 || v == 4);
}
VB_METHOD(DioMode, isOutput, "self", (self), R"(Whether the pin is an output.)") {
    return truth(int_value(self) == 2);
}
VB_METHOD(DioMode, isUnknown, "self", (self), R"(Whether the mode is beyond the known ones.)") {
    // NOT_SUPPORTED (255) is above the bound too, so it counts as unknown although it has a
    // member.
    return truth(int_value(self) > 4);
}

// Bit 7: data storage enabled; bit 0: upload allowed; bit 1: download allowed.
VB_CLASS(DataStorageCfg, "IoddMasterDriver.DataStorageCfg", "DrvEnum",
         R"(Data Storage port config.)");
VB_ATTR(DataStorageCfg, DISABLED, 0);
VB_ATTR(DataStorageCfg, ENABLED, 0x80);
VB_ATTR(DataStorageCfg, UPLOAD, 0x81);
VB_ATTR(DataStorageCfg, DOWNLOAD, 0x82);
VB_ATTR(DataStorageCfg, UPLOAD_DOWNLOAD, 0x83);

VB_METHOD(DataStorageCfg, hasUpload, "self", (self), R"(Whether upload is allowed.)") {
    // UPLOAD_DOWNLOAD (0x83) & 1 is 1, while DOWNLOAD (0x82) & 1 is 0.
    return truth((int_value(self) & 1) > 0);
}
VB_METHOD(DataStorageCfg, hasUpOrDownload, "self", (self),
R"(Whether upload or download is allowed.)") {
    // The mask 3 leaves bit 7 out: ENABLED (0x80) gives 0, so storage that is enabled with neither
    // direction allowed answers false.
    return truth((int_value(self) & 3) > 0);
}

VB_CLASS(DataStorageCmd, "IoddMasterDriver.DataStorageCmd", "DrvEnum",
         R"(Data Storage command.)");
// These are plain numbers, not the direction bits of DataStorageCfg: 3 is CLEAR here, whereas both
// low bits set there mean upload and download.
VB_ATTR(DataStorageCmd, UPLOAD, 1);
VB_ATTR(DataStorageCmd, DOWNLOAD, 2);
VB_ATTR(DataStorageCmd, CLEAR, 3);

// The revision ID byte: major revision in bits 7 to 4, minor in bits 3 to 0.
VB_CLASS(IolVersion, "IoddMasterDriver.IolVersion", "DrvEnum", R"(IO-Link revision.)");
VB_ATTR(IolVersion, IOL_10, 0x10);
VB_ATTR(IolVersion, IOL_11, 0x11);

// "1.0" and "1.1" exactly (no blanks, no "1.10") name IOL_10 and IOL_11;
// anything else is a member name.
VB_CLASSMETHOD(IolVersion, fromStr, "cls, name", (cls, (vb::AsGiven<"a member's name: its own upper() is asked; anything else is refused with the enumeration's ValueError">) name),
R"(The member named name in any letter case, or by its revision "1.0" or "1.1".)") {
    // The type check comes first because PyUnicode_CompareWithASCIIString requires a text object.
    // A match calls fromStr again with the member name, which equals neither revision text, so the
    // recursion ends after one level.
    for (auto [text, member] : {std::pair{"1.0", "IOL_10"}, std::pair{"1.1", "IOL_11"}})
        if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), text) == 0)
            return vb::call_method(cls, VB_STR("fromStr"), nb::str(member));
    // This must be _fromStr: fromStr is overridden by this very method, and calling it with the
    // unchanged name would recurse without end.
    return vb::call_method(cls, VB_STR("_fromStr"), name);
}

VB_CLASS(InspectionLevel, "IoddMasterDriver.InspectionLevel", "DrvEnum",
         R"(Inspection level (validation).)");
VB_ATTR(InspectionLevel, NO_CHECK, 0);
VB_ATTR(InspectionLevel, COMPATIBLE, 1);
VB_ATTR(InspectionLevel, IDENTICAL, 2);
VB_ATTR(InspectionLevel, FAMILY_COMPATIBLE, 3);

} // namespace VB_UNIT
} // namespace
