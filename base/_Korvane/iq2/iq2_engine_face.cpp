// _iq2Telegrams: the IQI engine alone, for tests and
// bench/bench_iq2_telegrams.py (private). For each data of a list the
// telegram carrying it is built, then the master's reply carrying it back,
// and the reply checked, with one crossing from Python for the whole list.
#include "iq2/iq2.hpp"

namespace {

using namespace korvane;
using namespace korvane::iq2;

VB_FUNCTION(_iq2Telegrams, "cmd, datas", ((vb::Octet<"command">) cmd, datas),
R"(Build a telegram and the reply to it for each data and check the reply (private): (telegrams, telegram octets, payload octets).)") {
    long long count = 0, sent = 0, octets = 0;
    Telegram telegram, reply;  // storage reused from telegram to telegram
    vb::for_each(datas, [&](nb::handle data) {
        ByteView view(data);
        try {
            build_telegram_into(telegram, kCommandChannel, cmd.value, view.bytes());
            build_reply_into(reply, kCommandChannel, cmd.value, view.bytes());
        } catch (const DataTooLong &e) {
            data_too_long(e.size);
        }
        const Payload p = check_reply({reply.data(), reply.size()}, kCommandChannel, cmd.value);
        sent += static_cast<long long>(telegram.size());
        octets += static_cast<long long>(p.size);
        ++count;
    });
    return vb::tuple_of({nb::int_(count), nb::int_(sent), nb::int_(octets)});
}

} // namespace
