// The table of remembered positions behind vb::getattr, vb::setattr,
// vb::call_method and vb::class_attr (attr.hpp, call.hpp): where in an
// instance, or in a class, CPython 3.11 keeps what the generic attribute
// protocol would find, so that C++ reaches it as directly as the
// interpreter's specialised instructions do in Python code.
#pragma once

#include "function.hpp"

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace vb {

// ---------------------------------------------------------------------------
// Instance attributes read and stored in place (CPython 3.11).
//
// An instance of an ordinary class keeps its attributes in an array of
// values beside the object, indexed by the name's position in a key table
// that all instances of the class share. The interpreter specialises a read
// or store of such an attribute in Python code to one array access, after
// checking the class's version tag; through the generic protocol the same
// access is a look-up of the name in the class and its bases and a hashed
// look-up in the key table, three to four times the cost. C++ code reading
// and storing the classes' named instance attributes does the same as the
// interpreter here: a small table remembers, per class and name, the
// position of the name, and only where the generic protocol would come to
// exactly that slot: the class (and its bases) has no attribute of that name,
// it neither overrides attribute access nor assignment, and the instance
// still keeps its values inline. Every other case, and a missing value, takes
// the generic protocol.
//
// An entry holds for the class version it was learnt for (the type's version
// tag, which 3.11 never gives twice). A class changed at run time gets a new
// tag: its entry is then worked out again from the live class before the
// access, as a miss would learn it, and serves under the new tag. A class
// whose attribute changes at every use (a counter of its instances kept on
// the class) thus keeps its entries where the change leaves them true,
// instead of missing on every name after each change and learning it anew.
// ---------------------------------------------------------------------------
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define VB_INLINE_VALUES 1
namespace inline_values {

// The head of the interpreter's key table of a class (3.11's layout).
struct KeysHead {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
};
struct KeyEntry {
    PyObject *key;
    PyObject *value;
};
constexpr std::uint8_t kUnicodeKeys = 1;
constexpr std::uint8_t kSplitKeys = 2;

// One remembered position. `index` >= 0: the slot; kNever: the class has an
// attribute of that name or its own access rules; below that, the name was
// not in the key table when it held -(index + kAbsent) names.
struct Slot {
    unsigned int tag = 0;
    std::int32_t index = 0;  // a key table holds at most a few dozen names
    PyObject *name = nullptr;
};
constexpr Py_ssize_t kNever = -1;
constexpr Py_ssize_t kAbsent = 2;

// Each table below has kSets sets of two entries, a set chosen by a
// multiplicative hash of the class (the type object's address) and the name,
// so that a class keeps its sets across its versions. An entry is looked
// for in both ways of its set, and learnt into the way that holds it
// already, else into the first way, the entry there moving to the second
// (the one learnt longest ago leaves). With one way, two names that a call
// uses each time and that share a position would push each other out at
// every call, and every access of both would go the generic way.
constexpr unsigned kSetBits = 10;
constexpr std::size_t kSets = std::size_t(1) << kSetBits;

// The entries are packed so that a set fits in one cache line (the sets are
// aligned to lines): a look-up, which lands on a set chosen at random,
// reads one line, where a set split across two made a second miss likely.
// The class an entry was learnt for is kept apart, beside the sets: a
// look-up with the class's current version tag needs no more than the tag
// (no two classes share one), and the class is compared only where the tag
// differs, on the way to working the entry out again.
constexpr std::size_t kLine = 64;

template <typename Entry>
constexpr bool fits_line = kLine % sizeof(Entry[2]) == 0;

inline std::size_t set_index(const PyTypeObject *tp, PyObject *name, std::uint64_t salt) {
    std::uint64_t x = (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(name)) >> 4) ^
                      ((static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(tp)) >> 4) * salt);
    x *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(x >> (64 - kSetBits));
}

// A table entry holds its own reference to the name it was learnt for: a
// name freed while still in the table could otherwise be replaced by another
// string at the same address, which would then match the entry.
inline void keep_name(PyObject *&held, PyObject *name) {
    if (held == name) return;
    Py_INCREF(name);
    Py_XSETREF(held, name);
}

template <typename Entry, std::uint64_t Salt>
struct Table {
    alignas(kLine) Entry sets[kSets][2];
    // The address of the type each entry was learnt for, only compared: a
    // type freed and another made at its address finds the entry of the
    // freed one, under a tag that is not its own, and works it out again
    // from what it is itself.
    const PyTypeObject *owners[kSets][2];

    static std::size_t set_of(const PyTypeObject *tp, PyObject *name) {
        return set_index(tp, name, Salt);
    }

    // The entry of `name` learnt for the class version `tag`, or null.
    Entry *current(std::size_t at, unsigned int tag, PyObject *name) {
        Entry *set = sets[at];
        if (set[0].tag == tag && set[0].name == name) return &set[0];
        if (set[1].tag == tag && set[1].name == name) return &set[1];
        return nullptr;
    }

    // Whether the set holds an entry of `name`, of any class or version: read
    // in the line the look-up has read already, so that a name the table
    // never keeps (an attribute the instance lacks, read at every call)
    // costs no call of the work on a changed class.
    bool names(std::size_t at, PyObject *name) const {
        return sets[at][0].name == name || sets[at][1].name == name;
    }

    // Whether the set holds an entry of `name` learnt for `tp`, whatever its
    // tag (the owners read only where the name is there).
    bool holds(std::size_t at, const PyTypeObject *tp, PyObject *name) const {
        return (sets[at][0].name == name && owners[at][0] == tp) ||
               (sets[at][1].name == name && owners[at][1] == tp);
    }

    // The entry to learn (tp, name) into, its tag and answer the caller's to
    // write: its own, else the first way, whose entry moves to the second.
    Entry &placed(std::size_t at, const PyTypeObject *tp, PyObject *name) {
        Entry *set = sets[at];
        const PyTypeObject **owner = owners[at];
        if (owner[0] == tp && set[0].name == name) return set[0];
        if (owner[1] == tp && set[1].name == name) return set[1];
        std::swap(set[0], set[1]);
        std::swap(owner[0], owner[1]);
        owner[0] = tp;
        return set[0];
    }

    // The entry of (tp, name) in set `at`, placed as above, now learnt for
    // the class version `tag`: its answer the caller's to write.
    Entry &remember(std::size_t at, const PyTypeObject *tp, unsigned int tag, PyObject *name) {
        Entry &e = placed(at, tp, name);
        e.tag = tag;
        keep_name(e.name, name);
        return e;
    }
};

inline bool tagged(const PyTypeObject *t) {
    return t->tp_version_tag && (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG);
}

static_assert(fits_line<Slot>);
inline Table<Slot, 2654435761u> slots;

// The words before an instance of a class with a managed dict: its values
// (four words before the object) and its dict (three words before). Reached
// through the address as a number: where the compiler sees a call made on a
// static object (a type object given as `o`), the read is on a path a
// managed-dict check has already ruled out, which it cannot tell.
inline void *before(PyObject *o, std::size_t words) {
    return reinterpret_cast<void *>(reinterpret_cast<std::uintptr_t>(o) - words * sizeof(void *));
}

inline PyObject **values_of(PyObject *o) { return *static_cast<PyObject ***>(before(o, 4)); }

inline KeysHead *keys_of(PyTypeObject *tp) {
    return reinterpret_cast<KeysHead *>(reinterpret_cast<PyHeapTypeObject *>(tp)->ht_cached_keys);
}

inline KeyEntry *entries_of(KeysHead *k) {
    return reinterpret_cast<KeyEntry *>(reinterpret_cast<char *>(k) + sizeof(KeysHead) +
                                        (std::size_t(1) << k->log2_index_bytes));
}

// What the class or one of its bases holds under `name` (borrowed), as the
// attribute protocol finds it: the entry of the first type of the method
// resolution order whose dictionary has the name; null where none has. An
// error while looking (a key of the dictionary whose comparison raises) is
// cleared and taken for none, as the interpreter's own look-up does. Asked
// on a miss of the tables, right after the generic access the toolkit makes
// anyway, and where an entry of an earlier version of the class is worked
// out again, in place of the look-up the generic access would make: the
// same walk of the method resolution order, so a key's comparison that runs
// code of the user's runs there as it would have in the generic access.
inline PyObject *class_member(PyTypeObject *tp, PyObject *name) { return compat::type_lookup(tp, name); }

// The position of `name` among the values of instances of `tp`: a slot
// index, kNever, or an absent mark. Asked on a miss of the table, or to
// work an entry of an earlier class version out again.
inline Py_ssize_t position(PyTypeObject *tp, PyObject *name) {
    if (!(tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) || !(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
        tp->tp_getattro != PyObject_GenericGetAttr ||
        tp->tp_setattro != PyObject_GenericSetAttr || !PyUnicode_CheckExact(name))
        return kNever;
    if (class_member(tp, name)) return kNever;
    KeysHead *k = keys_of(tp);
    if (!k || k->kind != kSplitKeys) return kNever;
    KeyEntry *e = entries_of(k);
    for (Py_ssize_t i = 0; i < k->nentries; ++i)
        if (e[i].key == name) return i;
    return -(k->nentries + kAbsent);
}

// What the table says about `name` for `o`'s class: a slot index; kPlain
// where the class leaves the name to the instance but no slot is known;
// kGeneric where the generic protocol decides; kUnknown where the table has
// nothing (the access then goes the generic way and `learn` is asked after).
constexpr Py_ssize_t kGeneric = -1;
constexpr Py_ssize_t kUnknown = -2;
constexpr Py_ssize_t kPlain = -3;

// Work the entry of (tp, name) that an earlier version of the class left
// out again for its current version `tag`, as `learn` would learn it now,
// and answer it; null where the set holds no such entry, or where the class
// changed while it was looked at (a comparison of a key of its dictionary
// runs code of the user's): the access then goes the generic way and learns.
[[gnu::noinline]] inline const Slot *slot_revalidated(PyTypeObject *tp, unsigned int tag, PyObject *name, std::size_t at) {
    if (!slots.holds(at, tp, name)) return nullptr;
    Py_ssize_t ix = position(tp, name);
    if (!tagged(tp) || tp->tp_version_tag != tag) return nullptr;
    // Found again: the look-up may have run code that used the table.
    Slot &s = slots.remember(at, tp, tag, name);
    s.index = static_cast<std::int32_t>(ix);
    return &s;
}

// Inlined into each attribute access, as the interpreter's own read is one
// instruction sequence: a call of its own costs a small read a tenth.
[[gnu::always_inline]] inline Py_ssize_t slot_index(PyObject *o, PyObject *name) {
    PyTypeObject *tp = Py_TYPE(o);
    if (!tagged(tp)) return kUnknown;
    unsigned int tag = tp->tp_version_tag;
    std::size_t at = slots.set_of(tp, name);
    const Slot *found_slot = slots.current(at, tag, name);
    if (!found_slot &&
        (!slots.names(at, name) || !(found_slot = slot_revalidated(tp, tag, name, at))))
        return kUnknown;
    const Slot &s = *found_slot;
    if (s.index >= 0) return s.index;
    if (s.index == kNever) return kGeneric;
    // Absent when last asked: the key table may have learnt the name since.
    return keys_of(tp)->nentries == -(s.index + kAbsent) ? kPlain : kUnknown;
}

// The dict of an instance whose attributes left its values (taken as
// __dict__, or more names than the key table holds); null when it has none.
inline PyObject *dict_of(PyObject *o) { return *static_cast<PyObject **>(before(o, 3)); }

// Remember what the class says about `name` after an access that went the
// generic way; `check` is the value it read or stored, which the instance
// must hold where the table would look for it.
inline void learn(PyObject *o, PyObject *name, PyObject *check) {
    PyTypeObject *tp = Py_TYPE(o);
    Py_ssize_t ix = position(tp, name);
    if (!tagged(tp)) return;
    unsigned int tag = tp->tp_version_tag;
    if (ix != kNever) {
        PyObject *found = nullptr;
        if (PyObject **values = values_of(o))
            found = ix >= 0 ? values[ix] : nullptr;
        else if (PyObject *dict = dict_of(o))
            found = PyDict_GetItem(dict, name);
        if (found != check) return;
    }
    Slot &s = slots.remember(slots.set_of(tp, name), tp, tag, name);
    s.index = static_cast<std::int32_t>(ix);
}

// The interpreter's record of the order in which an instance's attributes
// were first set, kept in the bytes before its values.
inline void note_insertion(PyObject **values, Py_ssize_t ix) {
    std::uint8_t *size_ptr = reinterpret_cast<std::uint8_t *>(values) - 2;
    int size = *size_ptr + 1;
    size_ptr[-size] = static_cast<std::uint8_t>(ix);
    *size_ptr = static_cast<std::uint8_t>(size);
}

// Methods called on an instance (vb::call_method): per class and name (an
// entry of an earlier version worked out again as `learn_method` would
// learn it now), the function the class holds, where Python would call it unbound
// with the instance first: a method descriptor found on the class, which
// the instance cannot shadow (it keeps no attribute of that name: the name
// is not in its class's key table, or it has no attributes at all). The
// snapshot of the key table's size tells whether a name came in since.
struct Method {
    unsigned int tag = 0;
    std::int32_t entries = 0;  // the key table's size when asked; -1: no attributes
    PyObject *name = nullptr;
    PyObject *fn = nullptr;  // borrowed from the class; null: the generic way
    // For instances that keep their attributes in a dict: the version tag of
    // the last such dict found without the name (0: none; no dict has 0).
    std::uint64_t absent_in = 0;
};
static_assert(fits_line<Method>);
inline Table<Method, 2246822519u> methods;

// What the class says of a call of `name` on its instances, written into
// `into`: the function to call (borrowed; null: the generic way) and the key
// table's size then, from `fn`, what the class's look-up of the name found.
inline void method_answer(PyTypeObject *tp, PyObject *name, PyObject *fn, Method &into) {
    into.fn = nullptr;
    into.absent_in = 0;
    if (!fn || !(Py_TYPE(fn)->tp_flags & Py_TPFLAGS_METHOD_DESCRIPTOR)) return;
    if (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
        KeysHead *k = keys_of(tp);
        if (!k || k->kind != kSplitKeys) return;
        KeyEntry *e = entries_of(k);
        for (Py_ssize_t i = 0; i < k->nentries; ++i)
            if (e[i].key == name) return;
        into.entries = static_cast<std::int32_t>(k->nentries);
    } else if (tp->tp_dictoffset != 0) {
        return;
    } else {
        into.entries = -1;
    }
    into.fn = fn;
}

inline void learn_method(PyObject *o, PyObject *name) {
    PyTypeObject *tp = Py_TYPE(o);
    if (tp->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_CheckExact(name)) return;
    PyObject *fn = class_member(tp, name);
    if (!tagged(tp)) return;
    Method &s = methods.remember(methods.set_of(tp, name), tp, tp->tp_version_tag, name);
    method_answer(tp, name, fn, s);
}

// The entry of (tp, name) that an earlier version of the class left, worked
// out again for its current version `tag` as `learn_method` would learn it
// now (a class that took its own attribute access since: the generic way);
// null where the set holds no such entry or the class changed meanwhile.
[[gnu::noinline]] inline Method *method_revalidated(PyTypeObject *tp, unsigned int tag, PyObject *name, std::size_t at) {
    if (!methods.holds(at, tp, name)) return nullptr;
    const bool generic = tp->tp_getattro == PyObject_GenericGetAttr;
    PyObject *fn = generic ? class_member(tp, name) : nullptr;
    if (!tagged(tp) || tp->tp_version_tag != tag) return nullptr;
    // Found again: the look-up may have run code that used the table.
    Method &s = methods.remember(at, tp, tag, name);
    method_answer(tp, name, fn, s);
    return &s;
}

// The function to call unbound with `o` first, borrowed from its class, or
// null where the generic look-up decides.
inline PyObject *method_of(PyObject *o, PyObject *name) {
    PyTypeObject *tp = Py_TYPE(o);
    if (tagged(tp)) {
        const unsigned int tag = tp->tp_version_tag;
        const std::size_t at = methods.set_of(tp, name);
        Method *known = methods.current(at, tag, name);
        if (!known && methods.names(at, name)) known = method_revalidated(tp, tag, name, at);
        if (known) {
            Method &m = *known;
            if (!m.fn) return nullptr;
            if (m.entries < 0) return m.fn;
            if (!values_of(o)) {
                // Attributes kept in a dict: the method unless the dict holds the name.
                PyObject *dict = dict_of(o);
                if (!dict) return m.fn;
                // The dict's version tag changes with each change of it and is
                // never shared by two dicts (the interpreter counts them):
                // found again, it is the dict already seen without the name.
                const std::uint64_t version = reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
                if (version == m.absent_in) return m.fn;
                if (PyDict_GetItemWithError(dict, name)) return nullptr;
                if (PyErr_Occurred()) {
                    PyErr_Clear();  // the generic look-up meets the error again
                    return nullptr;
                }
                // A key's own comparison may have run code that changed the
                // class, the dict or the table: the entry counts only where
                // none of them changed.
                Method *again = methods.current(at, tag, name);
                if (!again || tp->tp_version_tag != tag || !(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG))
                    return nullptr;
                if (reinterpret_cast<PyDictObject *>(dict)->ma_version_tag == version)
                    again->absent_in = version;
                return again->fn;
            }
            if (keys_of(tp)->nentries == m.entries) return m.fn;
            learn_method(o, name);
            return nullptr;
        }
    }
    learn_method(o, name);
    return nullptr;
}

// Static members read from a class (vb::class_attr): per class and name (an
// entry of an earlier version of the class or its metaclass worked out again
// as `learn_static` would learn it now), the staticmethod object the class
// holds, where the metaclass has nothing of that name; what a read of it
// gives is the callable it wraps.
struct StaticMethodHead {
    PyObject_HEAD
    PyObject *callable;
};
struct alignas(32) Static {
    unsigned int tag = 0;
    unsigned int meta = 0;
    PyObject *name = nullptr;
    PyObject *descr = nullptr;  // borrowed from the class
};
static_assert(fits_line<Static>);
inline Table<Static, 3266489917u> statics;

// The staticmethod object the class's look-up gives the callable of (a
// member of cls, none of its metaclass), or null, from the two look-ups.
inline PyObject *static_answer(PyObject *in_meta, PyObject *in_cls) {
    if (in_meta || !in_cls || Py_TYPE(in_cls) != &PyStaticMethod_Type) return nullptr;
    return in_cls;
}

// What the table knows of cls.name: kStatic (`fn` is the callable it gives,
// borrowed), kOther (something else: the type's look-up decides and nothing
// is learnt) or kAsk (nothing: look it up, then learn).
enum class StaticKnown { kStatic, kOther, kAsk };

// The entry of (cls, name) that an earlier version of the class or of its
// metaclass left, worked out again as `learn_static` would learn it now;
// null where the set holds no such entry or either class changed meanwhile.
// A staticmethod whose callable is not set gives an error when read: that
// read goes the generic way.
[[gnu::noinline]] inline const Static *static_revalidated(PyTypeObject *cls, unsigned int tag, unsigned int meta_tag,
                                 PyObject *name, std::size_t at) {
    if (!statics.holds(at, cls, name)) return nullptr;
    PyTypeObject *meta = Py_TYPE(cls);
    PyObject *in_meta = class_member(meta, name);
    PyObject *descr = static_answer(in_meta, in_meta ? nullptr : class_member(cls, name));
    if (descr && !reinterpret_cast<StaticMethodHead *>(descr)->callable) return nullptr;
    if (Py_TYPE(cls) != meta || !tagged(cls) || !tagged(meta) || cls->tp_version_tag != tag ||
        meta->tp_version_tag != meta_tag)
        return nullptr;
    // Found again: the look-ups may have run code that used the table.
    Static &s = statics.remember(at, cls, tag, name);
    s.meta = meta_tag;
    s.descr = descr;
    return &s;
}

inline StaticKnown known_static(PyTypeObject *cls, PyObject *name, PyObject *&fn) {
    PyTypeObject *meta = Py_TYPE(cls);
    if (!tagged(cls) || !tagged(meta)) return StaticKnown::kAsk;
    const unsigned int tag = cls->tp_version_tag, meta_tag = meta->tp_version_tag;
    const std::size_t at = statics.set_of(cls, name);
    const Static *known = statics.current(at, tag, name);
    // An entry found (under another metaclass version) names the name too.
    if ((!known || known->meta != meta_tag) && statics.names(at, name))
        known = static_revalidated(cls, tag, meta_tag, name, at);
    if (!known) return StaticKnown::kAsk;
    const Static &s = *known;
    if (!s.descr) return StaticKnown::kOther;
    fn = reinterpret_cast<StaticMethodHead *>(s.descr)->callable;
    return StaticKnown::kStatic;
}

// After a read of cls.name by the type's look-up that gave `got`.
inline void learn_static(PyTypeObject *cls, PyObject *name, PyObject *got) {
    PyTypeObject *meta = Py_TYPE(cls);
    if (!PyUnicode_CheckExact(name)) return;
    PyObject *in_meta = class_member(meta, name);
    PyObject *descr = static_answer(in_meta, in_meta ? nullptr : class_member(cls, name));
    if (descr && reinterpret_cast<StaticMethodHead *>(descr)->callable != got) descr = nullptr;
    if (!tagged(cls) || !tagged(meta)) return;
    Static &s = statics.remember(statics.set_of(cls, name), cls, cls->tp_version_tag, name);
    s.meta = meta->tp_version_tag;
    s.descr = descr;
}

// The value an instance holds for a name its class leaves to it (borrowed),
// or null: not found where the table looks (the generic protocol then
// decides), or an error set (`failed`).
//
// For an instance whose attributes moved into a dict, a hint per class
// and name (a small table of its own, one guess per set) names the
// entry of the dict where the name was found last: instances of one class
// set their attributes in the same order, so their dicts hold a name at the
// same entry. The guess is taken only where that entry of the dict's
// string-keyed table holds the name itself and a value, as the
// interpreter's own attribute read with a hint does (a dict holds a name in
// one entry at most); any other case is a hashed look-up, which then
// corrects the hint.
constexpr std::uint64_t kHintSalt = 3323198485u;
constexpr std::uint16_t kNoHint = 0xFFFF;
inline std::uint16_t dict_hints[kSets];

inline KeysHead *combined_string_keys(PyObject *dict) {
    auto *d = reinterpret_cast<PyDictObject *>(dict);
    if (d->ma_values) return nullptr;
    auto *k = reinterpret_cast<KeysHead *>(d->ma_keys);
    return k->kind == kUnicodeKeys ? k : nullptr;
}

inline PyObject *held_value(PyObject *o, PyObject *name, Py_ssize_t ix, bool &failed) {
    if (PyObject **values = values_of(o)) return ix >= 0 ? values[ix] : nullptr;
    PyObject *dict = dict_of(o);
    if (!dict) return nullptr;
    KeysHead *k = combined_string_keys(dict);
    std::uint16_t &hint = dict_hints[set_index(Py_TYPE(o), name, kHintSalt)];
    if (k && hint < k->nentries) {
        const KeyEntry &e = entries_of(k)[hint];
        if (e.key == name && e.value) return e.value;
    }
    PyObject *v = PyDict_GetItemWithError(dict, name);
    failed = !v && PyErr_Occurred();
    // The look-up compares keys only by identity and hash here (the name is
    // an exact str, so no code of the user's runs): the dict is as it was.
    if (v && k && k == combined_string_keys(dict)) {
        const KeyEntry *entries = entries_of(k);
        const Py_ssize_t n = k->nentries < kNoHint ? k->nentries : kNoHint;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (entries[i].key == name) {
                hint = static_cast<std::uint16_t>(i);
                break;
            }
    }
    return v;
}

// The state of an instance whose attributes are all in its dictionary: its
// class with the class's version, and the dictionary with its version. 3.11
// gives a dictionary a new version at each change of it and never gives one
// twice (the same check the interpreter's global reads make), and a class
// likewise: an instance found again with the same stamp holds the very
// values it held then under every name its class leaves to it.
struct DictStamp {
    const PyTypeObject *type = nullptr;
    unsigned int tag = 0;
    const PyObject *dict = nullptr;
    std::uint64_t version = 0;
};

// The stamp of `o` into `s`, where its class leaves each of `names` to the
// instance (as the table above knows it for the class's version: no member
// of the class, generic attribute access) and the instance keeps its
// attributes in its dictionary; false, `s` untouched, otherwise.
inline bool dict_stamp(PyObject *o, std::initializer_list<PyObject *> names, DictStamp &s) {
    PyTypeObject *tp = Py_TYPE(o);
    if (!(tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) || !tagged(tp) || values_of(o)) return false;
    PyObject *dict = dict_of(o);
    if (!dict) return false;
    for (PyObject *name : names) {
        const Py_ssize_t ix = slot_index(o, name);
        if (ix < 0 && ix != kPlain) return false;
    }
    s = {tp, tp->tp_version_tag, dict, reinterpret_cast<PyDictObject *>(dict)->ma_version_tag};
    return true;
}

// Whether `o` has the stamp `s` that dict_stamp gave it (or gave another
// object, whose dictionary it cannot have at that version).
inline bool same_stamp(PyObject *o, const DictStamp &s) {
    PyTypeObject *tp = Py_TYPE(o);
    if (tp != s.type || tp->tp_version_tag != s.tag || !tagged(tp) || values_of(o)) return false;
    PyObject *dict = dict_of(o);
    return dict == s.dict && reinterpret_cast<PyDictObject *>(dict)->ma_version_tag == s.version;
}

} // namespace inline_values
#endif

} // namespace vb
