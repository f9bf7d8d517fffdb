// Whether a read of a socket finds something at once, asked without reading
// and without waiting: a poll with no time-out on the socket's descriptor.
// A drain of what waits before a request asks it first, so that a socket
// with nothing waiting (nearly always) costs one poll, not a read that
// raises BlockingIOError.
#pragma once

#include "vb/vb.hpp"

#include <climits>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace common {

namespace nb = nanobind;

// Whether anything waits to be read on the descriptor `fd`: data, or the
// peer's end or an error, which the read then reports.
inline bool fd_readable_now(int fd) {
#ifdef _WIN32
    WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
    return WSAPoll(&p, 1, 0) > 0;
#else
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
#endif
}

// Whether anything waits to be read on `sock` (its descriptor as the
// interpreter reads one: fileno()).
inline bool readable_now(nb::handle sock) {
    const int fd = PyObject_AsFileDescriptor(sock.ptr());
    if (fd < 0) throw nb::python_error();
    return fd_readable_now(fd);
}

// The same where `sock` has a descriptor: nothing waits for certain
// (false), or something may (true: the read tells), also where `sock`
// names no descriptor (a stand-in without fileno, a closed socket, whose
// read then fails as it fails).
inline bool may_be_readable(nb::handle sock) {
    nb::object fileno = vb::getattr_opt(sock, VB_STR("fileno"));
    if (!fileno.is_valid()) return true;
    nb::object fd = vb::call(fileno);
    if (!PyLong_Check(fd.ptr())) return true;
    const long n = PyLong_AsLong(fd.ptr());
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return true;
    }
    if (n < 0 || n > INT_MAX) return true;
    return fd_readable_now(static_cast<int>(n));
}

} // namespace common
