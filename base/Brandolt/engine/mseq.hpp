// Decoder of the M-sequence capability octet of an IO-Link device (octet 3
// of Direct Parameter page 1): ISDU support and the M-sequence types of
// OPERATE and PREOPERATE with their on-request data lengths.
#pragma once

#include <string>

namespace brandolt::engine {

struct MseqCapability {
    bool isduSupport;
    // OPERATE: the type name is empty when `operateTypeKnown` is false.
    bool operateTypeKnown;
    std::string operateType;
    int operateIsduByteLength;
    // PREOPERATE.
    const char *preoperateType;
    int preoperateIsduByteLength;
    int preoperateMinRecoveryBitTime;
    // The forms of the two types, numbered for a caller that keeps what it
    // makes of each: OPERATE 0 to kOperateForms - 1, or -1 for lengths
    // outside 0 to 2 octets (their type names are not few); PREOPERATE 0 to 3.
    int operateForm;
    int preoperateForm;
};

inline constexpr int kOperateForms = 18;

// pdIn, pdOut: process-data input and output lengths in octets.
MseqCapability decode_mseq_capability(long long mSeqCap, long long pdIn, long long pdOut);

} // namespace brandolt::engine
