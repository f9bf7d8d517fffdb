// The data-storage transfer as both TMG transports run it: the UDP master
// with the link lock it shares with every master of its base driver, the
// USB master with its own lock and, for firmware 3, the V3 image.
#pragma once

#include "tmg/tmg.hpp"

namespace korvane::tmg {

// The upload of the image of `port` (self._readDataStorage) holding `lock`
// with the master's event polling suspended; then, with the lock released,
// the image read as the data-storage record (self._processDataStorageData)
// in the V3 form when `isV3`.
nb::object upload_data_storage(nb::handle self, nb::handle lock, nb::handle port,
                               nb::handle iodd, bool isV3);

// The image of the record (self._genDataStorageData, in the V3 form when
// `isV3`) built before the lock is taken, then downloaded to `port`
// (self._writeDataStorage) holding `lock` with the master's event polling
// suspended.
void download_data_storage(nb::handle self, nb::handle lock, nb::handle port, nb::handle vid,
                           nb::handle did, nb::handle chksum, nb::handle indexList,
                           nb::handle dsdata, nb::handle ds0, nb::handle iodd, bool isV3);

// The parameters of setDataStorage that both transports take as given
// (indexList and dsdata are converted where they enter: common::DsIndexPairs,
// common::DsValues).
using DsNotInImage = vb::AsGiven<"accepted and not part of the image">;
using DsDevice = vb::AsGiven<"the front end's object of the device, asked for an error's text">;

} // namespace korvane::tmg
