// TmgIpMasterDriver: the master driver of one TMG master reached over UDP,
// the IP master mixin joined with the TMG protocol. Here: the transport
// hooks of the protocol, which hand the frames to the base driver's link
// under the master's own address.
#include "korvane.hpp"

namespace {

VB_CLASS(TmgIpMasterDriver, "TmgIpMasterDriver", "IpMasterDriver, TmgMasterDriver",
         R"(TMG IP master.)");

nb::object base_driver(nb::handle self) { return vb::getattr(self, VB_STR("baseDrv")); }
nb::object address_of(nb::handle self) { return vb::getattr(self, VB_STR("address")); }

VB_METHOD(TmgIpMasterDriver, _processTMGmsg, "self, ret, confCode, retPort=None",
          (self, ret, confCode, retPort),
R"(Check a received frame against confCode: (payload from octet 5, code, port), or (None, the frame from octet 3, None) for another code. The port is always split off.)") {
    (void)self;
    (void)retPort;
    return vb::call_method(vb::global(VB_STR("TmgIpBaseDriver")), VB_STR("_processTMGmsg"), ret,
                           confCode, nb::handle(Py_True));
}

VB_METHOD(TmgIpMasterDriver, _processTMG,
          "self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None, iodd=None, "
          "retPort=None, noLock=False",
          (self, data, stat, confCode, wait, raiseErr, errStr, iodd, retPort, noLock),
R"(Exchange the request data with the master (after the connection refresh, when due) through the base driver's link: (payload from octet 5, code, port).)") {
    (void)retPort;
    vb::call_method(self, VB_STR("_checkRefreshConnection"));
    return vb::call_method(base_driver(self), VB_STR("_processTMG"), address_of(self), data, stat,
                           confCode, wait, raiseErr, errStr, iodd, nb::handle(Py_True), noLock);
}

VB_METHOD(TmgIpMasterDriver, _sendTMGdata, "self, data, wait=0", (self, data, wait),
R"(Send one frame to the master without reading an answer.)") {
    vb::call_method(base_driver(self), VB_STR("_sendTMGdata"), address_of(self), data, wait);
    return nb::none();
}

VB_METHOD(TmgIpMasterDriver, _recvTMG, "self, stat, readStream=False", (self, stat, readStream),
R"(The next frame received for the master.)") {
    return vb::item(vb::call_method(base_driver(self), VB_STR("_recvTMG"), address_of(self), stat,
                                    readStream),
                    0);
}

} // namespace
