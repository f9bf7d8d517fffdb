"""A small IODD model: the variables of one device as the front end's parsed
IODD describes them, and their encoding into the bytes of an ISDU index.

Each variable is a description dict with the keys the drivers read:
"index", "name", "type", "bitLen", "rw", "subIdxSupport", "default", and
for a record "record" (subindex -> item with "name", "type", "bitOffs"
counted from the least significant end, "bitLen", "rw"), for an array
"array" ("type", "bitLen" of one element, "count").

Values are packed big-endian into bit fields with bitstring, as the front
end packs them: integers into their bit length (a value that does not fit
raises ``ValueError``), texts as UTF-8 and octet strings as they are (at most
their length), record items at their bit offsets, array elements one after
the other. The Data Storage record (index 3) ends with its variable-length
index list, so its items simply follow one another.

``SmallModel`` holds the standard variables of every device (page 1, the
system command, the Data Storage record, the identification texts 16 to 24)
and a few device parameters: a record with read-write, read-only and
write-only items (64), an array (65), a string (66), the process-data
selection (67), and optionally ``parameters`` more 16-bit parameters from
index 256 on.
"""

import copy

from bitstring import BitArray, Bits

PAGE1_FIELDS = ["MasterCommand", "MasterCycleTime", "MinCycleTime", "M-sequenceCapability",
                "RevisionID", "ProcessDataIn", "ProcessDataOut", "VendorID1", "VendorID2",
                "DeviceID1", "DeviceID2", "DeviceID3", "FunctionID1", "FunctionID2", "Reserved",
                "SystemCommand"]

DS_FIELDS = [("DS Command", 8), ("State Property", 8), ("Data Storage Size", 32),
             ("Parameter Checksum", 32), ("Index List", None)]

IDENTIFICATION = {16: "vendorName", 17: "vendorText", 18: "productName", 19: "productId",
                  20: "productText", 21: "serialNumber", 22: "hardwareRevision",
                  23: "firmwareRevision", 24: "applicationSpecificTag"}

RECORD_INDEX, ARRAY_INDEX, STRING_INDEX, PDSEL_INDEX = 64, 65, 66, 67
FIRST_PARAMETER = 256


def scalar(index, name, type_="UIntegerT", bitLen=8, rw="rw", default=0):
    return {"index": index, "name": name, "type": type_, "bitLen": bitLen, "rw": rw,
            "subIdxSupport": False, "default": default}


def record(index, name, items, rw="rw", bitLen=None):
    """A record of ``items`` ``(name, type, bitLen, rw, default)``, subindexes
    from 1, laid out from the most significant end in subindex order."""
    sub = {}
    total = bitLen if bitLen is not None else sum(i[2] for i in items)
    offs = total
    for n, (iname, itype, ibits, irw, idefault) in enumerate(items, 1):
        offs -= ibits
        sub[n] = {"subIdx": n, "name": iname, "type": itype, "bitOffs": offs, "bitLen": ibits,
                  "rw": irw, "default": idefault}
    return {"index": index, "name": name, "type": "RecordT", "bitLen": total, "rw": rw,
            "subIdxSupport": True, "record": sub}


def _item_bits(desc, value):
    kind, bits = desc["type"], desc["bitLen"]
    if kind == "UIntegerT":
        return Bits(uint=value, length=bits)
    if kind == "IntegerT":
        return Bits(int=value, length=bits)
    if kind in ("StringT", "OctetStringT"):
        raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
        if bits is not None and 8 * len(raw) > bits:
            raise ValueError("%s: %d octets exceed %d" % (desc["name"], len(raw), bits // 8))
        return Bits(raw)
    raise ValueError("cannot encode type %s" % kind)


class SmallModel:
    """The variables of one small device (see the module text), and their
    defaults, sizes and encoding."""

    def __init__(self, parameters=0, page1Defaults=None):
        v = {}
        page1 = dict.fromkeys(PAGE1_FIELDS, 0)
        page1.update(page1Defaults or {"MasterCycleTime": 0x64, "MinCycleTime": 0x64})
        v[0] = record(0, "DirectParameterPage1",
                      [(f, "UIntegerT", 8, "rw", page1[f]) for f in PAGE1_FIELDS])
        v[2] = scalar(2, "SystemCommand", rw="wo")
        v[2]["values"] = {128: "Device reset", 130: "Restore factory settings"}
        v[3] = {"index": 3, "name": "DataStorage", "type": "RecordT", "bitLen": None,
                "rw": "rw", "subIdxSupport": True,
                "record": {n: {"subIdx": n, "name": f, "rw": "rw", "bitLen": bits,
                               "type": "OctetStringT" if bits is None else "UIntegerT",
                               "default": b"" if bits is None else 0}
                           for n, (f, bits) in enumerate(DS_FIELDS, 1)}}
        for index, name in IDENTIFICATION.items():
            v[index] = scalar(index, name, "StringT", 8 * 64, "ro", "")
        v[RECORD_INDEX] = record(RECORD_INDEX, "Settings", [
            ("Threshold", "UIntegerT", 12, "rw", 100),
            ("Status", "UIntegerT", 4, "ro", 1),
            ("Password", "UIntegerT", 16, "wo", 0)])
        v[ARRAY_INDEX] = {"index": ARRAY_INDEX, "name": "Curve", "type": "ArrayT", "bitLen": 32,
                          "rw": "rw", "subIdxSupport": True, "default": [1, 2, 3, 4],
                          "array": {"type": "UIntegerT", "bitLen": 8, "count": 4}}
        v[STRING_INDEX] = scalar(STRING_INDEX, "Location", "StringT", 8 * 16, "rw", "lab")
        v[PDSEL_INDEX] = scalar(PDSEL_INDEX, "PdSelection", default=0)
        for k in range(parameters):
            index = FIRST_PARAMETER + k
            v[index] = scalar(index, "Param%03d" % k, bitLen=16, default=k)
        self.variables = v

    def var(self, index, subIdx=0):
        """The description of the index, or of its item ``subIdx``."""
        desc = self.variables[index]
        if subIdx and desc["type"] == "RecordT":
            return desc["record"][subIdx]
        if subIdx and desc["type"] == "ArrayT":
            return dict(desc["array"], name="%s[%d]" % (desc["name"], subIdx))
        return desc

    def default(self, index, subIdx=0):
        """The default value: a dict of item names for a whole record."""
        desc = self.var(index, subIdx)
        if desc["type"] == "RecordT":
            return {i["name"]: copy.copy(i["default"]) for i in desc["record"].values()}
        return copy.copy(desc["default"])

    def sizeBytes(self, index, subIdx=0):
        desc = self.var(index, subIdx)
        if desc["type"] == "ArrayT":
            return desc["bitLen"] // 8
        return (desc["bitLen"] or 0) // 8

    def encode(self, index, subIdx, value, allowUndefinedValues=False):
        """The bytes of ``value`` for the index, or for its item ``subIdx``.
        A record is a dict of item names; a missing item is zero with
        ``allowUndefinedValues`` and an error without. Octets for an index
        the model does not describe (a further part of the Data Storage index
        list) are kept as they are."""
        if index not in self.variables and isinstance(value, (bytes, bytearray)):
            return bytes(value)
        desc = self.var(index, subIdx)
        if desc["type"] == "ArrayT":
            elem = desc["array"]
            return BitArray().join(_item_bits(dict(elem, name=desc["name"]), x)
                                   for x in value).bytes
        if desc["type"] != "RecordT":
            return _item_bits(desc, value).bytes
        items = list(desc["record"].values())
        values = []
        for item in items:
            if item["name"] in value:
                values.append(value[item["name"]])
            elif allowUndefinedValues:
                values.append(b"" if item["type"] == "OctetStringT" else 0)
            else:
                raise ValueError("%s: item %s undefined" % (desc["name"], item["name"]))
        if desc["bitLen"] is None:  # items follow one another
            return BitArray().join(_item_bits(i, x) for i, x in zip(items, values)).bytes
        bits = BitArray(uint=0, length=desc["bitLen"])
        for item, x in zip(items, values):
            start = desc["bitLen"] - item["bitOffs"] - item["bitLen"]
            bits[start:start + item["bitLen"]] = _item_bits(item, x)
        return bits.bytes
