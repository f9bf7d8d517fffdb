// The all-ports process-data objects of a Turck master: inputs 37 10 44,
// outputs 38 10 44.
//
//   0      two bits a port (ports 0 to 3): bit 2p pin 4 (C/Q), bit 2p+1
//          pin 2 (DI/DO)
//   1..    not interpreted (inputs: octets 1-3, outputs: octet 1)
//   then   a 32-octet field a port: from octet 4 (inputs) or 2 (outputs)
//
// An output field holds the port's output octets swapped in pairs (d1 d0
// d3 d2 ...), an odd last octet dn as the pair 00 dn, zeros after. Plain
// C++ over byte spans: no Python here.
#pragma once

#include "turck/engine/frame.hpp"

#include <optional>

namespace korvane::turck {

inline constexpr std::size_t kPdField = 32;
inline constexpr std::size_t kInputsStart = 4;
inline constexpr std::size_t kOutputsStart = 2;
inline constexpr std::size_t kPinPorts = 4;   // ports with pin bits

// One port's part in an output write: its pin bits (empty: as cached) and
// its output data (empty: the field as cached).
struct PortOutput {
    std::optional<bool> pin4, pin2;
    std::optional<Bytes> data;
};

enum class OutputFault : std::uint8_t { data_too_long, no_pin_bit };
struct OutputError : std::runtime_error {
    OutputError(OutputFault fault, std::size_t port, std::size_t size = 0)
        : std::runtime_error("output refused"), fault(fault), port(port), size(size) {}
    OutputFault fault;
    std::size_t port;
    std::size_t size;   // the data's octets (data_too_long)
};

// Throws OutputError for data longer than a field or a pin level set on a
// port without pin bits.
void check_outputs(std::span<const PortOutput> ports);

// The output object for `ports.size()` ports merged from the cached object
// `cached` (fields it lacks read as zeros) and the ports' parts. Throws
// OutputError (data longer than a field, a pin bit set on a port without
// one) before anything is built.
Frame merge_outputs(Bytes cached, std::span<const PortOutput> ports);
// The same into `out` (its storage reused).
void merge_outputs_into(Frame &out, Bytes cached, std::span<const PortOutput> ports);

// The output field of `data` (at most 32 octets), into `field`.
void put_output_field(std::span<std::uint8_t, kPdField> field, Bytes data);

// Port p's pin levels from octet 0 of an all-ports object (0 for ports
// without bits).
inline bool pin4_level(std::uint8_t bits, std::size_t port) {
    return port < kPinPorts && ((bits >> (2 * port)) & 1);
}
inline bool pin2_level(std::uint8_t bits, std::size_t port) {
    return port < kPinPorts && ((bits >> (2 * port)) & 2);
}

// Port p's field in an all-ports object whose fields begin at `start`: its
// first `length` octets (the whole field when none), cut short at the
// object's end.
Bytes input_field(Bytes object, std::size_t start, std::size_t port,
                  std::optional<std::size_t> length);

} // namespace korvane::turck
