"""Fake masters that speak a wire protocol, each written from the protocol's
frame format (given in its module text), not from the driver's encoder:

- ``usb_master``: a USB master of the test vendor's serial protocol, on a
  pseudo-terminal.
"""
