"""A small IODD model: the variables of one device as the front end's parsed
IODD describes them, and their encoding into the bytes of an ISDU index.

Each variable is a description dict with the keys the drivers read:
"index", "name", "type", "bitLen", "rw", "subIdxSupport", "default", and
for a record "record" (item name -> item with "subIdx", "name", "type",
"bitOffs" counted from the least significant end, "bitLen", "rw"), for an
array "array" ("type", "bitLen" of one element, "count"); "values" lists the
allowed codes of a command.

Values are packed big-endian into bit fields with bitstring, as the front
end packs them: integers into their bit length (a value that does not fit
raises ``ValueError``), texts as UTF-8 and octet strings as they are (at most
their length), record items at their bit offsets, array elements one after
the other; a value alone (a record item too) right-aligned in whole bytes. The Data Storage record (index 3) ends with its variable-length
index list, so its items simply follow one another.

``SmallModel`` holds the standard variables of every device (page 1, the
system command, the Data Storage record, the identification texts 16 to 24)
and a few device parameters: a record with read-write, read-only and
write-only items (64), an array (65), a string (66), the process-data
selection (67), a 16-bit record of overlapping items of which only the
middle one is flagged writable (70), a number that claims subindex access
(71), a write-only record with a read-only item (72), and optionally
``parameters`` more 16-bit parameters from index 256 on. ``decode`` reads values back from bits, as the front end's
parser does.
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
NIBBLES_INDEX, SUBSCALAR_INDEX, WO_RECORD_INDEX = 70, 71, 72
FIRST_PARAMETER = 256


def scalar(index, name, type_="UIntegerT", bitLen=8, rw="rw", default=0):
    return {"index": index, "name": name, "type": type_, "bitLen": bitLen, "rw": rw,
            "subIdxSupport": False, "default": default}


def record(index, name, items, rw="rw", bitLen=None):
    """A record of ``items`` ``(name, type, bitLen, rw, default)``, subindexes
    from 1, laid out from the most significant end in subindex order."""
    total = bitLen if bitLen is not None else sum(i[2] for i in items)
    placed, offs = [], total
    for iname, itype, ibits, irw, idefault in items:
        offs -= ibits
        placed.append((iname, itype, offs, ibits, irw, idefault))
    return record_at(index, name, total, placed, rw)


def record_at(index, name, bitLen, items, rw="rw"):
    """A record of ``bitLen`` bits whose ``items`` ``(name, type, bitOffs,
    bitLen, rw, default)`` stand where their offsets put them (they may
    overlap or leave gaps); subindexes from 1 in the order given. An item
    ``rw`` of None has no "rw" key."""
    sub = {}
    for n, (iname, itype, ioffs, ibits, irw, idefault) in enumerate(items, 1):
        sub[iname] = {"subIdx": n, "name": iname, "type": itype, "bitOffs": ioffs,
                      "bitLen": ibits, "default": idefault}
        if irw is not None:
            sub[iname]["rw"] = irw
    return {"index": index, "name": name, "type": "RecordT", "bitLen": bitLen, "rw": rw,
            "subIdxSupport": True, "record": sub}


def item_of(desc, subIdx):
    """The item ``subIdx`` of a record description, or None."""
    return next((i for i in desc["record"].values() if i["subIdx"] == subIdx), None)


DS_COMMANDS = {1: "Upload start", 2: "Upload end", 3: "Download start", 4: "Download end",
               5: "Break"}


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


def _item_value(desc, bits):
    """The value of the bits of one item (the last ``bitLen`` of them when
    more are given, as a value right-aligned in whole bytes is)."""
    kind, n = desc["type"], desc.get("bitLen")
    if kind in ("UIntegerT", "IntegerT"):
        if len(bits) < n:
            raise ValueError("%s: %d bits for %d" % (desc["name"], len(bits), n))
        part = bits[len(bits) - n:]
        return part.uint if kind == "UIntegerT" else part.int
    raw = bits.tobytes()
    if kind == "StringT":
        return raw.rstrip(b"\0").decode("utf-8")
    if kind == "OctetStringT":
        return raw
    raise ValueError("cannot decode type %s" % kind)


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
                "record": {f: {"subIdx": n, "name": f, "rw": "rw", "bitLen": bits,
                               "type": "OctetStringT" if bits is None else "UIntegerT",
                               "default": b"" if bits is None else 0}
                           for n, (f, bits) in enumerate(DS_FIELDS, 1)}}
        v[3]["record"]["DS Command"]["values"] = dict(DS_COMMANDS)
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
        v[NIBBLES_INDEX] = record_at(NIBBLES_INDEX, "Nibbles", 16, [
            ("high", "UIntegerT", 12, 4, None, 0),
            ("middle", "UIntegerT", 4, 4, "rw", 0),
            ("all", "UIntegerT", 0, 16, None, 0)])
        v[SUBSCALAR_INDEX] = dict(scalar(SUBSCALAR_INDEX, "Counter", bitLen=16),
                                  subIdxSupport=True)
        v[WO_RECORD_INDEX] = record(WO_RECORD_INDEX, "Secret", [
            ("key", "UIntegerT", 8, "ro", 0), ("salt", "UIntegerT", 8, "rw", 0)], rw="wo")
        for k in range(parameters):
            index = FIRST_PARAMETER + k
            v[index] = scalar(index, "Param%03d" % k, bitLen=16, default=k)
        self.variables = v

    def var(self, index, subIdx=0):
        """The description of the index, or of its item ``subIdx`` (None for
        a record without that item)."""
        desc = self.variables[index]
        if subIdx and desc["type"] == "RecordT":
            return item_of(desc, subIdx)
        if subIdx and desc["type"] == "ArrayT":
            return dict(desc["array"], name="%s[%d]" % (desc["name"], subIdx))
        return desc

    def dataStorage(self, entries):
        """The Data Storage record (index 3) laid out for an index list of
        ``entries`` entries in its first part (at most 70, then the index of
        the next part or the end 00 00): its bit length and the offsets of
        its items, which otherwise simply follow one another."""
        desc = self.variables[3]
        listBits = 8 * (3 * min(entries, 70) + 2)
        total = sum(i["bitLen"] or listBits for i in desc["record"].values())
        items, offs = {}, total
        for name, item in desc["record"].items():
            bits = item["bitLen"] or listBits
            offs -= bits
            items[name] = dict(item, bitLen=bits, bitOffs=offs)
        return dict(desc, bitLen=total, record=items)

    def decode(self, desc, bits):
        """The value of ``bits`` for a description: a dict of item names for a
        record, a list for an array, else the item value."""
        total = desc.get("bitLen")
        if desc["type"] == "RecordT":
            return {i["name"]: _item_value(i, bits[total - i["bitOffs"] - i["bitLen"]:
                                                   total - i["bitOffs"]])
                    for i in desc["record"].values()}
        if desc["type"] == "ArrayT":
            elem = dict(desc["array"], name=desc["name"])
            n = elem["bitLen"]
            return [_item_value(elem, bits[k * n:(k + 1) * n]) for k in range(elem["count"])]
        return _item_value(desc, bits)

    def default(self, index, subIdx=0):
        """The default value: a dict of item names for a whole record."""
        whole = self.variables[index]
        if subIdx and whole["type"] == "ArrayT":
            values = whole["default"]
            return values[subIdx - 1] if subIdx <= len(values) else 0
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
        if desc["type"] != "RecordT":  # right-aligned in whole bytes
            bits = _item_bits(desc, value)
            return (Bits.from_zeros((-len(bits)) % 8) + bits).bytes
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
