// The steps of a process-data stream that serve its live plots: the set-up
// of the plot specifications at the start, the start of the refresh timer,
// and the hand-over of each batch of samples to the plot queues. The stream
// start and the sample read call them at their places (stream.hpp tells
// when); until the live plots are built, a stream that asks for plots is
// refused with NotImplementedYet.
#include "streaming/stream.hpp"

namespace korvanebase::streaming {

nb::object setup_plots(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {
    vb::raise("NotImplementedYet", nb::str("Live plots of a process-data stream"));
}

void start_plot_refresh(nb::handle) {
    vb::raise("NotImplementedYet", nb::str("Live plots of a process-data stream"));
}

void feed_plots(nb::handle, nb::handle, Py_ssize_t, Py_ssize_t) {
    vb::raise("NotImplementedYet", nb::str("Live plots of a process-data stream"));
}

} // namespace korvanebase::streaming
