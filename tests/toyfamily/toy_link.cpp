// The toy master family: one master reached over UDP, its link on the
// shared exchange skeleton (shared/link_exchange.hpp) and the record of the
// answers the master still owes (shared/owed_answers.hpp). It walks the
// recipe of a vendor family in a few lines; its tests are
// test_toy_family.py.
//
// Each request is one exchange of the master, as every family's is: the
// gate (a master that is not connected sends nothing), the link taken
// through the one take (common::on_master_link: in turn with the other
// waiters, within a bound, the gate asked again once it is held, the link
// marked with the master whose exchange it is), and the gate asked again
// before each sending, a repeat's too (send_and_receive). The disconnect
// counts the master as not connected first, then lets the exchange in
// flight end (common::drain_link): nothing goes out once it has returned.
//
// An answer names the port and the code of its request, no more: the
// answers to two requests of one port and code look alike. So an answer is
// taken only for a request of its port and code (one of another port or
// code is another request's, dropped), and the sendings an exchange left
// unanswered (it timed out) stay owed by the master: an answer one of them
// may have that comes while a later exchange waits is that one's late
// answer, dropped. Where a request is owed whose answer may pass for the
// exchange's own (the same port and code) and may have been lost, the
// exchange first sends the barrier, a ping (code 0) of a port no owed
// request names, and receives until nothing mistakable is owed, within
// the exchange's own bound; then its own request.
//
// Wire format, one frame per datagram:
//   request  'Q' port code payload...
//   answer   'A' port code payload...     (to the sender of the request)
//   event    'E' port code                (unasked)
// A ping, the request of code 0 of any port, is answered 'A' port 0.
#include "shared/link_exchange.hpp"
#include "shared/owed_answers.hpp"
#include "shared/receive_wait.hpp"

#include <vector>

namespace {

using namespace korvane;
using shared::Arrival;

// Engine: the frames over byte spans.
enum class Kind { answer, event, other };

Kind kind_of(ByteSpan f) {
    if (f.size() < 3) return Kind::other;
    if (f[0] == 'A') return Kind::answer;
    if (f[0] == 'E') return Kind::event;
    return Kind::other;
}

std::vector<std::uint8_t> request_frame(std::uint8_t port, std::uint8_t code, ByteSpan payload) {
    std::vector<std::uint8_t> f{'Q', port, code};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The check of an answer, in one place: whether `f` answers a request for
// `port` and `code` (all an answer tells of its request).
bool answers(ByteSpan f, std::uint8_t port, std::uint8_t code) {
    return kind_of(f) == Kind::answer && f[1] == port && f[2] == code;
}

// Whether `frame` may be the answer to `request` (the octets of both):
// shared/owed_answers.hpp's question.
bool may_answer(ByteSpan frame, ByteSpan request) {
    return request.size() >= 3 && answers(frame, request[1], request[2]);
}

// The barrier: the answer of `request` may be taken for that of `owed`
// where both are of one port and code; the pings of port 0, then of port 1,
// are tried.
bool clash(ByteSpan request, ByteSpan owed) {
    return request.size() >= 3 && owed.size() >= 3 && request[1] == owed[1] &&
           request[2] == owed[2];
}
constexpr std::uint8_t kPing = 0;
nb::object ping(std::size_t i) {
    if (i > 1) return nb::none();
    const std::uint8_t f[] = {'Q', static_cast<std::uint8_t>(i), kPing};
    return bytes_of(ByteSpan(f));
}
constexpr shared::Barrier kBarrier{clash, ping};

// The sorting step: an answer from the master to the request (`port`,
// `code`) is the caller's, unless it is the late answer to a request an
// earlier exchange gave up (owed_arrival); an answer from the master to
// another request is dropped, one from another sender parked for it;
// events go to the link's `events`.
struct ToyArrivals {
    nb::handle self, address, logger;
    std::uint8_t port, code;
    const char *label = "Toy";

    Arrival arrival(nb::handle frame, nb::handle sender) const {
        Arrival own;
        {
            ByteView view(frame);
            switch (kind_of(view.bytes())) {
            case Kind::answer:
                if (!vb::equal(sender, address)) return Arrival::foreign;
                own = answers(view.bytes(), port, code) ? Arrival::answer : Arrival::drop;
                break;
            case Kind::event:
                return Arrival::event;
            default:
                return Arrival::drop;
            }
        }
        return shared::owed_arrival(self, nb::none(), frame, own);
    }
    void event(nb::handle frame, nb::handle) const {
        ByteView view(frame);
        vb::call_method(vb::getattr(self, VB_STR("events")), VB_STR("append"),
                        vb::tuple_of({nb::int_(view.bytes()[1]), nb::int_(view.bytes()[2])}));
    }
    void stream(nb::handle, nb::handle) const {}
    nb::object parking() const { return vb::getattr(self, VB_STR("parked")); }
    nb::object describe(nb::handle frame) const { return vb::repr(frame); }
};

VB_CLASS(ToyLink, "ToyLink", "", R"(A toy master reached over UDP.)");

// How long an exchange waits for the link (_linkWait), and a disconnect for
// the exchanges in flight (_disconnectLockTimeout), unless a test sets them.
constexpr double kLinkWait = 1.0;

VB_METHOD(ToyLink, __init__, "self, address, timeout=0.05, reads=2, tries=2",
          (self, address, timeout, reads, tries),
R"(The link to the master at address (host, port) from a socket of its own, connected; a receive waits up to reads time-outs of timeout seconds, a request is sent up to tries times.)") {
    nb::object socket = vb::global(VB_STR("socket"));
    nb::object sock = vb::call_method(socket, VB_STR("socket"),
                                      vb::getattr(socket, VB_STR("AF_INET")),
                                      vb::getattr(socket, VB_STR("SOCK_DGRAM")));
    vb::call_method(sock, VB_STR("bind"), vb::tuple_of({nb::str("127.0.0.1"), nb::int_(0)}));
    vb::call_method(sock, VB_STR("settimeout"), timeout);
    vb::setattr(self, VB_STR("_sock"), sock);
    vb::setattr(self, VB_STR("address"), address);
    vb::setattr(self, VB_STR("_reads"), reads);
    vb::setattr(self, VB_STR("_tries"), tries);
    vb::setattr(self, VB_STR("_commThreadLock"),
                vb::call_method(vb::global(VB_STR("threading")), VB_STR("Lock")));
    vb::setattr(self, VB_STR("_linkWait"), nb::float_(kLinkWait));
    vb::setattr(self, VB_STR("_disconnectLockTimeout"), nb::float_(kLinkWait));
    vb::setattr(self, VB_STR("events"), nb::list());
    vb::setattr(self, VB_STR("parked"), nb::dict());
    vb::setattr(self, VB_STR("_connected"), Py_True);
    return nb::none();
}

VB_METHOD(ToyLink, connected, "self", (self), R"(Whether the master is connected.)") {
    return vb::getattr(self, VB_STR("_connected"));
}

VB_METHOD(ToyLink, disconnect, "self", (self),
R"(Disconnect the master: from now on its requests are refused (MasterNotConnectedException) and nothing is sent; an exchange in flight ends (its repeats refused) before this returns, waited for at most 1 s.)") {
    const common::MasterLockBound bound(self);
    vb::setattr(self, VB_STR("_connected"), Py_False);
    common::drain_link(self, vb::getattr(self, VB_STR("_commThreadLock")));
    return nb::none();
}

VB_METHOD(ToyLink, request, "self, port, code, payload=b'', stat=None",
          (self, (vb::Port) port, (vb::Octet<"code">) code, payload, stat),
R"(Send the request code for port and answer the payload of its answer. A master that is not connected sends nothing: MasterNotConnectedException. An answer to another request is dropped, a late one too; where an owed answer may pass for this one's, a ping goes first.)") {
    nb::object frame;
    {
        ByteView view(payload);
        std::vector<std::uint8_t> f = request_frame(port.value, code.value, view.bytes());
        frame = bytes_of(ByteSpan(f));
    }
    nb::object address = vb::getattr(self, VB_STR("address"));
    nb::object sock = vb::getattr(self, VB_STR("_sock"));
    return common::on_master_link(
        self, float_value(vb::getattr(self, VB_STR("_linkWait"))),
        [&] { return nb::str("Toy: time-out waiting for the link lock"); },
        [&] {
            // The answers the master still owes to exchanges that gave up,
            // on the link (`_owedAnswers`).
            shared::OwedExchange owed(self, nb::none(), frame, may_answer, nb::handle(),
                                      &kBarrier);
            shared::RetryPolicy policy{int_value(vb::getattr(self, VB_STR("_tries"))), 0.0,
                                       PyExc_TimeoutError};
            const long long reads = int_value(vb::getattr(self, VB_STR("_reads")));
            const double perRead = float_value(vb::call_method(sock, VB_STR("gettimeout")));
            auto send = [&](nb::handle octets) {
                vb::call_method(sock, VB_STR("sendto"), octets, address);
            };
            // One receive: `reads` time-outs from its start, and no longer
            // than what is left of the bound a barrier began, each wait
            // within what is left (ReceiveBound::wait).
            const shared::WaitTimeout timeout(sock, perRead, shared::WaitTimeout::socket);
            auto receive = [&] {
                const shared::ReceiveBound bound(reads, perRead, self, nb::none());
                ToyArrivals family{self, address, front_end_logger(), port.value, code.value};
                auto next = [&]() -> shared::Arrived {
                    for (;;) {
                        nb::object d;
                        vb::Caught e = vb::attempt([&] {
                            d = bound.wait(timeout, [&] {
                                return vb::call_method(sock, VB_STR("recvfrom"), nb::int_(512));
                            });
                            if (!d.is_valid()) vb::fail(PyExc_TimeoutError, "timed out");
                        });
                        if (!e) return {vb::item(d, 0), vb::item(d, 1)};
                        if (!e.matches(PyExc_TimeoutError) || bound.passed()) e.rethrow();
                    }
                };
                return shared::receive_answer(family, next).frame;
            };
            // The barrier first where an owed answer may pass for this one's,
            // within the bound of the exchange's own sendings; then the
            // request, each sending recorded.
            nb::object answer = shared::owed_send_and_receive(
                owed, policy, shared::ExchangeStat(stat), PyExc_TimeoutError,
                shared::BarrierSteps{
                    [&] { return static_cast<double>(reads) * perRead; }, send,
                    [&] { receive(); }},
                [&] { send(frame); }, receive, [](const vb::Caught &) {});
            ByteView view(answer);
            return bytes_of(view.bytes().subspan(3));
        });
}

VB_METHOD(ToyLink, close, "self", (self), R"(Close the link's socket.)") {
    vb::call_method(vb::getattr(self, VB_STR("_sock")), VB_STR("close"));
    return nb::none();
}

} // namespace

NB_MODULE(toyfamily, m) {
    vb::set_this_module(m);
    m.attr("time") = vb::import("time");
    m.attr("socket") = vb::import("socket");
    m.attr("threading") = vb::import("threading");
    m.attr("Brandolt") = vb::import("velmora.base.Brandolt");
    vb::build_module(m, {"ToyLink"});
}
