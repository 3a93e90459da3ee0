// The fragment header's byte order and the plait marker.
#include <gtest/gtest.h>

#include <cstring>

#include "harness.h"
#include "wire/hdr.h"

// Checks the byte order of the fragment header, the marker in the opcode version, and reading the
// header out of received messages. The first test works on plain buffers; the others send
// fragments between two harness queues, check the message that arrives and drop it before the
// next.
TEST(Header, ConvertsTheSevenWordsOnly)
{
    uint8_t buf[PLAIT_HDR_LEN];
    // Gives 1, 8, 15, 22 and so on, so neighbouring bytes differ and a wrong swap shows.
    for (unsigned i = 0; i < sizeof buf; ++i)
        buf[i] = static_cast<uint8_t>(i * 7 + 1);
    uint8_t orig[PLAIT_HDR_LEN];
    std::memcpy(orig, buf, sizeof buf);
    plait_hdr_hton(buf);
    // Seven words of 4 bytes fill bytes 0 to 27; what follows must stay as it was.
    EXPECT_EQ(std::memcmp(buf + 28, orig + 28, 8), 0);
    plait_hdr_ntoh(buf);
    EXPECT_EQ(std::memcmp(buf, orig, sizeof buf), 0);

    PLAIT_HDR h{};
    h.frag_size = PLAIT_MAX_FRAG_DATA;
    h.src_sap = 0x01020304;
    plait_hdr_hton(&h);
    const auto *b = reinterpret_cast<const uint8_t *>(&h);
    // The maximum fragment data is 119968, which is 0x0001D4A0, most significant byte first.
    EXPECT_EQ(b[0], 0x00);
    EXPECT_EQ(b[1], 0x01);
    EXPECT_EQ(b[2], 0xD4);
    EXPECT_EQ(b[3], 0xA0);
    // src_sap is the seventh word, at bytes 24 to 27.
    EXPECT_EQ(b[24], 0x01);
    EXPECT_EQ(b[27], 0x04);
}

TEST(Marker, TellsPlaitMessagesByOpcodeVersion)
{
    harness::queue rx({30, 1});
    harness::queue tx({31, 1});
    // The marker is bit 0x08, not a lower bound: 0xF7 is larger than 0x09 but lacks the bit. The
    // version is the value with that bit cleared, so 0xFF gives 0xF7 and 0x07 stays 0x07.
    struct {
        uint8_t opc_ver;
        int32_t is_plait;
        uint32_t version;
    } cases[] = {{0x08, 1, 0x00}, {0x09, 1, 0x01}, {0xFF, 1, 0xF7},
                 {0x00, 0, 0x00}, {0x07, 0, 0x07}, {0xF7, 0, 0xF7}};
    for (const auto &c : cases) {
        harness::frag f;
        f.opc_ver = c.opc_ver;
        tarn_msg m = harness::frag_send(tx, rx, f);
        EXPECT_EQ(plait_is_plait(rx.q(), &m), c.is_plait) << int(c.opc_ver);
        EXPECT_EQ(plait_opc_version_get(&m), c.version) << int(c.opc_ver);
        tarn_drop(rx.q(), &m);
    }
}

TEST(Header, IsReadFromAReceivedMessage)
{
    harness::queue rx({30, 2});
    harness::queue tx({31, 2});
    harness::frag f;
    // 119968 is where a second fragment starts after a full first one; 300000 bytes make two full
    // fragments and one of 60064.
    f.frag_offset = 119968;
    f.total_len = 300000;
    f.total_frags = 3;
    f.flags = PLAIT_FLAG_COMPRESSED;
    f.relate_id = 0xA1B2C3D4u;
    f.is_last = 0;
    f.card_state = PLAIT_CARD_STANDBY;
    f.data = harness::pattern(100, 3);
    tarn_msg m = harness::frag_send(tx, rx, f);
    PLAIT_HDR h;
    // The filler makes a field that plait_hdr_get leaves unset fail its check below.
    std::memset(&h, 0xEE, sizeof h);
    ASSERT_EQ(plait_hdr_get(&m, &h), PLAIT_OK);
    EXPECT_EQ(h.frag_size, 100u);
    EXPECT_EQ(h.frag_offset, 119968u);
    EXPECT_EQ(h.total_len, 300000u);
    EXPECT_EQ(h.total_frags, 3u);
    EXPECT_EQ(h.flags, PLAIT_FLAG_COMPRESSED);
    EXPECT_EQ(h.relate_id, 0xA1B2C3D4u);
    // The fragment sets no source, so the sending queue's own address is expected.
    EXPECT_EQ(h.src_sap, tx.addr().sap);
    EXPECT_EQ(h.is_last_frag, 0);
    EXPECT_EQ(h.card_state, PLAIT_CARD_STANDBY);
    const uint8_t zeros[4] = {};
    EXPECT_EQ(std::memcmp(h.ext_tlvs, zeros, sizeof zeros), 0);
    tarn_drop(rx.q(), &m);
}

TEST(Header, IsRefusedWhereThereIsNone)
{
    harness::queue rx({30, 3});
    harness::queue tx({31, 3});
    struct {
        const char *name;
        uint8_t opc_ver;
        int64_t payload_cut;
        uint32_t rc;
    } cases[] = {
        {"no marker", 0x01, -1, PLAIT_ERR_NOT_PLAIT},
        {"no payload", PLAIT_OPC_VER_MARK, 0, PLAIT_ERR_NO_PAYLOAD},
        {"short of the fixed header", PLAIT_OPC_VER_MARK, PLAIT_HDR_FIXED_LEN - 1,
         PLAIT_ERR_NO_PAYLOAD},
        {"the fixed header alone", PLAIT_OPC_VER_MARK, PLAIT_HDR_FIXED_LEN, PLAIT_OK},
    };
    for (const auto &c : cases) {
        harness::frag f;
        f.opc_ver = c.opc_ver;
        f.payload_cut = c.payload_cut;
        tarn_msg m = harness::frag_send(tx, rx, f);
        PLAIT_HDR h{};
        EXPECT_EQ(plait_hdr_get(&m, &h), c.rc) << c.name;
        tarn_drop(rx.q(), &m);
    }
    tarn_msg none{};
    // An empty message has to be refused before the null header pointer is used.
    EXPECT_EQ(plait_hdr_get(&none, nullptr), PLAIT_ERR_NO_PAYLOAD);
}
