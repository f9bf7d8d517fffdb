/*
 * Decodes an M-sequence capability octet, together with the process data lengths, into a plain
 * MseqCapability record. The lengths select one of three OPERATE cases: no process data, more than
 * 2 octets in a direction, or short data. The PREOPERATE part depends on the octet alone.
 * operate_type later builds the name string from that record.
 */
#include "engine/mseq.hpp"

namespace brandolt::engine {

MseqCapability decode_mseq_capability(long long mSeqCap, long long pdIn, long long pdOut) {
    MseqCapability r{};
    r.isduSupport = (mSeqCap & 1) > 0;

    if (pdIn == 0 && pdOut == 0) {
        // Without process data the OPERATE code (bits 3-1) names the
        // on-request data length: 0 -> 1 octet, 1 -> 2, 6 -> 8, 7 -> 32;
        // codes 2 to 5 are reserved for devices without process data (0).
        static constexpr int kOdLength[8] = {1, 2, 0, 0, 0, 0, 8, 32};
        // The mask keeps the index within the eight entries whatever mSeqCap holds.
        r.operateIsduByteLength = kOdLength[(mSeqCap >> 1) & 7];
        r.operateForm = static_cast<int>((mSeqCap >> 1) & 7);
        r.operateTypeKnown = true;
        if (r.operateIsduByteLength == 1)
            r.operateTypeName = "TYPE_0";
        else if (r.operateIsduByteLength == 2)
            r.operateTypeName = "TYPE_1_2";
        else
            r.operateTypeKnown = false;
    } else if (pdIn > 2 || pdOut > 2) {
        r.operateTypeKnown = true;
        r.operateTypeName = "TYPE_1_1/1_2";
        r.operateIsduByteLength = 2;
        r.operateForm = 8;
    } else {
        long long a = pdIn > 0 ? 1 : 0;
        long long b = pdOut > 0 ? 1 : 0;
        r.operateTypeKnown = true;
        r.operateTypeName = "TYPE_2_";
        // Without output b is 0 and the number is pdIn; 1 octet each way gives 1 + (1 + 2 + 1) * 1
        // = 5, so TYPE_2_5.
        r.operateTypeNumber = pdIn + (pdOut + 2 + a) * b;
        r.operateIsduByteLength = 1;
        // Starts above the forms 0 to 8 used by the other branches; 2 octets each way give 9 + 6 +
        // 2 = 17, still below kOperateForms.
        r.operateForm = pdIn >= 0 && pdOut >= 0 ? static_cast<int>(9 + pdIn * 3 + pdOut) : -1;
    }

    struct Pre {
        const char *type;
        int length, recovery;
    };
    static constexpr Pre kPre[4] = {
        {"TYPE_0", 1, 100}, {"TYPE_1_2", 2, 100}, {"TYPE_1_V", 8, 210}, {"TYPE_1_V", 32, 550}};
    r.preoperateForm = static_cast<int>((mSeqCap >> 4) & 3);
    const Pre &p = kPre[r.preoperateForm];
    r.preoperateType = p.type;
    r.preoperateIsduByteLength = p.length;
    r.preoperateMinRecoveryBitTime = p.recovery;
    return r;
}

std::string operate_type(const MseqCapability &c) {
    if (!c.operateTypeKnown) return {};
    std::string name = c.operateTypeName;
    if (name == "TYPE_2_") name += std::to_string(c.operateTypeNumber);
    return name;
}

} // namespace brandolt::engine
