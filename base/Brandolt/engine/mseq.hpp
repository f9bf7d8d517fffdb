// Decoder of the M-sequence capability octet of an IO-Link device (octet 3
// of Direct Parameter page 1): ISDU support and the M-sequence types of
// OPERATE and PREOPERATE with their on-request data lengths.
#pragma once

#include <string>

namespace brandolt::engine {

struct MseqCapability {
    bool isduSupport;
    // OPERATE: no type name when `operateTypeKnown` is false; the name is
    // made by operate_type() (only when it is needed, as a caller keeping
    // what it makes of each form asks for it once per form).
    bool operateTypeKnown;
    const char *operateTypeName; // the name, or "TYPE_2_" followed by
    long long operateTypeNumber; // this number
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

// The OPERATE type name of a decoded capability (empty when not known).
std::string operate_type(const MseqCapability &c);

} // namespace brandolt::engine
