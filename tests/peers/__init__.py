"""Fake masters that speak a wire protocol, each written from the protocol's
frame format (given in its module text), not from the driver's encoder, all
on the scripted-peer base of ``scripted`` (reply scripts, ignored requests,
pauses, the record of the requests and the wait for them, unasked sending,
close; over UDP, TCP, a pseudo-terminal and HTTP):

- ``usb_master``: a USB master of the test vendor's serial protocol, on a
  pseudo-terminal.
- ``toy_tcp``: a master of the "Toy" vendor on TCP at a loopback address,
  with scripted faults.
- ``toy_udp``: a master answering the "Toy" UDP discovery at a loopback
  address, asked directly and by broadcast; a sender of foreign datagrams.
- ``tmg_udp``: a TMG master on UDP at a loopback address, answering TMG
  frames from a script and sending events and stream frames unasked.
- ``tmg_usb``: a TMG master on a USB serial line (a pseudo-terminal),
  answering the TMG frames it cuts from the byte stream; its behaviour
  models are those of ``tmg_udp``.
- ``balluff_web``: the web server of a Balluff master, its pages as each
  page generation serves them (an ``HttpPeer``).
- ``ifm_iotcore``: an ifm IoT-core master behind a send/receive function
  (JSON requests and answers over a data-point tree), with the forms
  recorded from real masters; not yet behind a carrier.
- ``turck_tcp``: a Turck master's object access over TCP, with answers
  scripted per object to come in pieces, late, bad or not at all.
- ``turck_udp``: a Turck master answering the Turck discovery on the fixed
  UDP port at a loopback address, asked directly and by broadcast.
- ``standalone``: every family's fake master started for a script, with no
  pytest object (``fake_master(family)``; docs/FAKES.md).
"""
