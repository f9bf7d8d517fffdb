// What the class files of the IQ2 family share: telegrams as Python bytes,
// the engine's faults as the library's errors, the reply cutter of the byte
// streams (TCP and serial) and the look-ups of the family.
#pragma once

#include "accessors.hpp"
#include "converters.hpp"
#include "iq2/engine/iqi.hpp"
#include "korvane.hpp"
#include "shared/frame_reader.hpp"
#include "shared/master_contact.hpp"
#include "shared/owed_answers.hpp"

#include <cstdio>

// An operation of Iq2MasterDriver an IQ2 master does not offer: raises
// NotSupportedError ("Not supported by this master"), nothing sent.
#define IQ2_REFUSED(NAME, SIG)                                                 \
    VB_RAISES(Iq2MasterDriver, NAME, SIG, "NotSupportedError",                 \
              R"(Not supported by an IQ2 master.)")

namespace korvane::iq2 {

using common::address_of;
using common::registry;

// The TCP port of an IQ2 master reached over Ethernet.
inline constexpr long kTcpPort = 10001;

// The lock of a master's exchanges is waited for at most this long; an
// exchange, its polls included, ends well before.
inline constexpr double kLockTimeout = 60.0;

inline nb::object telegram_object(const Telegram &t) {
    return bytes_of(ByteSpan(t.data(), t.size()));
}

// A code as "0x" and at least four upper-case hexadecimal digits.
inline std::string hex4(unsigned code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", code);
    return buf;
}

inline nb::object master_stat(nb::handle self) {
    return vb::call_method(self, VB_STR("_getStat"), nb::int_(-1));
}

// DriverException for data a telegram cannot frame (nothing is sent).
[[noreturn]] inline void data_too_long(std::size_t size) {
    if (size > kSizeRuleData)
        vb::raise("DriverException",
                  str_of("IQI communication send data size is too big, more than 254 Bytes: " +
                         std::to_string(size) + " Bytes"));
    vb::raise("DriverException",
              str_of("IQI communication send data size is too big, at most 253 Bytes fit "
                     "the length octet: " +
                         std::to_string(size) + " Bytes"));
}

// The payload of a reply to `cmd` sent on `ch`, checked; its faults as
// DriverException.
inline nb::object reply_payload(ByteSpan reply, std::uint8_t ch, std::uint8_t cmd) {
    Payload p{};
    const auto fault =
        vb::attempt_one_of<BadCheckCode, IsduReplyError, IqiError, WrongChannel, NoConfirmation,
                           ReplyTooShort>([&] { p = check_reply(reply, ch, cmd); });
    if (std::holds_alternative<BadCheckCode>(fault))
        vb::raise("DriverException", nb::str("IQI telegram response checksum error"));
    if (auto *e = std::get_if<IsduReplyError>(&fault))
        vb::raise("DriverException",
                  str_of(std::string("ISDU ") + (e->read ? "read" : "write") +
                         " index: " + std::to_string(e->index) +
                         ", subindex: " + std::to_string(e->subindex) +
                         " cached operation failed. Error code: " + hex4(e->code)));
    if (auto *e = std::get_if<IqiError>(&fault))
        vb::raise("DriverException", str_of("IQI communication error code " + hex4(e->code)));
    if (std::holds_alternative<WrongChannel>(fault))
        vb::raise("DriverException", nb::str("Wrong IQI response communication channel"));
    if (std::holds_alternative<NoConfirmation>(fault))
        vb::raise("DriverException", nb::str("IQI command confirmation is absent"));
    if (auto *e = std::get_if<ReplyTooShort>(&fault))
        vb::raise("DriverException",
                  str_of("IQI telegram response too short: " + std::to_string(e->got) +
                         " Bytes, " + std::to_string(e->needed) + " needed"));
    return bytes_of(reply.subspan(p.offset, p.size));

}

// The reply cutter of the shared frame reader: one length octet counting
// the octets that follow; a length below `shortest` begins no reply.
struct IqiCutter {
    std::size_t shortest;
    std::size_t head = 1;

    shared::Cut cut(ByteSpan held) const {
        const ReplyCut c = cut_reply(held, shortest);
        switch (c.kind) {
        case ReplyCut::whole: return {shared::Cut::whole, c.size};
        case ReplyCut::unusable: return {shared::Cut::unusable, c.size};
        default: return {shared::Cut::incomplete, c.size};
        }
    }
    // Octets up to the next length octet that can begin a reply.
    std::size_t skip(ByteSpan held) const {
        std::size_t i = 0;
        while (i < held.size() && held[i] < shortest) ++i;
        return i;
    }
    // The length octet alone first, then exactly what the reply lacks.
    std::size_t next_read(ByteSpan held, std::size_t, bool) const {
        if (held.empty()) return 1;
        const ReplyCut c = cut_reply(held, shortest);
        return c.size > held.size() ? c.size - held.size() : 1;
    }
};

// The sorting step of a receive on either link (shared/link_exchange.hpp):
// the reply that may answer the telegram ends it; a reply that says it
// answers another telegram (a late one, one sent twice) is dropped with a
// debug line and the receive goes on, and so is, on a link that keeps the
// telegrams its exchanges left unanswered (the serial line), a reply that
// one of them may have (shared/owed_answers.hpp: a reply names its command
// only, so the late reply to an earlier telegram of the same command would
// pass for this one's). An IQ2 master sends nothing unasked.
struct Iq2Arrivals : shared::NothingUnasked {
    nb::handle self, address, logger;
    ByteSpan telegram;
    const char *label;

    shared::Arrival arrival(nb::handle reply, nb::handle) const {
        bool ours;
        {
            ByteView view(reply);
            ours = answers(view.bytes(), telegram);
        }
        return shared::owed_arrival(self, nb::none(), reply,
                                    ours ? shared::Arrival::answer : shared::Arrival::drop);
    }
    nb::object describe(nb::handle reply) const { return shared::dotted_octets(reply); }
};

// The last steps of a transport master's constructor, with the IQ2 command set.
inline void finish_master(nb::handle self, nb::handle options, nb::handle connect) {
    shared::finish_master(self, options, connect, VB_STR("Iq2MasterDriver"),
                          VB_STR("Iq2MasterCommands"));
}

// The value of an SIO output: an integer (a truth value counts as 0 or 1)
// as one octet, an exact int 0 to 255 (the overflow error "value <n> does
// not fit in one octet (0 to 255)"); anything else as the octets to send,
// exact bytes of its own (TypeError or ValueError "value <v> is not octets").
struct SioValue : vb::Converted {
    SioValue(nb::handle h) : vb::Converted(made(h)) {}
    static nb::object made(nb::handle h) {
        if (!PyLong_Check(h.ptr())) return common::octets_copy(h, "value");
        nb::object n = vb::checked(PyNumber_Index(h.ptr()));
        (void)vb::octet_value(n, "value");
        return n;
    }
    static nb::object describe() {
        return vb::text("process data out: value, a level (0 to 255) or octets");
    }
};

// Parameters an IQ2 master accepts and does not use.
using Unused = vb::AsGiven<"accepted and not used: an IQ2 master has one port">;

// The driver's name (IQ2-IP, IQ2-USB) for texts and log lines.
inline nb::object driver_name(nb::handle self) {
    return vb::call_method(self, VB_STR("driverName"));
}

} // namespace korvane::iq2
