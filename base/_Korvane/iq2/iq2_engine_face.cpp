// _iq2Telegrams: the IQI engine alone, for tests and
// bench/bench_iq2_telegrams.py (private). For each data of a list the
// telegram carrying it is built, then the master's reply carrying it back,
// and the reply checked; and the raw events packed four octets each in one
// octet string are decoded; one crossing from Python for all of it.
#include "iq2/iq2.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iq2;

VB_FUNCTION(_iq2Telegrams, "cmd, datas, events=b''", ((vb::Octet<"command">) cmd, datas, events),
R"(Build a telegram and the reply to it for each data and check the reply, and decode the raw events packed in events, four octets each (private): (telegrams, telegram octets, payload octets, events, the sum of their codes, instances, master flags, types and modes).)") {
    long long count = 0, sent = 0, octets = 0;
    Telegram telegram, reply;  // storage reused from telegram to telegram
    vb::for_each(datas, [&](nb::handle data) {
        ByteView view(data);
        if (auto e = vb::attempt_as<DataTooLong>([&] {
            build_telegram_into(telegram, kCommandChannel, cmd.value, view.bytes());
            build_reply_into(reply, kCommandChannel, cmd.value, view.bytes());
        })) {
            data_too_long(e->size);
        }
        const Payload p = check_reply({reply.data(), reply.size()}, kCommandChannel, cmd.value);
        sent += static_cast<long long>(telegram.size());
        octets += static_cast<long long>(p.size);
        ++count;
    });
    ByteView packed(events);
    long long decoded = 0, sum = 0;
    for (std::size_t at = 0; at + 4 <= packed.size(); at += 4) {
        const RawEvent e = decode_event(packed.bytes().subspan(at, 4));
        sum += e.code + e.instance() + (e.master() ? 1 : 0) + ((e.qualifier >> 4) & 3) +
               (e.qualifier >> 6);
        ++decoded;
    }
    return vb::tuple_of({nb::int_(count), nb::int_(sent), nb::int_(octets), nb::int_(decoded),
                         nb::int_(sum)});
}

} // namespace VB_UNIT
} // namespace
