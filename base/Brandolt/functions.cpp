// The module functions, bound in the module's fixed order.
#include "functions.hpp"

namespace brandolt {

// Each call pairs a Python name and a signature text with one handler from fn and its docstring.
// The sequence follows the name list that module.cpp passes to vb::build_module, between
// bind_libraries and DeviceStatus, so a function added, moved or renamed here needs the same
// change at the same position there.
void def_functions(nb::module_ &m) {
    using namespace fn;
    vb::def_function(m, "checkModuleVersion", "mod, minVersion", checkModuleVersion,
                     "Check minimum version of a module.\n\n"
                     "    Raises:\n"
                     "        RuntimeError: if the module's version is lower than minVersion\n"
                     "    ");
    vb::def_function(m, "equals", "obj1, obj2", equals, "Equals.");
    vb::def_function(m, "notequals", "obj1, obj2", notequals, "Not equals.");
    // The second positional argument is a prefix here but a separator in toHexDelim, so the two
    // calls are not interchangeable once it is given.
    vb::def_function(m, "toHex", "arr, pre='0x'", toHex,
                     "Convert byte array to hex string '0x...'");
    vb::def_function(m, "toHexDelim", "arr, delim=''", toHexDelim,
                     "Format bytes into hex format AB.CD.EF");
    vb::def_function(m, "undefIfNone", "obj", undefIfNone,
                     "Returns x if not None, else 'undefined'");
    vb::def_function(m, "dict_depth", "d", dict_depth, "Get depth of dictionary");
    vb::def_function(m, "postUrl", "url, **kwargs", postUrl,
                     "Read URL with Post data\n\n"
                     "    Raises:\n"
                     "        RequestException: if status is not 200\n"
                     "    ");
    // method stands before the keyword arguments, so a second positional value selects it; postUrl
    // has no such parameter.
    vb::def_function(m, "readUrl", "url, method='GET', **kwargs", readUrl,
                     "Read URL\n\n"
                     "    Raises:\n"
                     "        RequestException: if status is not 200\n"
                     "    ");
    // The two NoException variants keep the signatures of postUrl and readUrl, so a caller can
    // switch between the raising and the non-raising form without touching its arguments.
    vb::def_function(m, "postUrlNoException", "url, **kwargs", postUrlNoException,
                     "Read URL with Post data without exception");
    vb::def_function(m, "readUrlNoException", "url, method='GET', **kwargs", readUrlNoException,
                     "Read URL without exception");
    // Called at this point, not at the end, because format_exception stands between
    // readUrlNoException and is_list in the module's name list.
    def_format_exception(m);
    vb::def_function(m, "is_list", "obj", is_list, "Is list?");
    vb::def_function(m, "is_int_list", "obj", is_int_list, "Is list of integers or floats?");
    vb::def_function(m, "is_str_list", "obj", is_str_list, "Is list of str?");
    vb::def_function(m, "is_list_none", "obj", is_list_none, "Is list or None?");
    // args is one ordinary parameter, not *args: the caller passes a single object holding the
    // arguments.
    vb::def_function(m, "matlabConvert", "args", matlabConvert,
                     "Convert Matlab arguments: floats to int, arrays to lists");
    vb::def_function(m, "isMatlabNaming", "recordFieldNaming", isMatlabNaming,
                     "Check record field naming setup and return if is Matlab naming");
    vb::def_function(m, "find_line_data", "lines, name, addLines, prefix, suffix, maxLines=3",
                     find_line_data, "Find data between prefix and suffix after a name line");
    // The default block size is 1024 * 1024.
    vb::def_function(m, "filesha256", "filename, blockSize=1048576", filesha256,
                     "Get sha256 of file.");
    vb::def_function(m, "getRootNamespace", "element", getRootNamespace,
                     "Get name space of a root node");
    vb::def_function(m, "getRootSchema", "element", getRootSchema, "Get schema of a root node");
    vb::def_function(m, "getModuleVersions", "modules", getModuleVersions,
                     "Get versions of modules");
    vb::def_function(m, "parseMseqCapability", "mSeqCap, pdIn, pdOut", parseMseqCapability,
                     "Parse M-sequence capability");
    vb::def_function(m, "dictRename", "adict, old, new", dictRename, "Rename matching dict keys");
    vb::def_function(m, "dictRenameCapitals", "adict", dictRenameCapitals,
                     "Rename \"abcdEfgHij\" to \"Abcd Efg Hij\"");
    vb::def_function(m, "dictReplace", "adict, old, new, strip=None", dictReplace,
                     "Rename dict key sub strings");
    // The leading underscore exists only in the Python name; the C++ handlers of this and the next
    // two entries are declared without it.
    vb::def_function(m, "_convertToAscii", "aName", convertToAscii,
                     "Convert umlauts and accents to ASCII");
    vb::def_function(m, "_dictMatlabReplace", "aDict, index=False, dot=False", dictMatlabReplace,
                     "Dict field Matlab style replacing");
    // subIdx comes before index, unlike in _dictMatlabReplace: a second positional True sets index
    // there but subIdx here, so the flags are better passed by keyword.
    vb::def_function(m, "_convertMatlabFieldName", "aName, subIdx=None, index=False, dot=False",
                     convertMatlabFieldName, "Convert field name to Matlab style");
}

} // namespace brandolt
