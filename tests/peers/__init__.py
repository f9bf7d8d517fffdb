"""Fake masters that speak a vendor's protocol on loopback addresses, written
from the wire format alone (each module states the format it speaks).

- ``toy_tcp``: a master of the "Toy" vendor on TCP, with scripted faults.
- ``toy_udp``: a master answering the "Toy" UDP discovery, by address and by
  broadcast; a sender of foreign datagrams.
"""
